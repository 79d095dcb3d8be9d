// Quoting of untrusted values for the login shell and for ansible's key=value list.
#include "quote.h"

std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

namespace {

// Besides the controls: what splits the list, opens or closes a quote, starts an escape or a
// template, and '!', which some login shells expand even inside single quotes.
bool needs_kv_escape(unsigned char c) {
  constexpr std::string_view special = " \"'\\{}!";
  return c < 0x20 || c == 0x7f || special.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string kv_quote(std::string_view value) {
  constexpr char hex[] = "0123456789abcdef";
  std::string body;
  body.reserve(value.size() + 2);
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (needs_kv_escape(byte)) {
      body += "\\x";
      body += hex[byte >> 4];
      body += hex[byte & 0xf];
    } else {
      body += c;  // bytes of 0x80 and above too: \xHH would decode to another character
    }
  }
  // The parser keeps the quotes when the decoded value puts a backslash before the closing one.
  if (!value.empty() && value.back() == '\\') return body;
  return '"' + body + '"';
}
