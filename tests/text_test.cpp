// The escapes of values in messages and dumps, and the decimal reading's range.
#include "text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace {

using namespace std::string_literals;

// Both members are std::string rather than C strings, so a NUL can lie inside the text and still
// be compared.
struct escape_case {
  std::string text;
  std::string safe;  // terminal_safe()
};

TEST(TerminalSafe, EscapesWhatATerminalCouldActOnAndNothingElse) {
  // A hex escape takes in every hex digit after it, so literals are split where the next character
  // is one: "\x9f" "e" would otherwise read as \x9fe. The s suffix keeps what follows the NUL in
  // "a\0b"s. In the last row the cut-off e2 82 is escaped, and reading resumes at the next e2, so
  // the whole euro sign after it survives.
  const escape_case cases[] = {
      {"Greenhouse", "Greenhouse"},
      {"Stra\xc3\x9f"
       "e \xe2\x82\xac 5",
       "Stra\xc3\x9f"
       "e \xe2\x82\xac 5"},
      {"\xf0\x9f\x8c\xb1 \xed\x9f\xbf \xf4\x8f\xbf\xbf",
       "\xf0\x9f\x8c\xb1 \xed\x9f\xbf \xf4\x8f\xbf\xbf"},
      {R"(a\b "c")", R"(a\b "c")"},
      {"", ""},
      // C0, DEL and NUL.
      {"N\x1b[31mRED\x1b]0;title\a", "N\\x1b[31mRED\\x1b]0;title\\x07"},
      {"a\rb\n\x7f", "a\\x0db\\x0a\\x7f"},
      {"a\0b"s, "a\\x00b"},
      // C1 in UTF-8 form, each byte; U+00A0 just past it stays.
      {"\xc2\x9b"
       "31m \xc2\x80\xc2\x9f\xc2\xa0",
       "\\xc2\\x9b31m \\xc2\\x80\\xc2\\x9f\xc2\xa0"},
      // Bytes outside valid UTF-8: stray continuation, lone lead, overlong, surrogate, too high.
      {"\x85x\xff", "\\x85x\\xff"},
      {"caf\xc3", "caf\\xc3"},
      {"\xc3"
       "a",
       "\\xc3a"},
      {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80 \xf5\x80", "\\xf4\\x90\\x80\\x80 \\xf5\\x80"},
      {"\xe2\x82"
       "\xe2\x82\xac",
       "\\xe2\\x82\xe2\x82\xac"},
  };
  for (const escape_case& c : cases) {
    EXPECT_EQ(terminal_safe(c.text), c.safe) << c.safe;
    // Messages escape the same bytes, and the quote marks besides.
    if (c.text.find_first_of("\"\\") == std::string::npos) {
      EXPECT_EQ(escaped(c.text), c.safe);
    }
  }
}

TEST(TerminalSafe, MessagesQuoteMarksAndShowPlainTextAsItIs) {
  // The backslash is escaped too, so a literal \x5c in the text cannot pass for an escape.
  EXPECT_EQ(escaped(R"(a\b "c")"), R"(a\x5cb \x22c\x22)");
  EXPECT_EQ(quoted("\xc2\x9b"
                   "x"),
            R"("\xc2\x9bx")");
  EXPECT_EQ(shown("toflash/Stra\xc3\x9f"
                  "e.exp"),
            "toflash/Stra\xc3\x9f"
            "e.exp");
  // One byte pair that needs escaping puts the whole path in quotes; c2 85 is valid UTF-8 but a C1
  // control.
  EXPECT_EQ(shown("toflash/a\xc2\x85.exp"), R"("toflash/a\xc2\x85.exp")");
  EXPECT_EQ(shown("toflash/a\xff.exp"), R"("toflash/a\xff.exp")");
}

// Out-of-range text gives the nearest limit, so 2147483647 comes from both itself and 2147483648;
// only decimal_fits tells them apart. Text without digits reads as 0 and fits.
TEST(DecimalReading, FitsOnlyInsideThe32BitRange) {
  const struct {
    const char* text;
    int32_t value;
    bool fits;
  } cases[] = {
      {"2147483647", 2147483647, true},     {"-2147483648", -2147483648, true},
      {"2147483648", 2147483647, false},    {"-2147483649", -2147483648, false},
      {" 99999999999x", 2147483647, false}, {"-99999999999999999999", -2147483648, false},
      {"00000000000000000042", 42, true},   {"abc", 0, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_decimal(c.text), c.value) << c.text;
    EXPECT_EQ(decimal_fits(c.text), c.fits) << c.text;
  }
}

// The two largest units, the second left out when it is 0; months only after years.
TEST(SpanText, SaysTheTwoLargestUnits) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 s"},
      {-5, "0 s"},
      {41, "41 s"},
      {59, "59 s"},
      {60, "1 min"},
      {125, "2 min 5 s"},
      {600, "10 min"},
      {3599, "59 min 59 s"},
      {3601, "1 h"},
      {5400, "1 h 30 min"},
      {7500, "2 h 5 min"},
      {86399, "23 h 59 min"},
      {90061, "1 d 1 h"},
      {2948400, "34 d 3 h"},
      {31556951, "365 d 5 h"},
      {31556952, "1 y"},
      {240692680, "7 y 7 mo"},
      {int64_t{1020} * 31556952 + 2629746, "1020 y 1 mo"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(span_text(seconds), text) << seconds;
}

// Measured lengths and delays: the hundredths under a minute, a sign for an early one.
TEST(SpanText, MeasuredSpansKeepTheHundredthsUnderAMinute) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0.00 s"},
      {4, "0.00 s"},
      {5, "0.01 s"},
      {2354, "2.35 s"},
      {-400, "-0.40 s"},
      {59994, "59.99 s"},
      {59995, "1 min"},
      {60000, "1 min"},
      {2937118080, "33 d 23 h"},
      {-7500000, "-2 h 5 min"},
      {240692680500, "7 y 7 mo"},
      {-4, "0.00 s"},
      {-5, "-0.01 s"},
      {3599500, "59 min 59 s"},
      {86400000, "1 d"},
      {std::numeric_limits<int64_t>::max(), "292277024 y 7 mo"},
      {std::numeric_limits<int64_t>::min(), "-292277024 y 7 mo"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(measured_span(ms), text) << ms;
}

}  // namespace
