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

// Each state reads back from its spelling, the spellings format 1 has always had; any other
// spelling (a later version's, a damaged one) is no state this version knows.
TEST(RunRecord, StatesAndTheirSpellings) {
  const std::pair<run_state, const char*> states[] = {
      {run_state::building, "building"},
      {run_state::pushing, "pushing"},
      {run_state::launching, "launching"},
      {run_state::launched, "launched"},
      {run_state::ended, "ended"},
      {run_state::stopped, "stopped"},
      {run_state::not_launched, "not launched"},
      {run_state::launch_failed, "launch failed"},
      {run_state::lost, "lost"},
      {run_state::overran, "overran"},
      {run_state::cancelling, "cancelling"},
      {run_state::cancelled, "cancelled"},
  };
  for (const auto& [state, spelling] : states) {
    EXPECT_EQ(state_spelling(state), spelling);
    EXPECT_EQ(parse_run_state(spelling), state) << spelling;
    kv_fields f;
    set_record_state(f, state);
    EXPECT_EQ(kv_text(f), std::string("format=1\nstate=") + spelling + "\n");
    EXPECT_EQ(record_state(*parse_kv(kv_text(f))), state) << spelling;
  }
  for (const char* other : {"", "collecting", "Ended", "ended ", "not_launched", "launch"})
    EXPECT_EQ(parse_run_state(other), std::nullopt) << other;
  EXPECT_EQ(record_state(kv_fields{}), std::nullopt);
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

// Written with what was there kept: a regular file's mode and owner stay; a new file is
// made as open() makes it, under the umask; a link at the name is replaced, and neither
// followed nor read through.
TEST(RunRecord, WrittenWholeKeepingAFilesModeAndOwner) {
  zul_test::sandbox box;
  unique_fd dir(open(box.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto mode_of = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(lstat((box.root + "/" + name).c_str(), &st), 0) << name;
    return st;
  };
  zul_test::write_file(box.root + "/kept", "old");
  ASSERT_EQ(chmod((box.root + "/kept").c_str(), 0604), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((box.root + "/kept").c_str(), zul_test::NOBODY, zul_test::NOBODY), 0);
  }
  zul_test::write_file(box.root + "/target", "outside");
  ASSERT_EQ(chmod((box.root + "/target").c_str(), 0600), 0);
  ASSERT_EQ(symlink((box.root + "/target").c_str(), (box.root + "/link").c_str()), 0);
  const mode_t old = umask(027);
  EXPECT_EQ(write_whole_kept(dir.fd, "kept", "new", 0666), 0);
  EXPECT_EQ(write_whole_kept(dir.fd, "fresh", "new", 0666), 0);
  EXPECT_EQ(write_whole_kept(dir.fd, "link", "new", 0666), 0);
  umask(old);
  EXPECT_EQ(zul_test::slurp(box.root + "/kept"), "new");
  EXPECT_EQ(mode_of("kept").st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(mode_of("kept").st_uid, zul_test::NOBODY);
    EXPECT_EQ(mode_of("kept").st_gid, zul_test::NOBODY);
  }
  EXPECT_EQ(mode_of("fresh").st_mode & 07777, 0640u);
  EXPECT_TRUE(S_ISREG(mode_of("link").st_mode));
  EXPECT_EQ(mode_of("link").st_mode & 07777, 0640u);
  EXPECT_EQ(zul_test::slurp(box.root + "/target"), "outside");
  for (const auto& e : std::filesystem::directory_iterator(box.root))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace

// A record that would pass the bound keeps what the service acts on whole and cuts what only
// tells, the longest first, each cut value saying so; written again with more fields, it is
// cut again from its text, never with a second mark.
TEST(RunRecord, LongValuesAreCutToTheBoundWhatTheServiceActsOnNever) {
  const std::string drop_dir = "/var/spool/" + std::string(4000, '"') + "/";
  const std::string long_name(900000, '\x80');   // four times as long escaped
  const std::string long_address(300000, '\t');  // the same, and tabs
  kv_fields f;
  f.add("run", "20270115T080000Z-exp_1");
  f.add("exp_id", "1");
  f.add("name", long_name);
  f.add("drop_dir", drop_dir);
  std::vector<std::string> nodes;
  nodes.reserve(128);
  for (int i = 0; i < 128; ++i) nodes.push_back(std::string(240, 'a') + std::to_string(i));
  for (const std::string& n : nodes) f.add("node", n);
  f.add("left_out", address_pair(long_address, "node address " + ::quoted(long_address) + " bad"));
  f.add("left_out", address_pair("short\tone", "why"));
  f.add("state", "launched");
  EXPECT_GT(kv_text(f).size(), 4 * RUN_FILE_MAX);
  const std::string text = record_text(f);
  EXPECT_LE(text.size(), RUN_FILE_MAX);
  EXPECT_GT(text.size(), RUN_FILE_MAX - 64);
  std::optional<kv_fields> back = parse_kv(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get("run"), "20270115T080000Z-exp_1");
  EXPECT_EQ(back->get("drop_dir"), drop_dir);
  EXPECT_EQ(back->all("node"), nodes);
  EXPECT_EQ(back->get("state"), "launched");
  const std::string name = back->get("name").value_or("");
  ASSERT_TRUE(name.ends_with(CUT_MARK));
  EXPECT_EQ(name.substr(0, name.size() - CUT_MARK.size()),
            long_name.substr(0, name.size() - CUT_MARK.size()));
  const std::vector<std::string> left = back->all("left_out");
  ASSERT_EQ(left.size(), 2u);
  const auto pair = split_pair(left[0]);
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->first.ends_with(CUT_MARK) && pair->second.ends_with(CUT_MARK)) << left[0];
  EXPECT_EQ(pair->first.find_first_not_of('\t'), pair->first.size() - CUT_MARK.size());
  EXPECT_EQ(split_pair(left[1]), (std::pair<std::string, std::string>{"short\tone", "why"}));
  // More fields: cut again, one mark each.
  for (const std::string& n : nodes) back->add("freed", address_pair(n, "set free"));
  const std::string again = record_text(*back);
  EXPECT_LE(again.size(), RUN_FILE_MAX);
  const std::optional<kv_fields> second = parse_kv(again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->all("freed").size(), nodes.size());
  EXPECT_EQ(second->all("freed").back(), nodes.back() + "\tset free");
  const std::string cut_name = second->get("name").value_or("");
  EXPECT_TRUE(cut_name.ends_with(CUT_MARK));
  EXPECT_EQ(cut_name.find(CUT_MARK), cut_name.size() - CUT_MARK.size());
  EXPECT_EQ(record_text(*second), again);
  // A record within the bound is written as it is.
  kv_fields small;
  small.add("name", "Greenhouse [cut]");
  EXPECT_EQ(record_text(small), kv_text(small));
}

// A reason holds a message's escapes (\xHH): wherever the bound falls, none is cut in two.
TEST(RunRecord, AReasonIsNeverCutInsideAnEscape) {
  const std::string reason = "failed: " + ::quoted(std::string(64, '\x80'));
  for (size_t limit = 120; limit < 240; ++limit) {
    kv_fields f;
    f.add("state", "ended");
    f.add("failed_push", address_pair("10.0.0.1", reason));
    const std::optional<kv_fields> back = parse_kv(record_text(f, limit));
    ASSERT_TRUE(back) << limit;
    const auto pair = split_pair(back->get("failed_push").value_or(""));
    ASSERT_TRUE(pair) << limit;
    const std::string kept = pair->second.substr(0, pair->second.size() - CUT_MARK.size());
    ASSERT_TRUE(pair->second.ends_with(CUT_MARK)) << limit;
    EXPECT_EQ(kept, reason.substr(0, kept.size())) << limit;
    EXPECT_EQ((kept.size() - std::string("failed: \"").size()) % 4, 0u) << limit << ": " << kept;
  }
}

// A pair splits at its last tab, so that an address may hold one; a reason's tab is written
// as the messages write it. Records of earlier writers, whose addresses held none, read alike.
TEST(RunRecord, PairsSplitAtTheLastTab) {
  using pair = std::pair<std::string, std::string>;
  const std::pair<std::string, std::optional<pair>> cases[] = {
      {address_pair("10.0.0.2\t10.0.0.9", "node address \"10.0.0.2\\x0910.0.0.9\" is bad"),
       pair{"10.0.0.2\t10.0.0.9", "node address \"10.0.0.2\\x0910.0.0.9\" is bad"}},
      {address_pair("10.0.0.1", "failed:\tsee\tabove"),
       pair{"10.0.0.1", "failed:\\x09see\\x09above"}},
      {"bad..address\tnode address is not valid",
       pair{"bad..address", "node address is not valid"}},
      {address_pair("", ""), pair{"", ""}},
      {"no tab", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(split_pair(value), want) << value;
    kv_fields f;
    f.add("left_out", value);
    EXPECT_EQ(split_pair(parse_kv(record_text(f))->get("left_out").value_or("")), want) << value;
  }
}
