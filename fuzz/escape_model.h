// The fuzz targets' model of the terminal escaping, written from its rules: C0 controls, DEL,
// C1 controls (in their UTF-8 form) and bytes outside well-formed UTF-8 as \xHH each, and
// with quote marks '"' and '\' too; everything else as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace escape_model {

// A well-formed sequence at text[i]: decoded from its bits, then judged by its code point.
struct decoded {
  size_t length = 0;  // 0: no well-formed sequence starts there
  uint32_t code = 0;
};

inline decoded decode(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[i + k]); };
  const uint8_t lead = byte(0);
  size_t length = 0;
  uint32_t code = 0;
  if (lead < 0x80) return {1, lead};
  if ((lead & 0xe0) == 0xc0) {
    length = 2;
    code = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    code = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    code = lead & 0x07;
  } else {
    return {};
  }
  if (i + length > text.size()) return {};
  for (size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return {};
    code = (code << 6) | (byte(k) & 0x3f);
  }
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return {};
  return {length, code};
}

inline std::string hex_of(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    out += "\\x";
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// One unit of the text as the rules write it, and its length in the text.
inline std::string model_unit(std::string_view text, size_t i, bool quote_marks, bool keep_tab,
                              size_t& length) {
  const decoded d = decode(text, i);
  if (d.length == 0) {
    length = 1;
    return hex_of(text.substr(i, 1));
  }
  length = d.length;
  const std::string_view bytes = text.substr(i, d.length);
  if (keep_tab && d.code == '\t') return "\t";
  const bool control = d.code < 0x20 || d.code == 0x7f || (d.code >= 0x80 && d.code <= 0x9f);
  const bool mark = quote_marks && (d.code == '"' || d.code == '\\');
  return control || mark ? hex_of(bytes) : std::string(bytes);
}

inline std::string model(std::string_view text, bool quote_marks, bool keep_tab) {
  std::string out;
  for (size_t i = 0, length = 0; i < text.size(); i += length)
    out += model_unit(text, i, quote_marks, keep_tab, length);
  return out;
}

// The longest prefix, in whole units, whose line_safe() form fits in max bytes.
inline size_t model_prefix(std::string_view text, size_t max) {
  size_t taken = 0, written = 0;
  for (size_t length = 0; taken < text.size(); taken += length) {
    const size_t size = model_unit(text, taken, false, true, length).size();
    if (written + size > max) break;
    written += size;
  }
  return taken;
}

}  // namespace escape_model
