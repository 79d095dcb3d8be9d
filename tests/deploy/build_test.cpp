// Tests of a build stepped beside a wait, with the stand-in docker as the build image.
#include "deploy/build.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "deploy/runner.h"
#include "fd.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using zul_test::sandbox;
using zul_test::slurp;
using zul_test::wrap_program;
using strings = std::vector<std::string>;

const char* const FAILED_TAIL = "); the playbook starts without a fresh out.bin";

exp_record build_record() {
  exp_record r;
  r.exp_id = 42;
  r.exp_id_given = true;
  r.name = "Greenhouse";
  r.file = "sampler";
  r.arch = "arm";
  r.dir = "exp42";
  return r;
}

// A sandbox with the experiment's folder, and short times: a grace of 1 s.
struct build_box {
  sandbox box;
  std::string dir;
  build_box() : dir(box.add_experiment_dir("exp42", false)) {
    box.where.push_kill_grace = 1;
    box.where.leftover_kill_grace = 1;
  }
  void takes(const std::string& seconds) const {
    zul_test::write_file(dir + "/build-seconds", seconds + "\n");
  }
};

// Steps the job as the service's wait would, until it is done (for about two minutes at
// most, so that a build that is never ended fails the test instead of holding it); with
// service_reaps, the keeper is collected by a reap of every child, as the service's reaper does.
void step_to_end(build_job& job, bool service_reaps = false) {
  for (int round = 0; round < 1200; ++round) {
    if (service_reaps) {
      for (const child_end& c : reap_children()) build_child_ended(job, c.pid, c.status);
    }
    if (step_build(job, monotonic_ms())) return;
    std::vector<int> fds;
    build_descriptors(job, fds);
    std::vector<pollfd> wait;
    wait.reserve(fds.size());
    for (int fd : fds) wait.push_back({fd, POLLIN, 0});
    const int64_t rest = std::clamp<int64_t>(build_next_at(job) - monotonic_ms(), 0, 100);
    (void)::poll(wait.data(), wait.size(), static_cast<int>(rest));
  }
  ADD_FAILURE() << "the build never ended";
}

