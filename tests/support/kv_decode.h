// Test decoder for ansible's key=value lists, after the rules its parser follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv_detail {

/// The parts of text between separators, empty ones included (as Python's str.split).
inline std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

/// The quote still open after token, given the one open before it (0: none).
inline char quote_state(std::string_view token, char quote) {
  for (size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if ((c == '"' || c == '\'') && (i == 0 || token[i - 1] != '\\')) {
      if (quote == 0) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      }
    }
  }
  return quote;
}

/// Non-overlapping occurrences of what in text.
inline int count_of(std::string_view text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

/// The template block depth after token.
inline int block_depth(std::string_view token, int depth, std::string_view open,
                       std::string_view close) {
  int opened = count_of(token, open);
  int closed = count_of(token, close);
  if (opened != closed) depth += opened - closed;
  return depth < 0 ? 0 : depth;
}

/// Where the splitter stands between tokens.
struct split_state {
  std::vector<std::string> params;
  char quote = 0;
  int depth[3] = {0, 0, 0};  // {{ }}, {% %}, {# #}

  bool in_block() const { return depth[0] != 0 || depth[1] != 0 || depth[2] != 0; }
  std::string& last() {
    if (params.empty()) params.emplace_back();
    return params.back();
  }
};

/// Adds the token at index idx of its line, joining it to the last piece inside quotes or blocks.
inline void add_token(split_state& s, std::string_view token, size_t idx) {
  bool was_inside = s.quote != 0;
  s.quote = quote_state(token, s.quote);
  bool inside = s.quote != 0;
  bool appended = false;
  if (inside && !was_inside && !s.in_block()) {
    s.params.emplace_back(token);
    appended = true;
  } else if (s.in_block() || inside || was_inside) {
    if (idx > 0) s.last() += ' ';
    s.last() += token;
    appended = true;
  }
  static constexpr std::string_view marks[3][2] = {{"{{", "}}"}, {"{%", "%}"}, {"{#", "#}"}};
  for (int b = 0; b < 3; ++b) {
    int before = s.depth[b];
    s.depth[b] = block_depth(token, before, marks[b][0], marks[b][1]);
    if (s.depth[b] != before && !appended) {
      s.params.emplace_back(token);
      appended = true;
    }
  }
  if (!s.in_block() && !inside && !appended && !token.empty()) s.params.emplace_back(token);
}

/// The pieces of a list: split on line feeds, then spaces, rejoined inside quotes and template
/// blocks; nullopt when a quote or block stays open.
inline std::optional<std::vector<std::string>> split_pieces(std::string_view list) {
  split_state s;
  if (list.empty()) return s.params;
  std::vector<std::string_view> lines = split_on(list, '\n');
  for (size_t line = 0; line < lines.size(); ++line) {
    std::vector<std::string_view> tokens = split_on(lines[line], ' ');
    bool continued = false;
    for (size_t idx = 0; idx < tokens.size(); ++idx) {
      if (tokens[idx].empty() && idx != 0) {
        s.last() += ' ';  // runs of spaces are kept, for the quotes that span them
        continue;
      }
      if (tokens[idx] == "\\" && s.quote == 0) {
        continued = true;
        continue;
      }
      add_token(s, tokens[idx], idx);
    }
    if (line + 1 < lines.size() && !continued) s.last() += '\n';
  }
  if (s.quote != 0 || s.in_block()) return std::nullopt;
  return s.params;
}

/// The value of one hex digit, or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The value of digits hex digits at text[at], or -1 when they are not all there.
inline int64_t hex_at(std::string_view text, size_t at, size_t digits) {
  if (at + digits > text.size()) return -1;
  int64_t value = 0;
  for (size_t i = at; i < at + digits; ++i) {
    int v = hex_value(text[i]);
    if (v < 0) return -1;
    value = value * 16 + v;
  }
  return value;
}

/// Appends a code point in UTF-8 (surrogates too, as the decoder's text would hold them).
inline void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

/// The byte a one-letter escape stands for, or -1.
inline int single_escape(char c) {
  switch (c) {
    case '\\':
      return '\\';
    case '\'':
      return '\'';
    case '"':
      return '"';
    case 'a':
      return 0x07;
    case 'b':
      return 0x08;
    case 'f':
      return 0x0c;
    case 'n':
      return 0x0a;
    case 'r':
      return 0x0d;
    case 't':
      return 0x09;
    case 'v':
      return 0x0b;
    default:
      return -1;
  }
}

/// The piece with \UXXXXXXXX, \uXXXX, \xHH and the one-letter escapes decoded left to right
/// as code points (so \xe9 gives the two bytes of U+00E9); \N{name} is left as it is. nullopt
/// for a code point beyond U+10FFFF, which the parser refuses.
inline std::optional<std::string> decode_escapes(std::string_view piece) {
  std::string out;
  for (size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '\\' || i + 1 == piece.size()) {
      out += piece[i];
      continue;
    }
    char kind = piece[i + 1];
    size_t digits = kind == 'U' ? 8 : kind == 'u' ? 4 : kind == 'x' ? 2 : 0;
    int64_t cp = digits ? hex_at(piece, i + 2, digits) : -1;
    if (cp >= 0) {
      if (cp > 0x10ffff) return std::nullopt;
      append_utf8(out, static_cast<uint32_t>(cp));
      i += 1 + digits;
    } else if (int byte = single_escape(kind); byte >= 0) {
      out += static_cast<char>(byte);
      ++i;
    } else {
      out += piece[i];
    }
  }
  return out;
}

