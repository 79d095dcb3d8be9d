// Small text helpers shared by the reader, the schedule and the reports.
//
// The library's one error convention: a function that can fail gives 0 or an errno, or a
// value that carries its error; nothing in the library ends the process, only the mains do.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

/// Decimal reading: skips leading white space, takes an optional sign and the digits that
/// follow, stops at the first other character; 0 without digits; clamps to the 32-bit range.
int32_t read_decimal(std::string_view text);

/// True when the decimal reading of text finds at least one digit.
bool holds_decimal(std::string_view text);

/// True when the decimal reading of text lies in the 32-bit range, so needs no clamping.
bool decimal_fits(std::string_view text);

/// The text with the bytes a terminal could act on written as \xHH: C0 controls and DEL, the
/// C1 controls U+0080 to U+009F in their UTF-8 form (each byte), and every byte that is not
/// part of valid UTF-8. Valid UTF-8 and all other characters stay as they are.
std::string terminal_safe(std::string_view text);

/// terminal_safe() with tabs kept, for a line of a program's output.
std::string line_safe(std::string_view text);

/// How many bytes from the start of text line_safe() writes in at most max bytes, cutting
/// neither a character nor a \xHH; at least one byte when text is not empty and max >= 8.
size_t line_safe_prefix(std::string_view text, size_t max);

/// terminal_safe() with '"' and '\' written as \xHH too, for a value inside a message.
std::string escaped(std::string_view text);

/// How many bytes from the start of text escaped() writes in at most max bytes, cutting
/// neither a character nor a \xHH.
size_t escaped_prefix(std::string_view text, size_t max);

/// The text in double quotes for a message, written as escaped() does, so that untrusted
/// values cannot reach a terminal or the journal as escape sequences.
std::string quoted(std::string_view text);

/// The text as it is, or quoted() when it holds bytes that quoted() writes as \xHH.
std::string shown(std::string_view text);

/// Writes the text to out as it is.
void put(FILE* out, std::string_view s);

/// The time in UTC as RFC 3339, "2019-05-20T14:30:00Z", the year with four digits or more.
std::string rfc3339_utc(time_t t);

/// The same without separators, "20190520T143000Z": names that sort as the times do.
std::string utc_stamp(time_t t);

/// The time in the local zone in the strftime layout.
std::string format_local(time_t t, const char* layout);

/// A length of time as people say it, in its two largest units: "7 y 7 mo", "34 d 3 h",
/// "2 h 5 min", "10 min", "41 s"; "0 s" for none or less. Months follow years only.
std::string span_text(int64_t seconds);

/// A measured length or delay of ms milliseconds, by the same rule: under a minute in seconds
/// to the hundredth ("2.35 s", "-0.40 s"), else as span_text() says it, with its sign.
std::string measured_span(int64_t ms);

/// The count and the noun, plural but for one: "1 node", "2 nodes", "0 nodes".
std::string counted(int64_t n, std::string_view noun);

/// The same with a plural of its own: "1 push", "2 pushes".
std::string counted(int64_t n, std::string_view noun, std::string_view plural);

/// True for the bytes C's isspace accepts in the "C" locale.
inline bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