// Whether the process runs (a zombie has ended).
bool alive(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat").value_or("");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The stand-in's pid and its sleep's, once it has written them (the build runs then).
std::vector<pid_t> stand_in_pids(const build_box& b) {
  const std::string path = b.dir + "/build.pids";
  for (int round = 0; round < 3000 && !fs::exists(path); ++round) usleep(10000);
  std::vector<pid_t> pids;
  const std::string text = slurp(path).value_or("");
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    pids.push_back(static_cast<pid_t>(std::stoi(text.substr(at, end - at))));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  EXPECT_EQ(pids.size(), 2u) << text;
  return pids;
}

// Waits, about 30 s at most, until none of them runs; false when one still does, which is
// then killed, so that a failing test leaves nothing behind.
bool all_gone(const std::vector<pid_t>& pids) {
  for (int round = 0; round < 3000; ++round) {
    if (std::none_of(pids.begin(), pids.end(), alive)) return true;
    usleep(10000);
  }
  for (pid_t pid : pids) (void)kill(pid, SIGKILL);
  return false;
}

TEST(Build, OutcomeAndWarningAsTheRecordSaysThem) {
  struct row {
    const char* what;
    const char* before;  // run before the stand-in (exit N: instead of it)
    bool remove_binary;  // out.bin removed after it
    const char* outcome;
    bool warned;
    bool service_reaps;
  };
  const row rows[] = {
      {"ok", "", false, "ok", false, false},
      {"ok, collected by the service's reaper", "", false, "ok", false, true},
      {"exit status", "exit 3\n", false, "exit status 3", true, false},
      {"exit status, collected by the service's reaper", "exit 3\n", false, "exit status 3", true,
       true},
      {"killed", "kill -KILL $$\n", false, "killed by signal 9 (SIGKILL)", true, false},
      {"no out.bin", "", true, "no out.bin", true, false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    build_box b;
    const std::string binary = b.dir + "/out.bin";
    wrap_program(b.box, "docker", c.before, c.remove_binary ? "rm -f " + binary + "\n" : "");
    build_job job = start_build(build_record(), b.box.where);
    EXPECT_FALSE(build_done(job));
    step_to_end(job, c.service_reaps);
    EXPECT_EQ(job.outcome, c.outcome);
    EXPECT_EQ(build_warning(job), c.warned ? "the build of \"Greenhouse\" failed (" +
                                                 std::string(c.outcome) + FAILED_TAIL
                                           : "");
    EXPECT_EQ(fs::exists(binary), job.outcome == "ok");
    EXPECT_EQ(b.box.calls_of("docker").size(), c.before[0] == '\0' ? 1u : 0u);
  }
}

TEST(Build, OneThatCannotStartSaysWhy) {
  build_box b;
  fs::remove(b.box.bin + "/docker");
  // The host's own programs are out of reach: nothing else named docker is found.
  setenv("PATH", b.box.bin.c_str(), 1);
  build_job job = start_build(build_record(), b.box.where);
  step_to_end(job);
  EXPECT_EQ(job.outcome, "not started");
  EXPECT_EQ(job.failure, "cannot run docker: No such file or directory");
  EXPECT_EQ(build_warning(job), job.failure);
}

// The keeper ends a build at its deadline with all it started, also one deaf to SIGTERM.
TEST(Build, OneThatNeverEndsIsEndedAtItsDeadline) {
  for (const char* seconds : {"1000", "never"}) {
    SCOPED_TRACE(seconds);
    build_box b;
    b.box.where.build_deadline = 1;
    b.takes(seconds);
    build_job job = start_build(build_record(), b.box.where);
    const std::vector<pid_t> pids = stand_in_pids(b);
    ASSERT_EQ(pids.size(), 2u);
    step_to_end(job);
    EXPECT_EQ(job.outcome, "no end after 1 s");
    EXPECT_EQ(build_warning(job),
              "the build of \"Greenhouse\" failed (no end after 1 s" + std::string(FAILED_TAIL));
    EXPECT_FALSE(fs::exists(b.dir + "/out.bin"));
    EXPECT_TRUE(all_gone(pids));
  }
}

// A cancel does not wait for the deadline (an hour here): the client goes, also one that
// holds on past SIGTERM, and the job says it is over.
TEST(Build, ACancelEndsTheClientAndTheJob) {
  for (const char* seconds : {"1000", "never"}) {
    SCOPED_TRACE(seconds);
    build_box b;
    b.takes(seconds);
    build_job job = start_build(build_record(), b.box.where);
    const std::vector<pid_t> pids = stand_in_pids(b);
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_FALSE(step_build(job, monotonic_ms()));
    cancel_build(job, monotonic_ms());
    step_to_end(job);
    EXPECT_EQ(job.outcome, "cancelled");
    EXPECT_TRUE(job.cancelled);
    EXPECT_EQ(build_warning(job), "");
    EXPECT_TRUE(all_gone(pids));
    EXPECT_FALSE(fs::exists(b.dir + "/out.bin"));
    // Over is over: a second cancel changes nothing.
    cancel_build(job, monotonic_ms());
    EXPECT_EQ(job.outcome, "cancelled");
  }
}

// A build ended by itself before a cancel keeps its own outcome.
TEST(Build, ACancelAfterTheEndChangesNothing) {
  build_box b;
  build_job job = start_build(build_record(), b.box.where);
  step_to_end(job);
  cancel_build(job, monotonic_ms());
  EXPECT_TRUE(step_build(job, monotonic_ms()));
  EXPECT_EQ(job.outcome, "ok");
  EXPECT_FALSE(job.cancelled);
}

// The service killed outright mid-build: the build's keeper ends the client all the same.
TEST(Build, AServiceKilledMidBuildLeavesNoBuildRunning) {
  build_box b;
  b.takes("never");
  std::fflush(nullptr);
  const pid_t service = fork();
  ASSERT_GE(service, 0);
  if (service == 0) {
    [[maybe_unused]] const build_job job = start_build(build_record(), b.box.where);
    for (;;) pause();
  }
  const std::vector<pid_t> pids = stand_in_pids(b);
  ASSERT_EQ(pids.size(), 2u);
  ASSERT_EQ(kill(service, SIGKILL), 0);
  const int status = zul_test::wait_status(service);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(all_gone(pids));
}

// Only a launched playbook's keeper holds a run's lock: a lock the service holds while it
// starts a build stays the service's alone.
TEST(Build, ItsKeeperHoldsNoRunLock) {
  build_box b;
  b.takes("1000");
  unique_fd lock;
  ASSERT_EQ(lock_file(AT_FDCWD, (b.box.root + "/lock").c_str(), lock), 0);
  build_job job = start_build(build_record(), b.box.where);
  const std::vector<pid_t> pids = stand_in_pids(b);
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_FALSE(zul_test::holds_flock(job.k.pid));
  for (pid_t pid : pids) EXPECT_FALSE(zul_test::holds_flock(pid));
  // Were the lock's description shared below, it would stay locked once ours is closed.
  lock.reset();
  unique_fd again;
  EXPECT_EQ(lock_file(AT_FDCWD, (b.box.root + "/lock").c_str(), again), 0);
  cancel_build(job, monotonic_ms());
  step_to_end(job);
  EXPECT_TRUE(all_gone(pids));
}

TEST(Build, MayStartBesideOthersUpToTheLimitAndNeverInOneDir) {
  site where;
  where.build_parallel = 2;
  struct row {
    const char* dir;
    strings building;
    bool may;
  };
  const row rows[] = {
      {"exp42", {}, true},
      {"exp42", {"exp7"}, true},
      {"exp42", {"exp42"}, false},
      {"exp42", {"exp7", "exp8"}, false},
  };
  for (const row& c : rows) {
    EXPECT_EQ(may_start_build(c.dir, c.building, where), c.may)
        << c.dir << " beside " << c.building.size();
  }
}

}  // namespace
