// The record's dump: its exact layout, absent texts, and the nodes in table order.
#include "exp/record.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "exp/description_file.h"
#include "exp/reader.h"
#include "support/capture.h"

namespace {

std::string dump(const exp_record& r) {
  return zul_test::capture([&] {
           print_exp(r, stdout);
           std::fflush(stdout);  // the stream is the caller's to flush
         })
      .out;
}

struct dump_case {
  const char* description;
  const char* expected;
};

const dump_case dump_cases[] = {
    {"",  // nothing given: every text absent
     "== EXP[0] : (none) ==\n(none) during (none) with the file (none) ((none)) on the 0 nodes "
     ":\n"},
    {"exp_id: 7\nname: \ndate: 2019-05-20T14:30\ntime: 01:30\nfile: f\narch: arm\ndir: d\n",
     "== EXP[7] :  ==\n2019-05-20T14:30 during 01:30 with the file f (arm) on the 0 nodes :\n"},
    {"exp_id: 3\nnodes: [t@10.0.0.1, h@10.0.0.1, t@10.0.0.2]\n",
     "== EXP[3] : (none) ==\n(none) during (none) with the file (none) ((none)) on the 2 nodes :\n"
     "* 10.0.0.1\n    - t\n    - h\n* 10.0.0.2\n    - t\n"},
};

TEST(RecordDump, LayoutForEachCase) {
  for (const dump_case& c : dump_cases) {
    EXPECT_EQ(dump(parse_description(c.description)), c.expected) << c.description;
  }
}

TEST(RecordDump, SampleFile) {
  std::string text;
  const file_read got =
      read_file(AT_FDCWD, ZUL_SOURCE_DIR "/tests/exp/fixtures/sample.exp", false, text);
  ASSERT_TRUE(got.record) << got.error;
  EXPECT_EQ(dump(*got.record),
            "== EXP[42] : Greenhouse ==\n"
            "2019-05-20T14:30 during 01:30 with the file sampler (arm) on the 2 nodes :\n"
            "* 192.168.1.10\n"
            "    - temperature\n"
            "    - humidity\n"
            "* 192.168.1.11\n"
            "    - light\n");
}

TEST(RecordDump, TextsWithAnyByteArriveWhole) {
  exp_record r;
  r.name = std::string("a\0b%s", 5);
  EXPECT_EQ(dump(r).substr(0, 23), "== EXP[0] : a\\x00b%s ==");
}

// A value holding escape sequences must not act on the scheduler's terminal: every value
// is escaped, and one without such bytes prints as it is.
TEST(RecordDump, EscapesWhatATerminalWouldActOnInEveryValue) {
  exp_record r;
  r.exp_id = 5;
  r.name = "N\x1b[31mRED";
  r.date = "2030\r";
  r.time = "1\xc2\x9b";
  r.file = "f\x07";
  r.arch = "a\xff";
  r.nodes = {{"n\x1b]0;t\x07",
              {"s\x7f",
               "Stra\xc3\x9f"
               "e \\\""},
              0}};
  EXPECT_EQ(dump(r),
            "== EXP[5] : N\\x1b[31mRED ==\n"
            "2030\\x0d during 1\\xc2\\x9b with the file f\\x07 (a\\xff) on the 1 nodes :\n"
            "* n\\x1b]0;t\\x07\n"
            "    - s\\x7f\n"
            "    - Stra\xc3\x9f"
            "e \\\"\n");
}

}  // namespace