/// Length of the white space character (Python's notion) at the start of text, or 0.
inline size_t space_at_start(std::string_view text) {
  if (text.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x1f)) return 1;
  if (c == 0xc2 && text.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (text.size() < 3 || c < 0xe1 || c > 0xe3) return 0;
  uint32_t cp = ((c & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
  if ((b(1) & 0xc0) != 0x80 || (b(2) & 0xc0) != 0x80) return 0;
  bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
               cp == 0x202f || cp == 0x205f || cp == 0x3000;
  return space ? 3 : 0;
}

/// Length of the white space character at the end of text, or 0.
inline size_t space_at_end(std::string_view text) {
  for (size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    if (space_at_start(text.substr(text.size() - len)) == len) return len;
  }
  return 0;
}

/// The text without white space at either end, as Python's str.strip.
inline std::string_view strip(std::string_view text) {
  while (size_t n = space_at_start(text)) text.remove_prefix(n);
  while (size_t n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

/// The text less one pair of matching outer quotes, unless a backslash precedes the closing one.
inline std::string_view unquote(std::string_view text) {
  bool quoted = text.size() > 1 && text.front() == text.back() &&
                (text.front() == '"' || text.front() == '\'') && text[text.size() - 2] != '\\';
  return quoted ? text.substr(1, text.size() - 2) : text;
}

/// Where the key ends: the first '=' after the piece's first byte not preceded by a backslash.
inline size_t key_end(std::string_view piece) {
  for (size_t at = piece.find('=', 1); at != std::string_view::npos; at = piece.find('=', at + 1)) {
    if (piece[at - 1] != '\\') return at;
  }
  return std::string_view::npos;
}

/// The text with each backslash-equals written as =, as the parser does for a piece without a key.
inline std::string unescape_equals(std::string text) {
  for (size_t at = text.find("\\="); at != std::string::npos; at = text.find("\\=", at + 1)) {
    text.erase(at, 1);
  }
  return text;
}

/// Free-form pieces joined by spaces, except after a line feed.
inline std::string join_raw(const std::vector<std::string>& raw) {
  std::string joined;
  for (const std::string& piece : raw) {
    if (!joined.empty() && joined.back() != '\n') joined += ' ';
    joined += piece;
  }
  return joined;
}

/// A variable in a list of them, in place when the key is there already, else at the end.
inline void set_var(std::vector<std::pair<std::string, std::string>>& vars, std::string key,
                    std::string value) {
  for (auto& var : vars) {
    if (var.first == key) {
      var.second = std::move(value);
      return;
    }
  }
  vars.emplace_back(std::move(key), std::move(value));
}

}  // namespace kv_detail

/// The variables a key=value list gives, in the order their keys first come (a later value
/// replaces an earlier one), pieces without a key gathered under "_raw_params" at the end;
/// nullopt when the parser refuses the list (an open quote or template block, a bad escape).
inline std::optional<std::vector<std::pair<std::string, std::string>>> kv_decode_in_order(
    std::string_view list) {
  using namespace kv_detail;
  std::optional<std::vector<std::string>> pieces = split_pieces(list);
  if (!pieces) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> vars;
  std::vector<std::string> raw;
  for (const std::string& orig : *pieces) {
    std::optional<std::string> piece = decode_escapes(orig);
    if (!piece) return std::nullopt;
    if (piece->find('=') == std::string::npos) {
      raw.push_back(orig);
      continue;
    }
    size_t at = key_end(*piece);
    if (at == std::string::npos) {
      raw.push_back(unescape_equals(*piece));
      continue;
    }
    std::string_view whole = *piece;
    set_var(vars, std::string(strip(whole.substr(0, at))),
            std::string(unquote(strip(whole.substr(at + 1)))));
  }
  if (!raw.empty()) set_var(vars, "_raw_params", join_raw(raw));
  return vars;
}

/// The variables a key=value list gives, as kv_decode_in_order, by name.
inline std::optional<std::map<std::string, std::string>> kv_decode(std::string_view list) {
  auto vars = kv_decode_in_order(list);
  if (!vars) return std::nullopt;
  return std::map<std::string, std::string>(vars->begin(), vars->end());
}
