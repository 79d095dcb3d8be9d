// zul-check's JSON documents as text: one set of conventions for every view.
#include "json_text.h"

#include <string_view>

namespace {

// JSON's short escapes (\n, \t, ...) written as \u00XX too, so that every control reads one way;
// a backslash pair stays as it is.
std::string with_unicode_escapes(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (size_t i = 0; i < dumped.size(); ++i) {
    if (dumped[i] != '\\' || i + 1 == dumped.size()) {
      out += dumped[i];
      continue;
    }
    static constexpr std::string_view shorts = "btnfr", codes = "\b\t\n\f\r";
    const char next = dumped[++i];
    const size_t k = shorts.find(next);
    if (k == std::string_view::npos) {
      out += '\\';
      out += next;
      continue;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u00";
    out += hex[codes[k] >> 4];
    out += hex[codes[k] & 15];
  }
  return out;
}

}  // namespace

std::string json_text(const nlohmann::json& doc) {
  // Texts are byte strings: what is not UTF-8 shows as U+FFFD instead of failing the output.
  // U+202E, for one, would turn the text around.
  return with_unicode_escapes(doc.dump(2, ' ', true, nlohmann::json::error_handler_t::replace));
}
