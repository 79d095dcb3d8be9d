// Test decoder for one POSIX shell word built of single-quoted parts and backslash escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

/// The text a POSIX shell makes of word when it holds only '...' parts and backslash-escaped
/// characters; nullopt for anything else (an unquoted plain character, an open quote, a lone
/// trailing backslash), which a strict check of a quoted value must not accept.
inline std::optional<std::string> sh_decode(std::string_view word) {
  std::string out;
  size_t i = 0;
  while (i < word.size()) {
    if (word[i] == '\'') {
      size_t end = word.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      out.append(word.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (word[i] == '\\' && i + 1 < word.size()) {
      if (word[i + 1] != '\n') out += word[i + 1];  // backslash-newline joins lines
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}
