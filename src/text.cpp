// Small text helpers shared by the reader, the schedule and the reports.
#include "text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>

namespace {

/// The decimal reading before clamping; stops growing once past the 32-bit range.
int64_t read_decimal_wide(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value <= limit) value = value * 10 + (text[i] - '0');
  }
  return negative ? -value : value;
}

bool in_range(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

/// The length of the valid UTF-8 sequence at text[i], or 0 when none starts there (overlong
/// forms, surrogates and code points past U+10FFFF are not valid).
size_t utf8_length(std::string_view text, size_t i) {
  const auto at = [&](size_t k) -> unsigned char {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  // The range of the second byte depends on the lead; later bytes are 80 to BF.
  unsigned char low = 0x80, high = 0xbf;
  size_t length = 0;
  if (in_range(lead, 0xc2, 0xdf)) {
    length = 2;
  } else if (in_range(lead, 0xe0, 0xef)) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (in_range(lead, 0xf0, 0xf4)) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (!in_range(at(1), low, high)) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (!in_range(at(k), 0x80, 0xbf)) return 0;
  }
  return length;
}

void append_hex(std::string& out, unsigned char c) {
  static const char hex[] = "0123456789abcdef";
  out += "\\x";
  out += hex[c >> 4];
  out += hex[c & 0xf];
}

// How the unit at text[i] is written: its length in text, and whether as \xHH per byte.
struct unit {
  size_t length;
  bool hex;
};

unit unit_at(std::string_view text, size_t i, bool quote_marks, bool keep_tab) {
  const auto c = static_cast<unsigned char>(text[i]);
  const size_t length = utf8_length(text, i);
  // A C1 control: some terminals act on it as on an escape sequence.
  if (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return {2, true};
  if (keep_tab && c == '\t') return {1, false};
  // Not valid UTF-8, or a C0 control or DEL.
  if (length == 0 || c < 0x20 || c == 0x7f || (quote_marks && (c == '"' || c == '\\'))) {
    return {1, true};
  }
  return {length, false};
}

// Printable ASCII but the quote marks asked for: a unit of its own, written as it is.
bool plain_byte(char c, bool quote_marks) {
  return c >= 0x20 && c < 0x7f && !(quote_marks && (c == '"' || c == '\\'));
}

std::string escape(std::string_view text, bool quote_marks, bool keep_tab = false) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Runs of plain bytes, most of any text, are copied whole.
    size_t plain = i;
    while (plain < text.size() && plain_byte(text[plain], quote_marks)) ++plain;
    out.append(text.substr(i, plain - i));
    i = plain;
    if (i == text.size()) break;
    const unit u = unit_at(text, i, quote_marks, keep_tab);
    if (u.hex) {
      for (size_t k = 0; k < u.length; ++k)
        append_hex(out, static_cast<unsigned char>(text[i + k]));
    } else {
      out.append(text.substr(i, u.length));
    }
    i += u.length;
  }
  return out;
}

}  // namespace

int32_t read_decimal(std::string_view text) {
  const int64_t value = read_decimal_wide(text);
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

bool holds_decimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

bool decimal_fits(std::string_view text) {
  const int64_t value = read_decimal_wide(text);
  return value >= std::numeric_limits<int32_t>::min() &&
         value <= std::numeric_limits<int32_t>::max();
}

std::string terminal_safe(std::string_view text) {
  return escape(text, false);
}

std::string line_safe(std::string_view text) {
  return escape(text, false, true);
}

namespace {

size_t escape_prefix(std::string_view text, size_t max, bool quote_marks, bool keep_tab) {
  size_t i = 0;
  for (size_t written = 0; i < text.size();) {
    const unit u = unit_at(text, i, quote_marks, keep_tab);
    written += u.hex ? 4 * u.length : u.length;
    if (written > max) break;
    i += u.length;
  }
  return i;
}

}  // namespace

size_t line_safe_prefix(std::string_view text, size_t max) {
  return escape_prefix(text, max, false, true);
}

size_t escaped_prefix(std::string_view text, size_t max) {
  return escape_prefix(text, max, true, false);
}

std::string escaped(std::string_view text) {
  return escape(text, true);
}

std::string shown(std::string_view text) {
  // A path of plain bytes, as nearly every one is, is shown as it is.
  if (std::all_of(text.begin(), text.end(), [](char c) { return plain_byte(c, true); }))
    return std::string(text);
  std::string e = escaped(text);
  return e == text ? e : '"' + e + '"';
}

std::string quoted(std::string_view text) {
  return '"' + escaped(text) + '"';
}

void put(FILE* out, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), out);
}

