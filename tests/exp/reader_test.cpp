// The description reader: its tokenising, line ends, capacities, notes and file errors.
#include "exp/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "exp/description_file.h"
#include "support/oracle_reader.h"
#include "support/sandbox.h"
#include "text.h"

namespace {

using namespace std::string_literals;

/// What a record holds, in one line: present texts quoted, exp_id when given, the nodes.
std::string summary(const exp_record& r) {
  std::string out;
  auto add = [&out](const std::string& part) { out += (out.empty() ? "" : "; ") + part; };
  const std::pair<const char*, const text*> texts[] = {{"date", &r.date}, {"file", &r.file},
                                                       {"time", &r.time}, {"name", &r.name},
                                                       {"arch", &r.arch}, {"dir", &r.dir}};
  for (const auto& [key, value] : texts) {
    if (*value) add(std::string(key) + "=" + ::quoted(**value));
  }
  if (r.exp_id_given || r.exp_id != 0) add("exp_id=" + std::to_string(r.exp_id));
  std::string nodes;
  for (const node_entry& n : r.nodes) {
    nodes += (nodes.empty() ? "" : " ") + n.address + "[";
    for (size_t i = 0; i < n.sensors.size(); ++i) nodes += (i ? "," : "") + n.sensors[i];
    nodes += "]";
  }
  if (!nodes.empty()) add("nodes=" + nodes);
  return out;
}

struct line_case {
  const char* text;
  const char* expected;  // summary(); empty when nothing is stored
};

const line_case line_cases[] = {
    {"name:Foo", "name=\"oo\""},  // the character after the colon is the separator
    {"name: Foo", "name=\"Foo\""},
    {"Name: x", ""},
    {" name: x", ""},
    {"date: 2019-05-20T14:30", "date=\"2019-05-20T14:30\""},
    {"exp_id: 12abc", "exp_id=12"},
    {"exp_id: abc", "exp_id=0"},
    {"nodes: []", ""},
    {"nodes: [t@a] rest", "nodes=a[t]"},
    {"nodes: [t@a,,h@b]", "nodes=a[t] b[h]"},
    {"nodes: [t@a,  h@b]", "nodes=a[t] b[ h]"},
    {"nodes: [t@a, h@a, u@b]\nnodes: [v@b]", "nodes=a[t,h] b[u,v]"},
    {":name: x", "name=\"x\""},
    {"nodes: []t@a]", "nodes=a[t]"},
    {"nodes: [t@@a]", "nodes=a[t]"},
    // Around the table: nothing else trimmed, last value wins, absent and empty differ.
    {"name: a:b  ", "name=\"a:b  \""},
    {"name: a\nname: b", "name=\"b\""},
    {"name: ", "name=\"\""},
    {"name:", ""},
    {"name", ""},
    {":::", ""},
    {"colour: red\nno colon here", ""},
    {"exp_id: -7", "exp_id=-7"},
    {"exp_id: 99999999999", "exp_id=2147483647"},
    {"exp_id: -99999999999", "exp_id=-2147483648"},
    {"nodes: [t@a@b, ,u@, @v, w]", "nodes=a[t]"},
    {"nodes: [ t@a", "nodes=a[ t]"},  // only later elements lose a space; no "]" needed
    {"nodes: [t@a], x@b]", "nodes=a[t]"},
    {"nodes: [t@A, h@a]", "nodes=A[t] a[h]"},  // addresses compare byte for byte
    // Line ends: CR LF, and a lone CR that is content.
    {"name: x\r\ndir: d\r\n", "name=\"x\"; dir=\"d\""},
    {"name: a\rb\n", "name=\"a\\x0db\""},
    {"dir: d\r", "dir=\"d\""},
};

TEST(Reader, LineCases) {
  for (const line_case& c : line_cases) {
    EXPECT_EQ(summary(parse_description(c.text)), c.expected) << ::quoted(c.text);
  }
}

TEST(Reader, NulInsideLineEndsItsContent) {
  // The table's texts are C strings; this one needs its NUL and what follows it.
  const std::string text = "dir: exp\0; rm\nname: n\0x\n"s;
  EXPECT_EQ(summary(parse_description(text)), "name=\"n\"; dir=\"exp\"");
  exp_record r;
  process_line("file: f\0g"s, r);
  EXPECT_EQ(r.file, "f");
}

TEST(Reader, CrLfFileReadsAsLfFile) {
  const std::string lf =
      "exp_id: 42\nname: Greenhouse\ndate: 2019-05-20T14:30\ntime: 01:30\nfile: sampler\n"
      "arch: arm\ndir: exp42\nnodes: [temperature@192.168.1.10, light@192.168.1.11]\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? "\r\n" : std::string(1, c);
  EXPECT_EQ(summary(parse_description(crlf)), summary(parse_description(lf)));
  EXPECT_EQ(parse_description(crlf).dir, "exp42");
}

TEST(Reader, LongLineIsReadWhole) {
  std::string line = "nodes: [";
  for (int i = 0; i < 100; ++i)
    line += (i ? ", " : "") + "sensor@node-"s + std::to_string(i) + ".example.org";
  line += "]\n";
  ASSERT_GT(line.size(), 1500u);
  const exp_record r = parse_description(line + "dir: d\n");
  ASSERT_EQ(node_count(r), 100);
  EXPECT_EQ(r.nodes[77].address, "node-77.example.org");
  EXPECT_EQ(r.nodes[99].address, "node-99.example.org");
  EXPECT_EQ(r.dir, "d");
}

TEST(Reader, OverCapacityIsCountedNotStored) {
  std::string line = "nodes: [";
  // Appended piece by piece: g++ 12 warns falsely on "literal" + std::to_string() at -O3.
  for (int i = 0; i < MAX_NODES + 2; ++i) line.append("t@n").append(std::to_string(i)).append(", ");
  for (int i = 0; i < MAX_SENSORS + 1; ++i)
    line.append("s").append(std::to_string(i)).append("@n0, ");
  line += "u@n1]";  // a known node still takes sensors once the table is full
  const exp_record r = parse_description(line);
  ASSERT_EQ(node_count(r), MAX_NODES);
  EXPECT_EQ(r.nodes.back().address, "n127");
  EXPECT_EQ(r.elements_left_out, 2);
  EXPECT_EQ(sensor_count(r.nodes[0]), MAX_SENSORS);
  EXPECT_EQ(r.nodes[0].sensors.back(), "s6");
  EXPECT_EQ(r.nodes[0].sensors_left_out, 2);
  EXPECT_EQ(r.nodes[1].sensors, (std::vector<std::string>{"t", "u"}));
  EXPECT_EQ(r.ignored.size(), 0u);
}

TEST(Reader, PassedOverContentIsNoted) {
  const exp_record r = parse_description(
      "name:\ncolour: red\nno colon\n \t\n\nexp_id\nnodes:[\nnodes: [t, @, \x1b[2J@, u@a]\n"
      "exp_id: abc\n::\n");
  const std::vector<reader_note> expected = {
      {1, "no-value", "\"name\" has no value; ignored"},
      {2, "key-unknown", "key \"colour\" is not known; line ignored"},
      {3, "no-colon", "line \"no colon\" has no colon; ignored"},
      {6, "no-value", "\"exp_id\" has no value; ignored"},
      {7, "nodes-short", "\"nodes\" value \"[\" is too short; ignored"},
      {8, "element-no-address", "list element \"t\" has no address; ignored"},
      {8, "element-no-sensor", "list element \"@\" has no sensor name; ignored"},
      {8, "element-no-address", "list element \"\\x1b[2J@\" has no address; ignored"},
      {9, "exp_id-digits", "\"exp_id\" value \"abc\" has no digits; read as 0"},
  };
  EXPECT_EQ(r.ignored, expected);
  EXPECT_EQ(summary(r), "exp_id=0; nodes=a[u]");
}

TEST(Reader, NotesAreCappedAndShort) {
  std::string text;
  for (int i = 0; i < MAX_IGNORED + 5; ++i) text += "time:\n";
  exp_record r = parse_description(text);
  EXPECT_EQ(r.ignored.size(), static_cast<size_t>(MAX_IGNORED));
  EXPECT_EQ(r.ignored_more, 5);

  r = parse_description("nodes: [" + std::string(100000, 'x') + "]");
  ASSERT_EQ(r.ignored.size(), 1u);
  EXPECT_LT(r.ignored[0].text.size(), 200u);
}

// Messages name the physical line: blank and ignored lines count, a CR LF end is one line
// end, a key given twice has its last line, and each node the line that first named it.
TEST(Reader, KeepsThePhysicalLineOfEachValue) {
  using std::string_literals::operator""s;
  // The first line is longer than any line buffer: it is one line all the same.
  const exp_record r = parse_description(
      "# scheduled by hand" + std::string(1500, '#') +
      "\r\nname: first\r\n\ndate: 2027-01-15T09:00\nname: second\n"
      "nodes: [t@a, u@b]\ntime\x00: 01:00\nexp_id: 7\nnodes: moisture@c, v@a\narch: arm\n"
      "nodes:[w@d]\nnodes: x"s);
  EXPECT_EQ(*r.name, "second");
  EXPECT_EQ(r.lines.name, 5);
  EXPECT_EQ(r.lines.date, 4);
  EXPECT_EQ(r.lines.time, 0) << "the NUL ends the line before its colon";
  EXPECT_EQ(r.lines.exp_id, 8);
  EXPECT_EQ(r.lines.arch, 10);
  EXPECT_EQ(r.lines.nodes, 6);
  EXPECT_EQ(r.lines.dir, 0);
  std::vector<std::pair<std::string, int32_t>> nodes;
  for (const node_entry& n : r.nodes) nodes.emplace_back(n.address, n.line);
  EXPECT_EQ(nodes, (std::vector<std::pair<std::string, int32_t>>{{"a", 6}, {"b", 6}, {"c", 9}}));
  // A list that does not open with '[' loses its first character all the same.
  const std::vector<unopened_list> unopened = {{9, "oisture@c"}, {11, "@d"}, {12, ""}};
  EXPECT_EQ(r.unopened, unopened);
  ASSERT_EQ(r.ignored.size(), 3u);
  EXPECT_EQ(r.ignored[0].line, 1);
  EXPECT_EQ(r.ignored[1].line, 7);
  EXPECT_EQ(r.ignored[2].line, 11);
}

struct capacity_file {
  const char* path;  // below the source tree
  const char* last_address;
  int32_t elements_left_out;
};

TEST(Reader, CapacityFilesFillBothTables) {
  // The full-size file, and the compact fuzzing seed that must reach the same limits.
  const capacity_file files[] = {{"tests/exp/fixtures/capacity.exp", "10.0.0.128", 9},
                                 {"tests/fuzz-seeds/reader/capacity-small.exp", "y3", 1}};
  for (const capacity_file& f : files) {
    SCOPED_TRACE(f.path);
    std::string text;
    const file_read got =
        read_file(AT_FDCWD, std::string(ZUL_SOURCE_DIR "/") + f.path, false, text);
    ASSERT_TRUE(got.record);
    const exp_record& r = *got.record;
    ASSERT_EQ(node_count(r), MAX_NODES);
    EXPECT_EQ(r.nodes.back().address, f.last_address);
    EXPECT_EQ(r.elements_left_out, f.elements_left_out);
    EXPECT_EQ(sensor_count(r.nodes[0]), MAX_SENSORS);
    EXPECT_EQ(r.nodes[0].sensors_left_out, 1);
    EXPECT_TRUE(r.ignored.empty());
  }
}

/// Texts of description-like soup: keys, separators, line ends, NUL bytes and up to 200
/// distinct addresses, so that both capacities and index collisions are met.
std::vector<std::string> soup_texts(int count) {
  const std::vector<std::string> pieces = {
      "nodes: [",
      "nodes:[",
      "name: ",
      "exp_id: ",
      "dir:",
      "date: x",
      "colour: ",
      ":",
      "\n",
      "\r\n",
      "\r",
      "@",
      ",",
      ", ",
      "]",
      "[",
      " ",
      "a",
      std::string(1, '\0'),  // a NUL byte: a literal "\0" would make an empty piece
      "s@",
      "@n",
      "t@a",
      "t@A",
      "x@y@z",
      ",,",
      "@@"};
  std::mt19937 random(20190520);
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::string text;
    const int length = static_cast<int>(random() % 400);
    for (int j = 0; j < length; ++j) {
      const size_t pick = random() % (pieces.size() + 4);
      if (pick < pieces.size()) {
        text += pieces[pick];
      } else {
        text.append(random() % 2 ? ", s" : "s").append("@n").append(std::to_string(random() % 200));
      }
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

std::vector<std::string> fixture_texts() {
  std::vector<std::string> texts;
  for (const char* folder :
       {"/tests/exp/fixtures", "/tests/fuzz-seeds/reader", "/tests/fuzz-seeds/validate"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(ZUL_SOURCE_DIR + std::string(folder))) {
      if (auto text = zul_test::slurp(entry.path().string())) texts.push_back(std::move(*text));
    }
  }
  return texts;
}

TEST(Reader, AgreesWithReferenceParser) {
  std::vector<std::string> texts = fixture_texts();
  ASSERT_GE(texts.size(), 10u);
  for (const line_case& c : line_cases) texts.emplace_back(c.text);
  for (std::string& text : soup_texts(3000)) texts.push_back(std::move(text));
  for (const std::string& text : texts) {
    EXPECT_EQ(oracle_reader::record_difference(parse_description(text),
                                               oracle_reader::parse_description(text)),
              "")
        << ::quoted(text.substr(0, 200));
  }
}

TEST(Reader, LineByLineReadsAsWhole) {
  // Each call finds the nodes earlier lines stored.
  std::vector<std::string> texts = fixture_texts();
  texts.push_back("nodes: [t@a, h@b]\nnodes: [u@b, v@c, w@a]\r\nnodes: [x@c]");
  for (const std::string& text : texts) {
    exp_record r;
    std::string_view rest = text;
    for (int32_t number = 1; !rest.empty(); ++number) {
      const size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      process_line(line, r, number);
    }
    EXPECT_EQ(oracle_reader::record_difference(r, parse_description(text)), "")
        << ::quoted(text.substr(0, 200));
  }
}

// A folder is refused by the opener like anything else that is not a regular file.
TEST(Reader, FileErrorsGiveErrno) {
  std::string text;
  file_read got =
      read_file(AT_FDCWD, ZUL_SOURCE_DIR "/tests/exp/fixtures/no-such-file.exp", false, text);
  EXPECT_FALSE(got.record);
  EXPECT_EQ(got.error, ENOENT);
  got = read_file(AT_FDCWD, ZUL_SOURCE_DIR "/tests/exp/fixtures", false, text);
  EXPECT_FALSE(got.record);
  EXPECT_EQ(got.error, ENODEV);
}

}  // namespace

namespace {

// Clamped numbers meet, so that the checker can warn of a clamped exp_id; the last line wins.
TEST(Reader, ExpIdBeyondThe32BitRangeIsMarked) {
  const struct {
    const char* text;
    bool out_of_range;
  } cases[] = {
      {"exp_id: 2147483647", false},
      {"exp_id: 2147483648", true},
      {"exp_id: -2147483649", true},
      {"exp_id: 99999999999\nexp_id: 5", false},
      {"exp_id: 5\nexp_id: 1e99999999999", false},
      {"exp_id: 5\nexp_id: 99999999999x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_description(c.text).exp_id_out_of_range, c.out_of_range) << c.text;
  }
}

}  // namespace
