// Test decoder for one POSIX shell word built of single-quoted parts and backslash escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// The text a POSIX shell makes of word when it holds only '...' parts and backslash-escaped
/// characters; nullopt for anything else (an unquoted plain character, an open quote, a lone
/// trailing backslash, a backslash-newline), which a strict check of a quoted value must not
/// accept.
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
      // A backslash-newline is no character: a shell joins the lines, and a word of it alone
      // is no word at all.
      if (word[i + 1] == '\n') return std::nullopt;
      out += word[i + 1];
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

/// True for a character that no POSIX shell, nor one of the csh family, gives a meaning to
/// anywhere in a word (an '=' aside, which makes a first word an assignment).
inline bool sh_plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_./:=@%,+").find(c) != std::string_view::npos;
}

/// The words of a one-line command as a shell splits it, each as the shell makes it: a word of
/// plain characters as it stands, any other as sh_decode reads it. nullopt when a word is
/// neither, when the first word holds '=', or when the words are not parted by single spaces
/// (a strict check of a composed line must not accept what it did not mean).
inline std::optional<std::vector<std::string>> sh_words(std::string_view line) {
  std::vector<std::string_view> raw;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || (!quoted && line[i] == ' ')) {
      raw.push_back(line.substr(start, i - start));
      start = i + 1;
    } else if (line[i] == '\'') {
      quoted = !quoted;
    } else if (!quoted && line[i] == '\\' && i + 1 < line.size()) {
      ++i;
    }
  }
  std::vector<std::string> words;
  for (std::string_view word : raw) {
    if (word.empty()) return std::nullopt;
    bool plain = true;
    for (const char c : word) plain = plain && sh_plain_char(c);
    if (plain && words.empty() && word.find('=') != std::string_view::npos) return std::nullopt;
    if (plain) {
      words.emplace_back(word);
      continue;
    }
    std::optional<std::string> decoded = sh_decode(word);
    if (!decoded) return std::nullopt;
    words.push_back(std::move(*decoded));
  }
  return words;
}
