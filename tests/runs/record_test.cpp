// Tests of the run files' text: values come back byte for byte, damaged text is refused.
#include "runs/record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fd.h"
#include "support/sandbox.h"

namespace {

TEST(RunRecord, ValuesComeBackByteForByte) {
  // The length 8 keeps the NUL and what follows; from the pointer alone the string would end at
  // "nul". The value with \\x41 holds a literal backslash, which must not come back as the letter
  // A.
  const std::string values[] = {"",
                                "plain text",
                                "a\nline=feed",
                                "back\\slash \\x41 and \"quotes\"",
                                std::string("nul\0byte", 8),
                                "tab\there",
                                "\xff\xfe not UTF-8, \xc3\xa9t\xc3\xa9 is",
                                "\x1b[31m\x7f\xc2\x9b"};
  kv_fields f;
  for (const std::string& v : values) f.add("v", v);
  f.add("other", "x");
  // The text has ten lines: the format line, eight for the repeated key v and one for other. The
  // line feed inside the third value must not add an eleventh.
  const std::string text = kv_text(f);
  // One field per line: no value may carry a line feed or a control byte.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + std::ssize(values));
  // The byte is taken as unsigned: as a signed char 0xff would be -1 and fail the test, though
  // bytes from 0x80 up may stand unescaped.
  for (unsigned char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << text;
  const std::optional<kv_fields> back = parse_kv(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->all("v"), std::vector<std::string>(std::begin(values), std::end(values)));
  EXPECT_EQ(back->get("other"), "x");
  EXPECT_EQ(back->get("none"), std::nullopt);
}

// Each text breaks one rule: no text at all, another format number, no format line, a last line
// without its line feed, a line without an equals sign, an empty key. The format line alone is
// enough, with no fields.
TEST(RunRecord, DamagedTextIsRefused) {
  const char* texts[] = {"",
                         "format=2\nstate=ended\n",
                         "state=ended\n",
                         "format=1\nstate=ended",
                         "format=1\nno equals sign\n",
                         "format=1\n=value\n"};
  for (const char* t : texts) EXPECT_FALSE(parse_kv(t)) << t;
  EXPECT_TRUE(parse_kv("format=1\n"));
}

TEST(RunRecord, TimesInUtc) {
  // 1800000000 is 20833 whole days of 86400 s and 28800 s more, hence 08:00:00.
  EXPECT_EQ(rfc3339_utc(1800000000), "2027-01-15T08:00:00Z");
  EXPECT_EQ(utc_stamp(1800000000), "20270115T080000Z");
  EXPECT_EQ(utc_seconds("2027-01-15T08:00:00Z"), 1800000000);
  EXPECT_EQ(utc_seconds("2027-01-15T08:00:00"), std::nullopt);
  EXPECT_EQ(utc_seconds("2027-01-15T08:00:00Z "), std::nullopt);
  // Read as rfc3339_utc() wrote it, across leap days and centuries.
  for (int64_t t = 0; t < 4102444800; t += 86400 * 13 + 3727) {
    // Each step is 13 days, 1 h, 2 min and 7 s, so the date and the time of day both move, up to
    // the start of 2100.
    ASSERT_EQ(utc_seconds(rfc3339_utc(t)), t) << t;
  }
  // 2027 is no leap year, and a lenient number parser would accept the sign in "+027".
  for (const char* bad : {"2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-01-15T24:00:00Z",
                          "2027-01-15 08:00:00Z", "2027-1-15T08:00:00Z", "+027-01-15T08:00:00Z"})
    EXPECT_EQ(utc_seconds(bad), std::nullopt) << bad;
}

TEST(RunRecord, WrittenWholeWithItsModeAndNothingElseLeft) {
  zul_test::sandbox box;
  unique_fd dir(open(box.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Under this mask a file created with 0644 would get 0600, so the mode check below shows that
  // write_whole() gives the mode asked for regardless of the mask.
  const mode_t old = umask(077);
  EXPECT_EQ(write_whole(dir.fd, "record", "format=1\n", 0644), 0);
  EXPECT_EQ(write_whole(dir.fd, "record", "format=1\nstate=ended\n", 0644), 0);
  // The mask belongs to the whole process, so it is put back before an ASSERT can leave the test.
  umask(old);
  EXPECT_EQ(zul_test::slurp(box.root + "/record"), "format=1\nstate=ended\n");
  struct stat st {};
  ASSERT_EQ(stat((box.root + "/record").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  for (const auto& e : std::filesystem::directory_iterator(box.root))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  // A folder at the name: the write fails, and leaves no temporary file behind.
  zul_test::sandbox::make_dir(box.root + "/taken", 0755);
  EXPECT_NE(write_whole(dir.fd, "taken", "x", 0644), 0);
  for (const auto& e : std::filesystem::directory_iterator(box.root))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
