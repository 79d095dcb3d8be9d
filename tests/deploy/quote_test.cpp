// Tests of the quoting for the login shell and for ansible's key=value list.
#include "deploy/quote.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "deploy/runner.h"
#include "fd.h"
#include "support/capture.h"
#include "support/kv_decode.h"
#include "support/sh_decode.h"

namespace {

using vars = std::map<std::string, std::string>;

// What a real sh prints for `printf %s <word>`.
std::string print_through_sh(const std::string& word) {
  // Into a file of its own: relayed to our output, it would arrive as an escaped line.
  const unique_fd file = zul_test::capture_detail::temp_file();
  // The word is pasted into the script as it stands, so sh itself has to undo the quoting. With
  // %s, printf adds no newline and reads no escapes in the value.
  EXPECT_EQ(exec_prog({{"sh", "-c", "printf %s " + word}, std::nullopt, file.fd}), 0);
  std::string text;
  EXPECT_EQ(read_whole(file.fd, text), 0);
  return text;
}

// NUL is left out because it ends a C string and so cannot be part of a command argument.
std::string every_byte_but_nul() {
  std::string all;
  // The counter is an int, as an unsigned char would wrap at 255 and never end the loop.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  return all;
}

// Values a description file may carry, chosen to break quoting.
const std::string hostile[] = {
    "",
    "plain/dir",
    "my dir",
    "  padded  ",
    "it's",
    "'single'",
    "say \"hi\"",
    "\"",
    "x\\\"",
    "back\\slash",
    "trail\\",
    "\\\\",
    "\\x41\\n\\u00e9",
    "$(touch /tmp/zul-pwned)",
    "`id`",
    "a;b|c&d",
    "wow!",
    "caf\xc3\xa9 \xff\x80",
    "\xc2\xa0nbsp\xc2\xa0",
    "a=b=c",
    "{",
    "}",
    "{{ x }}",
    "%} #}",
    "tab\there\nline\r",
    "\x01\x1c\x1f\x7f",
    "-leading-dash",
    every_byte_but_nul(),
};

TEST(Quote, ShellQuoteSurvivesTheShell) {
  // A single quote cannot stand inside single quotes, so the quoting closes, adds an escaped quote
  // and opens again.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  for (const std::string& value : hostile) {
    std::string quoted = shell_quote(value);
    // Checked twice: sh_decode accepts only the quoted form, while the real sh shows what a shell
    // makes of it.
    EXPECT_EQ(sh_decode(quoted), value) << quoted;
    EXPECT_EQ(print_through_sh(quoted), value) << quoted;
  }
}

TEST(Quote, KvQuoteSurvivesTheKeyValueParser) {
  for (const std::string& value : hostile) {
    // The list has the shape of the launch's extra variables, so a value that broke out of its
    // quotes would disturb the neighbouring keys or add one.
    std::string list = "servernames=exp_7 exp_duration=60 binary_dir=" + kv_quote(value);
    EXPECT_EQ(kv_decode(list),
              (vars{{"servernames", "exp_7"}, {"exp_duration", "60"}, {"binary_dir", value}}))
        << list;
    // The whole list is then quoted for the shell, as in the launch, and has to come back
    // unchanged.
    EXPECT_EQ(sh_decode(shell_quote(list)), list);
  }
}

TEST(Quote, KvQuoteReadsTheSameInEveryLoginShell) {
  for (const std::string& value : hostile) {
    std::string quoted = kv_quote(value);
    // Without these characters the value needs no escaping inside the shell's single quotes, and
    // shells that expand "!" even there find none.
    EXPECT_EQ(quoted.find_first_of("'! \n"), std::string::npos) << quoted;
    for (char c : quoted) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << quoted;
    // Every backslash must begin a \x escape. The search moves on by one character, so a doubled
    // backslash fails at its first. The length is tested before the next character is read.
    for (size_t at = quoted.find('\\'); at != std::string::npos; at = quoted.find('\\', at + 1)) {
      EXPECT_TRUE(at + 1 < quoted.size() && quoted[at + 1] == 'x') << quoted;
    }
  }
}

TEST(KvDecode, FollowsTheParsersRules) {
  // An expected nullopt means the list must be rejected. Escapes are decoded first: \x20x\x20
  // loses its outer spaces when bare but keeps them in double quotes. A repeated key takes its
  // last value, and a word without "=" goes to _raw_params.
  struct {
    const char* list;
    std::optional<vars> expected;
  } cases[] = {
      {"a=1 b=\"two words\" c='x y'", vars{{"a", "1"}, {"b", "two words"}, {"c", "x y"}}},
      {"a=1\nb=2", vars{{"a", "1"}, {"b", "2"}}},
      {"a=x\\x20y b=\\x22q\\x22", vars{{"a", "x y"}, {"b", "q"}}},  // decoded before unquoting
      {"a=\\xe9 b=\\u00e9 c=\\\\x41", vars{{"a", "\xc3\xa9"}, {"b", "\xc3\xa9"}, {"c", "\\x41"}}},
      {"a=\\x20x\\x20 b=\"\\x20x\\x20\"", vars{{"a", "x"}, {"b", " x "}}},
      {"a=\\x5c\\x22", vars{{"a", "\\\""}}},
      {"a=\"x\\x5c\"", vars{{"a", "\"x\\\""}}},  // a backslash before the closing quote keeps both
      {"k\\=x=1 a=x a=z", vars{{"k\\=x", "1"}, {"a", "z"}}},
      {"a={{ b c }}", vars{{"a", "{{ b c }}"}}},
      {"free a=1", vars{{"a", "1"}, {"_raw_params", "free"}}},
      {"a=\"x\\\"", std::nullopt},  // the escaped quote leaves the first one open
      {"a='open", std::nullopt},
      {"a={{ b", std::nullopt},
      {"a=\\U00110000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(kv_decode(c.list), c.expected) << c.list;
}

TEST(ShDecode, AcceptsOnlyQuotedWords) {
  // The decoder is stricter than a shell: bare text such as plain is rejected, so a shell_quote
  // that left anything unquoted would fail the tests above. A backslash before a newline is
  // rejected too, as a shell would drop both.
  struct {
    const char* word;
    std::optional<std::string> expected;
  } cases[] = {
      {"'a'\\''b'", "a'b"},         {"''", ""},
      {"'$x'\\ ", "$x "},           {"'open", std::nullopt},
      {"plain", std::nullopt},      {"'a'b", std::nullopt},
      {"'a'\\", std::nullopt},      {"\\\n", std::nullopt},
      {"'a'\\\n'b'", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sh_decode(c.word), c.expected) << c.word;
}

}  // namespace
