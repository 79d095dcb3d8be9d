// Tests of validation: node addresses, the experiment folder, and the record's problem list.
#include "exp/validate.h"

#include <gtest/gtest.h>

#include <string>

#include "text.h"

namespace {

// The address is a std::string, not a C string, because some rows are built by label() and
// name_of_length() and two hold a NUL byte.
struct address_case {
  std::string address;
  bool valid;
};

std::string label(size_t length) {
  return std::string(length, 'a');
}

// A name of exactly length characters: labels of 63 joined by dots, then a shorter last one.
std::string name_of_length(size_t length) {
  // For 253 the loop stops at 192 characters, three labels of 63 with their dots, since 192 + 64
  // is not below 253. The last label then takes 61. The lengths used here, 252 to 254, leave a
  // last label of 60 to 62, so the total length alone decides those rows, not the length of a
  // label.
  std::string name;
  while (name.size() + 64 < length) name += label(63) + ".";
  return name + label(length - name.size());
}

TEST(ValidateAddress, AcceptsHostNamesAndAddresses) {
  // Limits are met from both sides: labels of 63 and 64, names of 253 and 254, zones of 15 and 16.
  // A final dot counts towards the name's length: 252 plus the dot passes, 253 plus the dot does
  // not. The two NUL rows give their length explicitly; without it the string would end at the NUL
  // and become "::1" or "node", which are valid.
  const address_case cases[] = {
      {"node1", true},
      {"pi-03.testbed.example.org", true},
      {"a", true},
      {"_srv.node_7", true},
      {"example.org.", true},
      {"10.0.0.1", true},
      {"192.168.254.1", true},
      {"fe80::1", true},
      {"::1", true},
      {"2001:db8::ff00:42:8329", true},
      {"::ffff:10.0.0.1", true},
      {"fe80::1%eth0", true},
      {"fe80::1%en0.100_a-b", true},
      {"fe80::1%" + std::string(15, 'z'), true},
      {label(63) + ".org", true},
      {name_of_length(253), true},
      {name_of_length(252) + ".", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"::1.2.3.4", true},

      {"", false},
      {"10.0.0.1 ansible_connection=local", false},
      {"fe80::1%x ansible_connection=local", false},
      {"node\tx", false},
      {"node\n", false},
      {"-oProxyCommand=id", false},
      {"-node", false},
      {"node-", false},
      {"a.-b", false},
      {"a.b-.c", false},
      {"host#1", false},
      {"#", false},
      {"[a:b]", false},
      {"[::1]", false},
      {"[fe80::1]:22", false},
      {"10.0.0.1:22", false},
      {"node:22", false},
      {"pi@node", false},
      {"a..b", false},
      {".a", false},
      {".", false},
      {"a.b..", false},
      {"n\xc3\xb6"
       "de",
       false},
      {label(64) + ".org", false},
      {name_of_length(254), false},
      {name_of_length(253) + ".", false},
      {"a.b::1", false},
      {"node-.x:1", false},
      {name_of_length(254) + "::1", false},
      {"fe80::g", false},
      {"fe80::1::2", false},
      {"fe80::1%", false},
      {"fe80::1%" + std::string(16, 'z'), false},
      {"fe80::1%eth/0", false},
      {"fe80::1%eth0%1", false},
      {"fe80::1%eth0]", false},
      {std::string("::1\0x", 5), false},
      {std::string("node\0x", 6), false},
  };
  for (const address_case& c : cases) {
    EXPECT_EQ(valid_address(c.address), c.valid) << '"' << c.address << '"';
  }
}

// The flag has the opposite sense of address_case's: true means that dir_problem() must give a
// reason.
struct dir_case {
  std::string dir;
  bool refused;
};

TEST(ValidateDir, RefusesWhatTheBuildOrThePlaybookWouldMisread) {
  // Many accepted rows are one step from a refused one. A leading space (" x") or a trailing
  // backslash ("x\\") passes alone, and only both together (" a\\") are refused; the same holds
  // for the wider white space in UTF-8. A single "{" passes where "{{", "{%" and "{#" do not, and
  // 0x85 is a control only after 0xc2.
  const dir_case cases[] = {
      {"exp42", false},
      {"a/b/c", false},
      {"a b", false},
      {" x", false},
      {"it's", false},
      {"say \"hi\"", false},
      {"x;y", false},
      {"$(id)`id`", false},
      {"{", false},
      {"{x}", false},
      {"a}}", false},
      {"caf\xc3\xa9", false},
      {"a\\b", false},
      {"x\\", false},
      {"a \\", false},
      {"...", false},
      {"a..b/..c", false},
      {"\xc2\xa0x", false},
      // Near the white space ranges but not white space: U+200B, U+180E.
      {"\xe2\x80\x8bx\\", false},
      {"\xe1\xa0\x8ex\\", false},
      // Dots that still name a folder below the root; bytes of 0x80 and above outside C1.
      {"./a", false},
      {"a/.", false},
      {"./.hidden", false},
      {"\xc2\xa0", false},
      {"\xc3\x85", false},
      {"\x85\x9b", false},
      {"x\xc2", false},
      {"\xe2\x82\xac", false},

      {"", true},
      {"/srv/exp", true},
      {"/", true},
      {"..", true},
      {"../exp", true},
      {"exp/..", true},
      {"a/../b", true},
      {"a\x1b[31m", true},
      {"a\nb", true},
      {"a\tb", true},
      {"a\x7f", true},
      {"\x1f"
       "a",
       true},
      {"{{x}}", true},
      // Nothing but the files root itself.
      {".", true},
      {"./", true},
      {"./.", true},
      {".//.", true},
      {"././", true},
      // C1 controls in their UTF-8 form: CSI, NEL, the first and the last.
      {"a\xc2\x9b"
       "31m",
       true},
      {"\xc2\x85", true},
      {"x\xc2\x80", true},
      {"\xc2\x9fx", true},
      {"a{%b", true},
      {"a{#b", true},
      {" a\\", true},
      {"\xc2\xa0"
       "a\\",
       true},
      {"\xc2\x85"
       "a\\",
       true},
      {"\xe1\x9a\x80"
       "a\\",
       true},
      {"\xe2\x80\x80"
       "a\\",
       true},
      {"\xe2\x80\x8a"
       "a\\",
       true},
      {"\xe2\x80\xa8\\", true},
      {"\xe2\x80\xaf"
       "a\\",
       true},
      {"\xe2\x81\x9f"
       "a\\",
       true},
      {"\xe3\x80\x80"
       "a\\",
       true},
  };
  for (const dir_case& c : cases) {
    std::string why = dir_problem(c.dir);
    EXPECT_EQ(!why.empty(), c.refused) << '"' << c.dir << "\": " << why;
    // The byte is unsigned because a signed char of 0x80 or above would be negative, and so count
    // as below 0x20.
    for (unsigned char b : why) EXPECT_FALSE(b < 0x20 || b == 0x7f) << why;
    // The byte check above cannot see a C1 control, whose two UTF-8 bytes are both above 0x7f. A
    // text that escaping leaves unchanged has none left.
    EXPECT_EQ(terminal_safe(why), why);
  }
}

TEST(ValidateDir, TextsNameTheReason) {
  // An absent dir and an empty one are both refused, but with different texts.
  EXPECT_EQ(dir_problem(std::nullopt), "dir is missing");
  EXPECT_EQ(dir_problem(std::string()), "dir is empty");
  EXPECT_EQ(dir_problem(std::string("..")), R"(dir ".." has a ".." component)");
  EXPECT_EQ(dir_problem(std::string("/x")), R"(dir "/x" is absolute)");
  // The expected text is a raw string: the single ESC byte of the input comes back as the four
  // characters \x1b.
  EXPECT_EQ(dir_problem(std::string("a\x1b")), R"(dir "a\x1b" holds a control character)");
  EXPECT_EQ(dir_problem(std::string("a\xc2\x9b")), R"(dir "a\xc2\x9b" holds a control character)");
  EXPECT_EQ(dir_problem(std::string("./.")), R"(dir "./." names the files root itself)");
  EXPECT_EQ(dir_problem(std::string("{{ x }}")), R"(dir "{{ x }}" holds "{{")");
}

// Gives the node one stored sensor, so a test varies just the address and the count of sensors
// beyond capacity.
node_entry node(std::string address, int32_t sensors_left_out = 0) {
  return {std::move(address), {"t"}, sensors_left_out};
}

TEST(ValidateRecord, ListsRefusalsFirstThenNodesInTableOrder) {
  exp_record record;
  record.dir = "/abs";
  // The four nodes cover each combination: sensors lost, bad address, nothing wrong, and both. The
  // third adds no problem, so the expected indexes go from 1 to 3.
  record.nodes = {node("10.0.0.1", 3), node("10.0.0.1 ansible_connection=local"), node("10.0.0.3"),
                  node("-x", 1)};
  record.elements_left_out = 5;

  std::vector<problem> problems = validate(record);
  // A node of -1 marks a problem of the whole record; otherwise it is the index in record.nodes.
  struct expected {
    problem_kind kind;
    int node;
    std::string text;
  };
  // Within one node the address comes before the capacity, as for node 3, and the elements left
  // out of the list come last.
  const expected want[] = {
      {problem_kind::refuses, -1, R"(dir "/abs" is absolute)"},
      {problem_kind::capacity, 0, R"(node "10.0.0.1": 3 sensors beyond 8 not stored)"},
      {problem_kind::leaves_node_out, 1,
       R"(node address "10.0.0.1 ansible_connection=local" is not a host name or IP address)"},
      {problem_kind::leaves_node_out, 3, R"(node address "-x" is not a host name or IP address)"},
      {problem_kind::capacity, 3, R"(node "-x": 1 sensor beyond 8 not stored)"},
      {problem_kind::capacity, -1, "5 list elements beyond the 128-node capacity not stored"},
  };
  // Must stop the test on a mismatch, because the loop below indexes want by the size of problems.
  ASSERT_EQ(problems.size(), std::size(want));
  for (size_t i = 0; i < problems.size(); ++i) {
    EXPECT_EQ(problems[i].kind, want[i].kind) << i;
    EXPECT_EQ(problems[i].node, want[i].node) << i;
    EXPECT_EQ(problems[i].text, want[i].text) << i;
  }
  EXPECT_TRUE(refuses(problems));
  // Node 0 has a problem, but one of capacity, which does not leave it out.
  EXPECT_FALSE(node_left_out(problems, 0));
  EXPECT_TRUE(node_left_out(problems, 1));
  EXPECT_FALSE(node_left_out(problems, 2));
  EXPECT_TRUE(node_left_out(problems, 3));
  // Two problems carry -1, yet neither is of the kind that leaves a node out.
  EXPECT_FALSE(node_left_out(problems, -1));
}

TEST(ValidateRecord, CapacityAndBadNodesDoNotRefuse) {
  exp_record record;
  // A missing dir would itself be refused, so the record needs a valid one before it can be free
  // of problems.
  record.dir = "exp42";
  EXPECT_TRUE(validate(record).empty());

  record.nodes = {node("fe80::1%eth0"), node("fe80::1%x ansible_connection=local", 2)};
  record.elements_left_out = 1;
  std::vector<problem> problems = validate(record);
  // The second node gives two, its address and its lost sensors, and the list element left out
  // gives the third.
  EXPECT_EQ(problems.size(), 3u);
  EXPECT_FALSE(refuses(problems));
  EXPECT_FALSE(node_left_out(problems, 0));
  EXPECT_TRUE(node_left_out(problems, 1));
  // A count of 1 takes the singular "element"; the test above has the plural with 5.
  EXPECT_EQ(problems.back().text, "1 list element beyond the 128-node capacity not stored");
}

}  // namespace
