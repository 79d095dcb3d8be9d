// The occupancy decision: first come, first served over waiting files and runs' holds.
#include "deploy/occupancy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Seconds that file() adds after a file's duration and that file_occupancy is given below. run()
// adds none, so a case that wants a run with the guard writes it into the end it passes.
constexpr int GUARD = 120;

// A waiting file: its first sight, its start and duration (the guard added), exp_id, nodes.
waiting_occupant file(const char* name, int64_t seen, int64_t start, int64_t duration, int32_t id,
                      std::vector<uint32_t> nodes) {
  waiting_occupant w;
  w.name = name;
  w.first_sight = seen;
  w.hold.start = start;
  // A negative duration counts as zero, so the hold lasts at least the guard. A start of 0 and a
  // duration of 600 give an end of 720; a duration of 0 gives 120.
  w.hold.end = start + (duration > 0 ? duration : 0) + GUARD;
  w.hold.exp_id = id;
  w.hold.nodes = std::move(nodes);
  return w;
}

// The braces fill occupancy in its declared member order, nodes before exp_id, which is not the
// order of the parameters. Reordering the struct's members would break this line.
occupancy run(int64_t start, int64_t end, int32_t id, std::vector<uint32_t> nodes) {
  return {start, end, std::move(nodes), id};
}

// A file's verdict written short: "ok", or "file K" / "run K" and the nodes held.
std::string verdict_text(const occupancy_verdict& v) {
  // The holder and its nodes are read only for a refusal. The number printed is a position in the
  // runs or the files, not an exp_id: a run with exp_id 7 standing first prints as "run 0".
  if (!v.refused) return "ok";
  std::string out = (v.by_run ? "run " : "file ") + std::to_string(v.by) + " on";
  for (uint32_t n : v.held) out += " " + std::to_string(n);
  return out;
}

// The verdict at position i belongs to the file at position i as handed in, whatever order the
// files are decided in.
struct queue_case {
  const char* what;
  std::vector<occupancy> runs;
  std::vector<waiting_occupant> files;
  std::vector<std::string> verdicts;
};

