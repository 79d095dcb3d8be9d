// Small text helpers shared by the reader, the schedule and the reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// Decimal reading: skips leading white space, takes an optional sign and the digits that
/// follow, stops at the first other character; 0 without digits; clamps to the 32-bit range.
int32_t read_decimal(std::string_view text);

/// True when the decimal reading of text finds at least one digit.
bool holds_decimal(std::string_view text);

/// The text with control bytes, '"' and '\' written as \xHH, for a message.
std::string escaped(std::string_view text);

/// The text in double quotes for a message, with control bytes, '"' and '\' written as \xHH,
/// so that untrusted values cannot reach a terminal or the journal as escape sequences.
std::string quoted(std::string_view text);

/// The text as it is, or quoted() when it holds bytes that quoted() writes as \xHH.
std::string shown(std::string_view text);

/// True for the bytes C's isspace accepts in the "C" locale.
inline bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