namespace {

/// The year with at least four digits: strftime writes year 14 as "14", which reads as a
/// day or a month in a date.
std::string four_digit_year(int tm_year) {
  const long long year = tm_year + 1900LL;
  std::string digits = std::to_string(year < 0 ? -year : year);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return (year < 0 ? "-" : "") + digits;
}

/// The layout with each %Y replaced by the year itself; other conversions stay.
std::string with_year(const char* layout, const std::tm& tm) {
  std::string out;
  for (const char* at = layout; *at != '\0'; ++at) {
    if (*at == '%' && at[1] == 'Y') {
      out += four_digit_year(tm.tm_year);
      ++at;
    } else {
      out += *at;
      if (*at == '%' && at[1] != '\0') out += *++at;
    }
  }
  return out;
}

}  // namespace

namespace {

// The time in UTC with the date's and the time's separators given; empty when out of range.
std::string utc_spelled(time_t t, const char* date_sep, const char* time_sep) {
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  const auto two = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
  return four_digit_year(tm.tm_year) + date_sep + two(tm.tm_mon + 1) + date_sep + two(tm.tm_mday) +
         "T" + two(tm.tm_hour) + time_sep + two(tm.tm_min) + time_sep + two(tm.tm_sec) + "Z";
}

}  // namespace

std::string rfc3339_utc(time_t t) {
  return utc_spelled(t, "-", ":");
}

std::string utc_stamp(time_t t) {
  return utc_spelled(t, "", "");
}

std::string format_local(time_t t, const char* layout) {
  std::tm tm{};
  localtime_r(&t, &tm);
  const std::string spelled = with_year(layout, tm);
  // strftime gives 0 when the text does not fit: grow until it does.
  std::string out(32, '\0');
  for (;;) {
    const size_t n = std::strftime(out.data(), out.size(), spelled.c_str(), &tm);
    if (n > 0 || out.size() > 4096) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 2);
  }
}

namespace {

// The Gregorian year's mean length, and a twelfth of it: leap days add up over the years.
constexpr int64_t YEAR_S = 31556952;
constexpr int64_t MONTH_S = YEAR_S / 12;

struct span_unit {
  int64_t seconds;
  const char* name;
};

// Months only below years: a span under a year reads in days, which have one length.
constexpr span_unit DAY_UNITS[] = {{86400, "d"}, {3600, "h"}, {60, "min"}, {1, "s"}};

}  // namespace

std::string span_text(int64_t seconds) {
  seconds = std::max<int64_t>(seconds, 0);
  if (seconds >= YEAR_S) {
    const int64_t months = seconds % YEAR_S / MONTH_S;
    return std::to_string(seconds / YEAR_S) + " y" +
           (months ? " " + std::to_string(months) + " mo" : "");
  }
  for (size_t i = 0; i + 1 < std::size(DAY_UNITS); ++i) {
    const span_unit& big = DAY_UNITS[i];
    const span_unit& next = DAY_UNITS[i + 1];
    if (seconds < big.seconds) continue;
    const int64_t rest = seconds % big.seconds / next.seconds;
    return std::to_string(seconds / big.seconds) + " " + big.name +
           (rest ? " " + std::to_string(rest) + " " + next.name : "");
  }
  return std::to_string(seconds) + " s";
}

std::string measured_span(int64_t ms) {
  // Unsigned, so that the most negative value has its magnitude and rounding cannot overflow.
  const uint64_t magnitude = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  // Under a minute the hundredths still tell something: a push of 0.40 s is not one of 0 s.
  const uint64_t cents = magnitude / 10 + (magnitude % 10 >= 5 ? 1 : 0);
  // No sign on what rounds to nothing: "-0.00 s" reads as a slip.
  const std::string sign = ms < 0 && cents > 0 ? "-" : "";
  if (cents >= 6000) {
    return sign + span_text(static_cast<int64_t>(std::max<uint64_t>(magnitude / 1000, 60)));
  }
  const uint64_t part = cents % 100;
  return sign + std::to_string(cents / 100) + "." + (part < 10 ? "0" : "") + std::to_string(part) +
         " s";
}

std::string counted(int64_t n, std::string_view noun) {
  return counted(n, noun, std::string(noun) + "s");
}

std::string counted(int64_t n, std::string_view noun, std::string_view plural) {
  return std::to_string(n) + " " + std::string(n == 1 ? noun : plural);
}