TEST(Occupancy, QueuesDecidedFirstComeFirstServed) {
  // The end of a run that has no known end, so it overlaps whatever starts later.
  const int64_t forever = INT64_MAX;
  // Holds include their start and exclude their end. File a from 0 for 600 holds until 720, so b
  // starting at 720 is accepted and b starting at 660 is refused on the shared nodes 1 and 2. In
  // the chain, b (700 to 1420) is refused by a and so holds nothing, which lets c start at 1400.
  // Order goes by first sight, then start, then name, and a hold of the same exp_id is passed over
  // while other holds still count.
  const queue_case cases[] = {
      {"two files apart",
       {},
       {file("a", 1, 0, 600, 1, {0, 1}), file("b", 2, 10000, 600, 2, {0, 1})},
       {"ok", "ok"}},
      {"touching at the guard",
       {},
       {file("a", 1, 0, 600, 1, {0}), file("b", 2, 600 + GUARD, 600, 2, {0})},
       {"ok", "ok"}},
      {"overlapping by a minute",
       {},
       {file("a", 1, 0, 600, 1, {0, 1, 2}), file("b", 2, 600 + GUARD - 60, 600, 2, {1, 2, 3})},
       {"ok", "file 0 on 1 2"}},
      {"the same start, told apart by first sight",
       {},
       {file("b", 2, 0, 600, 2, {0}), file("a", 1, 0, 600, 1, {0})},
       {"file 1 on 0", "ok"}},
      {"the same first sight and start, told apart by name",
       {},
       {file("b", 1, 0, 600, 2, {0}), file("a", 1, 0, 600, 1, {0})},
       {"file 1 on 0", "ok"}},
      {"the same first sight, told apart by start",
       {},
       {file("b", 1, 0, 600, 2, {0}), file("a", 1, 100, 600, 1, {0})},
       {"ok", "file 0 on 0"}},
      {"three in a chain: the middle one refused frees the third",
       {},
       {file("a", 1, 0, 600, 1, {0}), file("b", 2, 700, 600, 2, {0}),
        file("c", 3, 1400, 600, 3, {0})},
       {"ok", "file 0 on 0", "ok"}},
      {"a later arrival with an earlier start",
       {},
       {file("a", 1, 1000, 600, 1, {0}), file("b", 2, 900, 600, 2, {0})},
       {"ok", "file 0 on 0"}},
      {"a launched run beside a waiting file",
       {run(0, 600 + GUARD, 1, {4, 5})},
       {file("a", 1, 300, 600, 2, {5, 6})},
       {"run 0 on 5"}},
      {"an overrunning run beside a due file",
       {run(-5000, forever, 1, {0})},
       {file("a", 1, 0, 600, 2, {0})},
       {"run 0 on 0"}},
      {"a run and a file on two nodes: the run named, with its node",
       {run(0, 1000, 7, {1})},
       {file("a", 1, 0, 600, 1, {2}), file("b", 2, 0, 600, 2, {1, 2})},
       {"ok", "run 0 on 1"}},
      {"a run that has ended holds nothing past its end",
       {run(0, 500, 1, {0})},
       {file("a", 1, 500, 600, 2, {0})},
       {"ok"}},
      {"files of one exp_id are not tested against each other",
       {run(0, 5000, 3, {0})},
       {file("a", 1, 0, 600, 3, {0}), file("b", 2, 0, 600, 3, {0})},
       {"ok", "ok"}},
      {"one exp_id's cluster does not hide another's hold",
       {run(0, 100, 4, {0})},
       {file("a", 1, 0, 3000, 3, {0}), file("b", 2, 50, 600, 3, {0}), file("c", 3, 50, 10, 4, {0})},
       {"run 0 on 0", "run 0 on 0", "ok"}},
      {"a duration of zero holds the guard only",
       {},
       {file("a", 1, 0, 0, 1, {0}), file("b", 2, GUARD, 600, 2, {0}),
        file("c", 3, GUARD - 1, 0, 3, {0})},
       {"ok", "ok", "file 0 on 0"}},
      {"an accepted file stays accepted against an earlier arrival freed since",
       {},
       {file("b", 2, 0, 600, 2, {0}), file("c", 3, 0, 600, 3, {0})},
       {"ok", "file 0 on 0"}},
  };
  for (const queue_case& c : cases) {
    const std::vector<occupancy_verdict> got = decide_occupancy(c.runs, c.files);
    // This stops the test on a wrong count, because the loop below indexes the expected verdicts
    // by the size of the result.
    ASSERT_EQ(got.size(), c.verdicts.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(verdict_text(got[i]), c.verdicts[i]) << c.what << ", file " << i;
  }
}

TEST(Occupancy, RefusedFileIsDecidedAnewWithoutTheOther) {
  // The holds are a 0 to 720, b 0 to 1120 and c 800 to 1520. b overlaps both others while a and c
  // never meet, so c is accepted only because b is refused.
  std::vector<waiting_occupant> files = {
      file("a", 1, 0, 600, 1, {0}), file("b", 2, 0, 1000, 2, {0}), file("c", 3, 800, 600, 3, {0})};
  EXPECT_EQ(verdict_text(decide_occupancy({}, files)[1]), "file 0 on 0");
  EXPECT_EQ(verdict_text(decide_occupancy({}, files)[2]), "ok");
  // a goes: b is free, but c, accepted meanwhile, goes first, so b stays refused by it.
  files.erase(files.begin());
  // After the erase b is at 0 and c at 1. b was seen first (2 against 3) and would win by arrival
  // alone; this flag puts c ahead of it.
  files[1].accepted_before = true;
  const std::vector<occupancy_verdict> got = decide_occupancy({}, files);
  EXPECT_EQ(verdict_text(got[0]), "file 1 on 0");
  EXPECT_EQ(verdict_text(got[1]), "ok");
  // c goes too: b is free.
  files.pop_back();
  EXPECT_EQ(verdict_text(decide_occupancy({}, files)[0]), "ok");
}

TEST(Occupancy, FileOccupiesFromItsStartOrNow) {
  exp_record r;
  r.exp_id = 9;
  r.time = "1:30";
  // The arguments after the record are its start, whether it is due, the current time and the
  // guard. "1:30" is an hour and a half, 5400 seconds, so the hold ends at 10520.
  const occupancy waiting = file_occupancy(r, 5000, false, 100, GUARD);
  EXPECT_EQ(waiting.start, 5000);
  EXPECT_EQ(waiting.end, 5000 + 5400 + GUARD);
  EXPECT_EQ(waiting.exp_id, 9);
  // A due file whose start of 50 has passed holds from now, 100, as it can occupy nothing earlier.
  const occupancy due = file_occupancy(r, 50, true, 100, GUARD);
  EXPECT_EQ(due.start, 100);
  // A negative time leaves only the guard, so the end is 5120 and never lies before the start.
  r.time = "-1:00";
  EXPECT_EQ(file_occupancy(r, 5000, false, 100, GUARD).end, 5000 + GUARD);
}

TEST(Occupancy, RefusalSaysBothSides) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate what getenv returned. Afterwards the old pointer
  // serves only to tell whether TZ was set at all.
  const std::string kept = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2030-06-06 14:00 and 15:32 UTC.
  const int64_t from = 1906984800, to = from + int64_t{92} * 60;
  const std::vector<std::string> twelve = {
      "10.0.0.7", "10.0.0.9", "10.0.0.11", "10.0.0.12", "a", "b", "c", "d", "e", "f", "g", "h"};
  // Only the first three of the twelve nodes are listed, though the count covers them all. Both
  // times fall on the day of the last argument, so neither carries a date.
  EXPECT_EQ(refusal_text(twelve, 42, "toflash/a.exp", from, to, from - 3600),
            "refused: 12 of its nodes (10.0.0.7, 10.0.0.9, 10.0.0.11, ...) are held by exp 42 "
            "(toflash/a.exp) from 14:00 to 15:32 (guard included); nothing runs, and the file "
            "stays until it or the other changes");
  // One node turns the verb to "is". The escape byte in its name is printed as \x1b inside quotes,
  // so it cannot act on a terminal. The end, a day later, now carries its date.
  EXPECT_EQ(refusal_text({"node\x1b[2J"}, 7, "run 20300606T140000Z-exp_7", from, to + 86400, from),
            "refused: 1 of its nodes (\"node\\x1b[2J\") is held by exp 7 (run "
            "20300606T140000Z-exp_7) from 14:00 to 2030-06-07 15:32 (guard included); nothing "
            "runs, and the file stays until it or the other changes");
  // TZ belongs to the whole process, so later tests would see UTC without this. An unset TZ has to
  // be unset again, since an empty value means something else. The checks above are EXPECTs, so a
  // failed one still gets here.
  if (old) {
    setenv("TZ", kept.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
