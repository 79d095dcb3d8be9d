// Fuzz target: zul-check's JSON writer. A document built from the input (null, booleans,
// numbers, texts of arbitrary bytes, arrays and objects, nested) is written, and the text
// holds printable ASCII and line feeds alone, with no short escape; parsed back, it is the
// document with each text as a model of UTF-8 replacement makes it: every maximal part of
// an ill-formed sequence one U+FFFD, as Unicode recommends; a number that is not finite
// is null.
#include "json_text.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "require.h"
#include "utf8_model.h"

namespace {

using nlohmann::json;

struct input {
  std::string_view bytes;
  uint8_t take() {
    if (bytes.empty()) return 0;
    const auto b = static_cast<uint8_t>(bytes.front());
    bytes.remove_prefix(1);
    return b;
  }
  template <typename T>
  T take_value() {
    T v{};
    char raw[sizeof(T)] = {};
    for (char& c : raw) c = static_cast<char>(take());
    std::memcpy(&v, raw, sizeof v);
    return v;
  }
  std::string take_text() {
    const size_t n = std::min<size_t>(take() % 48, bytes.size());
    std::string s(bytes.substr(0, n));
    bytes.remove_prefix(n);
    return s;
  }
};

json build(input& in, int depth) {
  switch (in.take() % 9) {
    case 0:
      return nullptr;
    case 1:
      return in.take() % 2 == 1;
    case 2:
      return in.take_value<int64_t>();
    case 3:
      return in.take_value<uint64_t>();
    case 4:
      return in.take_value<double>();
    case 5:
    case 6: {
      if (depth > 6) return in.take_text();
      json a = json::array();
      for (int n = in.take() % 6; n > 0; --n) a.push_back(build(in, depth + 1));
      return a;
    }
    case 7: {
      if (depth > 6) return in.take_text();
      json o = json::object();
      for (int n = in.take() % 6; n > 0; --n) {
        std::string key = in.take_text();
        o[key] = build(in, depth + 1);
      }
      return o;
    }
    default:
      return in.take_text();
  }
}

json expected(const json& doc) {
  if (doc.is_string()) return utf8_model::replaced(doc.get<std::string>());
  if (doc.is_number_float() && !std::isfinite(doc.get<double>())) return nullptr;
  if (doc.is_array()) {
    json a = json::array();
    for (const json& v : doc) a.push_back(expected(v));
    return a;
  }
  if (doc.is_object()) {
    // Two keys may become one: the later in the writer's order stands, as the parser keeps.
    json o = json::object();
    for (const auto& [k, v] : doc.items()) o[utf8_model::replaced(k)] = expected(v);
    return o;
  }
  return doc;
}

// Printable ASCII and line feeds alone; inside a text, a backslash only before '"', '\',
// '/' or 'u'.
void require_plain(const std::string& text) {
  bool in_text = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    require(c == '\n' || (c >= 0x20 && c < 0x7f), "a byte that is not printable ASCII");
    if (!in_text) {
      in_text = c == '"';
      continue;
    }
    if (c == '"') {
      in_text = false;
    } else if (c == '\\') {
      require(i + 1 < text.size() && std::strchr("\"\\/u", text[i + 1]) != nullptr,
              "a short escape");
      ++i;
    }
  }
}

// Equal, a float compared by its bits' value and either zero alike.
bool same(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    return a == b;
  }
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    for (const auto& [k, v] : a.items()) {
      if (!b.contains(k) || !same(v, b.at(k))) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input in{{reinterpret_cast<const char*>(data), size}};
  const json doc = build(in, 0);
  const std::string text = json_text(doc);
  require_plain(text);
  json back;
  try {
    back = json::parse(text);
  } catch (const json::exception&) {
    require(false, "the text does not parse");
  }
  require(same(back, expected(doc)), "the text parses back to another document");
  return 0;
}
