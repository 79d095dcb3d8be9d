// The fuzz targets' model of the service's key=value files, written from their description
// rather than from the reader: "format=1", then "key=value" lines, each ending in a line feed,
// the key not empty, each \xHH of a value read as its byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv_model {

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// A value as read: each \xHH its byte, every other byte as it stands.
inline std::string unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 3 < v.size() && v[i + 1] == 'x' && hex_digit(v[i + 2]) >= 0 &&
        hex_digit(v[i + 3]) >= 0) {
      out += static_cast<char>(hex_digit(v[i + 2]) * 16 + hex_digit(v[i + 3]));
      i += 3;
    } else {
      out += v[i];
    }
  }
  return out;
}

using fields = std::vector<std::pair<std::string, std::string>>;

/// The fields of a file's text in their order, or nothing when it is not in the format.
inline std::optional<fields> read(std::string_view text) {
  if (!text.starts_with("format=1\n")) return std::nullopt;
  text.remove_prefix(9);
  fields out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    out.emplace_back(std::string(line.substr(0, eq)), unescape(line.substr(eq + 1)));
  }
  return out;
}

}  // namespace kv_model
