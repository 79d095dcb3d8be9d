// Tests of how long runs are kept: old ended runs go, young and running ones stay, the cap
// takes the oldest ended first, and nothing is followed through a link.
#include "runs/retain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "fd.h"
#include "runs/record.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using zul_test::sandbox;

constexpr int64_t DAY = 86400;

struct Retain : ::testing::Test {
  sandbox box;
  std::string runs = box.where.state_dir + "runs/";
  int64_t now = std::time(nullptr);

  Retain() { fs::create_directories(runs); }

  // A run folder with its record in state, ended days_ago when given (negative: no end time).
  std::string add_run(const std::string& name, const std::string& state, int64_t days_ago) {
    std::string dir = runs + name + "/";
    fs::create_directories(dir);
    kv_fields f;
    f.add("run", name);
    f.add("state", state);
    if (days_ago >= 0) f.add("ended", rfc3339_utc(now - days_ago * DAY));
    zul_test::write_file(dir + "record", kv_text(f));
    zul_test::write_file(dir + "lock", "");
    return dir;
  }

  int prune() {
    state_folder st;
    st.runs = unique_fd(open(runs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return prune_runs(st, box.where, now);
  }

  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(runs)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Each ended state goes once old; a young one, a run not ended (however old) and a run whose
// lock is held stay. A run without an end time counts from its record's last write.
TEST_F(Retain, OldEndedRunsGoYoungAndRunningStay) {
  add_run("a-ended-old", "ended", 91);
  add_run("b-overran-old", "overran", 200);
  add_run("c-lost-old", "lost", 95);
  add_run("d-failed-old", "launch failed", 95);
  add_run("d-cancelled-old", "cancelled", 95);
  add_run("i-cancelling-old", "cancelling", 300);
  const std::string stopped = add_run("e-stopped-no-time", "stopped", -1);
  zul_test::set_age(stopped + "record", 100 * DAY);
  add_run("f-ended-young", "ended", 89);
  add_run("g-stopped-young", "stopped", -1);
  add_run("h-launched-old", "launched", 300);
  add_run("i-launching-old", "launching", 300);
  add_run("j-not-launched", "not launched", -1);
  add_run("j-unknown-old", "collecting", 300);  // a later version's: not known to be over
  zul_test::set_age(runs + "j-not-launched/record", 300 * DAY);
  const std::string held = add_run("k-held-old", "ended", 300);
  unique_fd lock(open((held + "lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(flock(lock.fd, LOCK_EX), 0);

  EXPECT_EQ(prune(), 6);
  EXPECT_EQ(left(), (std::vector<std::string>{"f-ended-young", "g-stopped-young", "h-launched-old",
                                              "i-cancelling-old", "i-launching-old",
                                              "j-not-launched", "j-unknown-old", "k-held-old"}));
  lock.reset();
  EXPECT_EQ(prune(), 1);
  EXPECT_EQ(prune(), 0);
}

// A record that cannot be read as the service writes one (a pipe, a folder, past the bound)
// says no end: its run stays, and the pipe is never waited on.
TEST_F(Retain, ARecordNotReadableKeepsItsRun) {
  const std::string pipe = add_run("a-pipe", "ended", 300);
  fs::remove(pipe + "record");
  ASSERT_EQ(mkfifo((pipe + "record").c_str(), 0600), 0);
  const std::string folder = add_run("b-folder", "ended", 300);
  fs::remove(folder + "record");
  fs::create_directory(folder + "record");
  const std::string large = add_run("c-large", "ended", 300);
  zul_test::write_file(large + "record", zul_test::slurp(large + "record").value_or("") +
                                             "output=" + std::string(RUN_FILE_MAX, 'x') + "\n");
  add_run("d-ended-old", "ended", 300);
  EXPECT_EQ(prune(), 1);
  EXPECT_EQ(left(), (std::vector<std::string>{"a-pipe", "b-folder", "c-large"}));
}

// Beyond the cap the oldest ended go until the cap is met; runs not ended count but stay.
TEST_F(Retain, TheCapTakesTheOldestEndedFirst) {
  box.where.runs_kept = 3;
  add_run("r1", "ended", 5);
  add_run("r2", "ended", 1);
  add_run("r3", "lost", 3);
  add_run("r4", "ended", 2);
  add_run("r5", "launched", 10);
  add_run("r6", "ended", 4);
  EXPECT_EQ(prune(), 3);
  EXPECT_EQ(left(), (std::vector<std::string>{"r2", "r4", "r5"}));
  box.where.runs_kept = 0;
  EXPECT_EQ(prune(), 2);
  EXPECT_EQ(left(), std::vector<std::string>{"r5"});
}

// Links in runs/ and inside an old run's folder (to a file, to a folder, in a folder put
// there) are unlinked or left, never followed: what they lead to survives whole.
TEST_F(Retain, LinksAreNeverFollowed) {
  const std::string outside = box.root + "/outside/";
  fs::create_directories(outside + "tree");
  zul_test::write_file(outside + "precious", "keep me");
  zul_test::write_file(outside + "tree/record", kv_text([] {
                         kv_fields f;
                         f.add("state", "ended");
                         f.add("ended", rfc3339_utc(0));
                         return f;
                       }()));
  const std::string dir = add_run("old", "ended", 400);
  fs::create_symlink(outside + "precious", dir + "description");
  fs::create_directory_symlink(outside + "tree", dir + "tree");
  fs::create_directories(dir + "planted");
  fs::create_directory_symlink(outside, dir + "planted/up");
  fs::create_directory_symlink(outside + "tree", runs + "20200101T000000Z-exp_1");

  EXPECT_EQ(prune(), 1);
  EXPECT_EQ(left(), std::vector<std::string>{"20200101T000000Z-exp_1"});
  EXPECT_EQ(zul_test::slurp(outside + "precious"), "keep me");
  EXPECT_TRUE(fs::exists(outside + "tree/record"));
  EXPECT_TRUE(fs::exists(outside + "tree"));
}

}  // namespace
