// Tests of the playbook's recap read from its output: the last block, the inventory's hosts.
#include "runs/recap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string HEADER =
    "PLAY RECAP *********************************************************************\n";

std::string node_line(const std::string& host, int ok, int changed, int unreachable, int failed) {
  return host + std::string(27 - host.size(), ' ') + ": ok=" + std::to_string(ok) +
         "    changed=" + std::to_string(changed) +
         "    unreachable=" + std::to_string(unreachable) + "    failed=" + std::to_string(failed) +
         "    skipped=0    rescued=0    ignored=0   \n";
}

// One line for each host, so that a whole recap compares as one string and an empty recap is "".
std::string shown(const std::vector<node_recap>& recap) {
  std::string out;
  for (const node_recap& r : recap) out += r.host + " " + recap_counts(r) + "\n";
  return out;
}

TEST(Recap, OnlyTheLastBlockAndOnlyTheInventorysHosts) {
  const std::vector<std::string> hosts = {"10.0.0.1", "10.0.0.2"};
  const std::string one = node_line("10.0.0.1", 2, 1, 0, 0);
  const std::string two = node_line("10.0.0.2", 0, 0, 1, 0);
  const std::string both =
      "10.0.0.1 ok=2 changed=1 unreachable=0 failed=0\n"
      "10.0.0.2 ok=0 changed=0 unreachable=1 failed=0\n";
  // Counts of 99 mark lines that must not be believed, so a wrong choice of block shows in the
  // result. In the case where more output follows, the blank line ends the block and the text
  // after it makes the block a task's.
  struct {
    const char* name;
    std::string output;
    std::string recap;
  } cases[] = {
      {"the default callback",
       "PLAY [x] ***\n\nTASK [y] ***\nok: [10.0.0.1]\n\n" + HEADER + one + two + "\n", both},
      {"in colour",
       HEADER +
           "\x1b[0;33m10.0.0.1\x1b[0m                  : \x1b[0;32mok=2   \x1b[0m "
           "\x1b[0;33mchanged=1   \x1b[0m unreachable=0    failed=0    skipped=0\n" +
           "\x1b[0;31m10.0.0.2\x1b[0m                  : ok=0    changed=0    "
           "\x1b[1;31munreachable=1   \x1b[0m failed=0\n\n",
       both},
      {"an earlier block, as a task's output may hold, counts for nothing",
       HEADER + node_line("10.0.0.2", 99, 99, 0, 0) + "\nPLAY [x] ***\n" + HEADER + one + two,
       both},
      {"a task's output indented cannot begin a block or pass for a node",
       "ok: [10.0.0.1] =>\n    msg: |-\n        " + HEADER + "        " +
           node_line("10.0.0.2", 99, 0, 0, 0) + "\n" + HEADER + one + two,
       both},
      {"a block that more output follows is a task's", HEADER + one + "\n" + two, ""},
      {"blank lines after it", HEADER + one + two + "\n\n  \n", both},
      {"a host not in the inventory", HEADER + node_line("localhost", 1, 0, 0, 0) + one,
       "10.0.0.1 ok=2 changed=1 unreachable=0 failed=0\n"},
      {"a host named twice is not believed", HEADER + one + two + node_line("10.0.0.2", 9, 0, 0, 0),
       ""},
      {"a line with a carriage return in it, shown as another node's on a terminal",
       HEADER + "10.0.0.9 : ok=1 changed=0 unreachable=0 failed=0\r" + one + two, ""},
      {"a line without its four counts", HEADER + one + "10.0.0.2 : ok=2 changed=1 failed=0\n", ""},
      {"a count that is not a number",
       HEADER + one + "10.0.0.2 : ok=x changed=0 unreachable=0 failed=0\n", ""},
      {"a count given twice",
       HEADER + one + "10.0.0.2 : ok=1 ok=2 changed=0 unreachable=0 failed=0\n", ""},
      {"a node's output right after a block of its own, as another callback shows it",
       "10.0.0.1 | CHANGED | rc=0 >>\n" + HEADER + two + "10.0.0.2 | CHANGED | rc=0 >>\nharmless\n",
       ""},
      {"another output callback",
       "10.0.0.1 | SUCCESS => {\n    \"changed\": false\n}\n10.0.0.2 | UNREACHABLE! => {}\n", ""},
      {"a playbook that ended before its recap", "PLAY [x] ***\n\n" + HEADER, ""},
      {"nothing at all", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(recap_of(c.output, hosts)), c.recap) << c.name;
}

// What the keeper keeps for the recap: from the last header on, within its bound, whatever
// came before.
TEST(Recap, TheKeptLinesBeginAtTheLastHeaderAndStayBounded) {
  std::string kept;
  // As long as the whole bound, yet nothing of it may be kept, because no header has come before
  // it.
  const std::string flood(RECAP_KEPT_MAX, 'x');
  keep_recap_line(kept, flood);
  EXPECT_EQ(kept, "");
  keep_recap_line(kept, "PLAY RECAP ***");
  // Offers up to 409,600 characters after a header, so the bound has to hold over many lines and
  // not just within one.
  for (int i = 0; i < 100; ++i) keep_recap_line(kept, flood.substr(0, 4096));
  EXPECT_LE(kept.size(), RECAP_KEPT_MAX);
  // A header in colour counts as well: it drops the earlier header and all that was kept after it,
  // and is itself kept with its colours. Lines are passed in without a line feed, and each is kept
  // with one added.
  keep_recap_line(kept, "\x1b[0;32mPLAY RECAP ***\x1b[0m");
  keep_recap_line(kept, "10.0.0.1 : ok=1 changed=0 unreachable=0 failed=0");
  EXPECT_EQ(kept,
            "\x1b[0;32mPLAY RECAP ***\x1b[0m\n10.0.0.1 : ok=1 changed=0 unreachable=0 failed=0\n");
  // The kept text must itself be good input for recap_of(), which reads through the colours.
  EXPECT_EQ(shown(recap_of(kept, {"10.0.0.1"})),
            "10.0.0.1 ok=1 changed=0 unreachable=0 failed=0\n");
}

// The record's recap from the keeper's end file: the record's nodes, or "no recap"; an end file
// of an older keeper says nothing, and the record keeps none.
TEST(Recap, TheRecordTakesItFromTheKeepersEndFile) {
  kv_fields record;
  record.add("node", "10.0.0.1");
  record.add("node", "10.0.0.2");
  kv_fields older;
  older.add("exit_status", "0");
  // Without recap_kept the keeper is one that never looked for a recap, so the record gets no
  // field at all, not even "no recap".
  set_recap(record, older);
  EXPECT_EQ(record.all("recap"), std::vector<std::string>{});
  kv_fields end;
  // This keeper did look; with no recap_line beside it, the record says "no recap".
  end.add("recap_kept", "1");
  set_recap(record, end);
  EXPECT_EQ(record.all("recap"), std::vector<std::string>{"no recap"});
  end.add("recap_line", "PLAY RECAP ***");
  end.add("recap_line", "10.0.0.2 : ok=3 changed=2 unreachable=0 failed=1 skipped=0");
  set_recap(record, end);
  EXPECT_EQ(record.all("recap"),
            std::vector<std::string>{"10.0.0.2\tok=3 changed=2 unreachable=0 failed=1"});
  // Reads back the part after the tab; all four counts must be there, so the shorter text below is
  // refused.
  const std::optional<node_recap> back =
      parse_recap_counts("ok=3 changed=2 unreachable=0 failed=1");
  ASSERT_TRUE(back);
  EXPECT_EQ(recap_counts(*back), "ok=3 changed=2 unreachable=0 failed=1");
  EXPECT_FALSE(parse_recap_counts("ok=3 changed=2"));
}

}  // namespace
