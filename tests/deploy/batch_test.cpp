// Tests of commands run side by side: the limit, hosts in turn, the deadline, the stop.
#include "deploy/batch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "deploy/runner.h"
#include "runs/tails.h"
#include "support/capture.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

struct temp_log {
  std::string path;
  temp_log() {
    std::string name = "/tmp/zul-batch-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path = name;
  }
  ~temp_log() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

command sh(const std::string& script, std::optional<std::string> input = std::nullopt) {
  return {{"sh", "-c", script}, std::move(input)};
}

// A command that writes its start and end, in nanoseconds, to <log>/<tag>.
command timed(const std::string& log, const std::string& tag, const char* seconds) {
  const std::string file = log + "/" + tag;
  return sh("date +%s%N > '" + file + "'; sleep " + seconds + "; date +%s%N >> '" + file + "'");
}

std::pair<long long, long long> interval(const std::string& log, const std::string& tag) {
  std::ifstream in(log + "/" + tag);
  long long start = 0, end = 0;
  in >> start >> end;
  return {start, end};
}

// The most intervals that held one moment together.
int most_together(const std::vector<std::pair<long long, long long>>& spans) {
  int most = 0;
  for (const auto& s : spans) {
    int n = 0;
    for (const auto& t : spans) n += t.first <= s.first && s.first < t.second;
    most = std::max(most, n);
  }
  return most;
}

bool alive(pid_t pid) {
  const std::optional<std::string> stat = zul_test::slurp("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && stat->at(close + 2) != 'Z';
}

// Waits a little for the process to go: a killed process can take a moment.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 100 && alive(pid); ++i) usleep(20000);
  return !alive(pid);
}

TEST(Batch, AtMostTheLimitRunTogetherAndThatManyDo) {
  temp_log log;
  std::vector<command> cmds;
  cmds.reserve(7);
  for (int i = 0; i < 7; ++i) cmds.push_back(timed(log.path, std::to_string(i), "0.4"));
  const batch_result r = run_batch(cmds, {}, {3, 30, 5});
  std::vector<std::pair<long long, long long>> spans;
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(r.ends[i].kind, end_kind::exited) << i;
    spans.push_back(interval(log.path, std::to_string(i)));
  }
  EXPECT_EQ(most_together(spans), 3);
  EXPECT_EQ(r.stop_signal, 0);
}

TEST(Batch, EqualKeysRunInTurnInTheirOrder) {
  temp_log log;
  const std::vector<command> cmds = {timed(log.path, "a1", "0.3"), timed(log.path, "b", "0.3"),
                                     timed(log.path, "a2", "0.3")};
  run_batch(cmds, {"a", "b", "a"}, {4, 30, 5});
  const auto a1 = interval(log.path, "a1"), a2 = interval(log.path, "a2");
  EXPECT_LE(a1.second, a2.first);
  EXPECT_EQ(most_together({a1, interval(log.path, "b")}), 2);
}

TEST(Batch, EndsAreReportedAsTheyHappened) {
  const batch_result r = run_batch(
      {sh("exit 3"), sh("kill -9 $$"), sh("exit 0"), {{"/nonexistent/zul-program"}, std::nullopt}},
      {}, {4, 30, 5});
  ASSERT_EQ(r.ends.size(), 4u);
  EXPECT_EQ(r.ends[0].kind, end_kind::exited);
  EXPECT_EQ(r.ends[0].value, 3);
  EXPECT_EQ(r.ends[1].kind, end_kind::signalled);
  EXPECT_EQ(r.ends[1].value, SIGKILL);
  EXPECT_EQ(r.ends[2].kind, end_kind::exited);
  EXPECT_EQ(r.ends[2].value, 0);
  EXPECT_EQ(r.ends[3].kind, end_kind::not_run);
}

// Each end is told while the others run on, in the order the ends came, with the end the
// result gives and the stop so far: what the pool launches by.
TEST(Batch, EachEndIsToldAsItComes) {
  std::vector<size_t> told;
  std::vector<command_end> ends;
  const batch_result r =
      run_batch({sh("sleep 1"),
                 sh("sleep 0.3; exit 3"),
                 {{"/nonexistent/zul-program"}, std::nullopt},
                 sh("exit 0")},
                {"x", "y", "z", "x"}, {4, 30, 5}, [&](size_t k, const command_end& end, int stop) {
                  told.push_back(k);
                  ends.push_back(end);
                  EXPECT_EQ(stop, 0);
                });
  // The program that cannot start, at once; then by their ends; the last waits for its key.
  EXPECT_EQ(told, (std::vector<size_t>{2, 1, 0, 3}));
  ASSERT_EQ(ends.size(), 4u);
  for (size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(ends[i].kind, r.ends[told[i]].kind) << told[i];
    EXPECT_EQ(ends[i].value, r.ends[told[i]].value) << told[i];
  }
  EXPECT_EQ(r.ends[1].value, 3);
}

// A hung command is ended at its deadline with everything it started, also what a shell
// forked and waits for, and what ignores SIGTERM.
TEST(Batch, HungCommandsAreEndedWithAllTheyStarted) {
  temp_log log;
  const std::string pids = log.path + "/pids";
  const std::vector<command> cmds = {
      sh("sleep 60 & echo $! >> '" + pids + "'; wait"),
      sh("trap '' TERM; sh -c \"trap '' TERM; echo \\$\\$ >> '" + pids +
         "'; while :; do sleep 0.1; done\" & wait"),
      sh("exit 0"),
  };
  const batch_result r = run_batch(cmds, {}, {4, 1, 1});
  EXPECT_EQ(r.ends[0].kind, end_kind::ended);
  EXPECT_EQ(r.ends[1].kind, end_kind::ended);
  EXPECT_EQ(r.ends[2].kind, end_kind::exited);
  std::ifstream in(pids);
  std::vector<pid_t> left;
  for (pid_t pid; in >> pid;) left.push_back(pid);
  ASSERT_EQ(left.size(), 2u);
  for (pid_t pid : left) EXPECT_TRUE(gone_soon(pid)) << pid;
}

// A keeper that does not end its command in time (here stopped by it) is killed, and the
// batch ends a bounded time after the deadline.
TEST(Batch, AKeeperThatHangsIsKilledAndNotWaitedFor) {
  temp_log log;
  const std::string pid_file = log.path + "/pid";
  const auto start = std::chrono::steady_clock::now();
  const batch_result r =
      run_batch({sh("echo $$ > '" + pid_file + "'; kill -STOP $PPID; exec sleep 1000")}, {},
                {.parallel = 1, .deadline = 1, .kill_grace = 1, .kill_wait = 1});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.ends[0].kind, end_kind::ended);
  // Deadline, grace, wait and the batch's slack of 2 s, then a second for the killed keeper.
  EXPECT_LT(took, std::chrono::seconds(7));
  // A keeper killed so leaves its command: ours to end.
  std::ifstream in(pid_file);
  pid_t left = 0;
  in >> left;
  ASSERT_GT(left, 0);
  EXPECT_EQ(kill(left, SIGKILL), 0);
}

// Each command's two output streams go to its own file, in the order written, and the
// runner's own streams get nothing of them.
TEST(Batch, OutputGoesToTheGivenFile) {
  std::vector<FILE*> files = {std::tmpfile(), std::tmpfile()};
  ASSERT_TRUE(files[0] && files[1]);
  std::vector<command> cmds = {sh("echo one; echo two >&2; echo three"), sh("echo other >&2")};
  for (size_t i = 0; i < cmds.size(); ++i) cmds[i].output_fd = fileno(files[i]);
  const zul_test::output seen = zul_test::capture([&] { run_batch(cmds, {}, {2, 30, 5}); });
  EXPECT_EQ(seen.out, "");
  EXPECT_EQ(seen.err, "");
  std::vector<std::string> got;
  got.reserve(files.size());
  for (FILE* f : files) got.push_back(zul_test::drained(f));
  EXPECT_EQ(got[0], "one\ntwo\nthree\n");
  EXPECT_EQ(got[1], "other\n");
}

// A command that never reads its input, larger than a pipe holds, cannot hold the runner.
TEST(Batch, UnreadInputIsCoveredByTheDeadline) {
  const std::string big(1 << 20, 'x');
  const batch_result r = run_batch({sh("sleep 60", big)}, {}, {1, 1, 1});
  EXPECT_EQ(r.ends[0].kind, end_kind::ended);
}

// SIGTERM while commands run: nothing new starts, the running one ends by itself, and the
// signal is handed back instead of ending the process.
TEST(Batch, StopLetsTheRunningEndAndStartsNoMore) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    const batch_result r = run_batch({sh("sleep 0.6"), sh("exit 0")}, {}, {1, 30, 5});
    const int out[3] = {r.stop_signal, static_cast<int>(r.ends[0].kind),
                        static_cast<int>(r.ends[1].kind)};
    _exit(write(fds[1], out, sizeof out) == sizeof out ? 0 : 1);
  }
  close(fds[1]);
  usleep(200000);
  ASSERT_EQ(kill(child, SIGTERM), 0);
  int got[3] = {0, 0, 0};
  EXPECT_EQ(read(fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
  close(fds[0]);
  EXPECT_EQ(zul_test::exit_status(zul_test::wait_status(child)), 0);
  EXPECT_EQ(got[0], SIGTERM);
  EXPECT_EQ(got[1], static_cast<int>(end_kind::exited));
  EXPECT_EQ(got[2], static_cast<int>(end_kind::not_run));
}

// Of each command's two streams only the last bytes are kept, however much it writes.
TEST(Batch, KeptOutputIsTheLastBytesOfBothStreams) {
  batch_limits limits{.parallel = 2, .deadline = 30, .kill_grace = 5};
  limits.keep_output = 4096;
  const batch_result r = run_batch(
      {sh("head -c 3000000 /dev/zero; printf 'the end' >&2"), sh("echo one; echo two >&2")}, {},
      limits);
  ASSERT_EQ(r.outputs.size(), 2u);
  EXPECT_EQ(r.outputs[0].size(), 4096u);
  EXPECT_EQ(r.outputs[0], std::string(4096 - 7, '\0') + "the end");
  EXPECT_EQ(r.outputs[1], "one\ntwo\n");
  EXPECT_EQ(r.ends[0].kind, end_kind::exited);
}

// A pipe is open per running command only: with few descriptors left, many commands still
// run, each to its own output, and none is left open after.
TEST(Batch, KeptOutputNeedsDescriptorsOnlyForTheRunningCommands) {
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit few{48, 48};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(2);
    std::vector<command> cmds;
    cmds.reserve(200);
    for (int i = 0; i < 200; ++i) cmds.push_back(sh("echo " + std::to_string(i)));
    batch_limits limits{.parallel = 8, .deadline = 30, .kill_grace = 5};
    limits.keep_output = 4096;
    const batch_result r = run_batch(cmds, {}, limits);
    for (int i = 0; i < 200; ++i) {
      if (r.ends[i].kind != end_kind::exited || r.outputs[i] != std::to_string(i) + "\n") _exit(3);
    }
    _exit(0);
  }
  EXPECT_EQ(zul_test::exit_status(zul_test::wait_status(child)), 0);
}

// With stop_ends_running, ^C, SIGTERM and SIGHUP end the running commands at once; those
// not started stay so, and the signal comes back.
TEST(Batch, StopEndsTheRunningAtOnceWhenAsked) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      batch_limits limits{.parallel = 2, .deadline = 60, .kill_grace = 0};
      limits.stop_ends_running = true;
      const int64_t start = monotonic_ms();
      const batch_result r =
          run_batch({sh("sleep 30"), sh("trap '' TERM; sleep 30"), sh("exit 0")}, {}, limits);
      const int out[5] = {r.stop_signal, static_cast<int>(r.ends[0].kind),
                          static_cast<int>(r.ends[1].kind), static_cast<int>(r.ends[2].kind),
                          static_cast<int>(monotonic_ms() - start)};
      _exit(write(fds[1], out, sizeof out) == sizeof out ? 0 : 1);
    }
    close(fds[1]);
    usleep(300000);
    ASSERT_EQ(kill(child, sig), 0);
    int got[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(read(fds[0], got, sizeof got), static_cast<ssize_t>(sizeof got));
    close(fds[0]);
    EXPECT_EQ(zul_test::exit_status(zul_test::wait_status(child)), 0) << sig;
    EXPECT_EQ(got[0], sig);
    EXPECT_EQ(got[1], static_cast<int>(end_kind::stopped)) << sig;
    EXPECT_EQ(got[2], static_cast<int>(end_kind::stopped)) << sig;
    EXPECT_EQ(got[3], static_cast<int>(end_kind::not_run)) << sig;
    EXPECT_LT(got[4], 1300) << sig;
  }
}

}  // namespace

namespace {

// The service holds SIGHUP as "look now": a batch leaves it pending and stops nothing.
TEST(Batch, SighupTheCallerHoldsStopsNothingAndStaysPending) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &hup, nullptr) != 0) _exit(2);
    if (write(fds[1], "x", 1) != 1) _exit(2);
    const batch_result r = run_batch({sh("sleep 0.5"), sh("exit 3")}, {},
                                     {.parallel = 1, .deadline = 30, .kill_grace = 5});
    sigset_t pending;
    sigpending(&pending);
    const bool ran_on =
        r.stop_signal == 0 && r.ends[1].kind == end_kind::exited && r.ends[1].value == 3;
    _exit(ran_on && sigismember(&pending, SIGHUP) ? 0 : 1);
  }
  close(fds[1]);
  char ready;
  ASSERT_EQ(read(fds[0], &ready, 1), 1);
  close(fds[0]);
  usleep(200000);
  ASSERT_EQ(kill(child, SIGHUP), 0);
  EXPECT_EQ(zul_test::exit_status(zul_test::wait_status(child)), 0);
}

}  // namespace

namespace {

// Stepped beside a wait of the test's own that, as the service's does, collects every child
// with waitpid(-1): the limit holds, the deadline ends a hung command, and each end keeps
// its own status, also that of a keeper killed before it could say anything.
TEST(Batch, SteppedBesideAnotherWaitKeepsEveryEndAndItsLimit) {
  temp_log log;
  std::vector<command> cmds = {timed(log.path, "a", "0.3"), timed(log.path, "b", "0.3"),
                               sh("exit 3"), sh("sleep 100"), sh("kill -9 $PPID")};
  const batch_limits limits{.parallel = 2, .deadline = 1, .kill_grace = 1, .keep_output = 64};
  batch_handle b = begin_batch(cmds, {"a", "b", "c", "d", "e"}, limits);
  const auto began = std::chrono::steady_clock::now();
  bool done = false;
  while (!done && std::chrono::steady_clock::now() - began < std::chrono::seconds(20)) {
    std::vector<int> fds;
    batch_descriptors(*b, fds);
    std::vector<pollfd> wait;
    for (int fd : fds) {
      if (fd >= 0) wait.push_back({fd, POLLIN, 0});
    }
    const int64_t at = batch_next_at(*b);
    const int64_t left = at == INT64_MAX ? 1000 : std::clamp<int64_t>(at - monotonic_ms(), 0, 1000);
    (void)::poll(wait.data(), wait.size(), static_cast<int>(left));
    for (const child_end& end : reap_children())
      EXPECT_TRUE(batch_child_ended(*b, end.pid, end.status));
    done = step_batch(*b);
  }
  ASSERT_TRUE(done);
  const batch_result& r = batch_outcome(*b);
  EXPECT_EQ(most_together({interval(log.path, "a"), interval(log.path, "b")}), 2);
  EXPECT_EQ(r.ends[0].kind, end_kind::exited);
  EXPECT_EQ(r.ends[2].kind, end_kind::exited);
  EXPECT_EQ(r.ends[2].value, 3);
  EXPECT_EQ(r.ends[3].kind, end_kind::ended);
  EXPECT_EQ(r.ends[4].kind, end_kind::signalled);
  EXPECT_EQ(r.ends[4].value, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));
}

// 128 failed pushes that each write far more than a tail keeps: every one's tail is there,
// and all of them stay below a run's 1 MiB.
TEST(Batch, FailedPushesTailsStayWithinARunsBound) {
  const zul_test::sandbox box;
  const std::string folder = box.root + "/run";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<command> cmds;
  for (int i = 0; i < 128; ++i) {
    command c =
        sh("head -c 100000 /dev/zero | tr '\\0' x; yes 'ssh: a reason' | head -n 500; exit 255");
    c.tail_dir = dir.fd;
    c.tail_name = push_tail_name(i);
    c.tail_max = PUSH_TAIL_MAX;
    c.tail_on_failure = true;
    cmds.push_back(std::move(c));
  }
  batch_result r;
  (void)zul_test::capture([&] { r = run_batch(cmds, {}, {64, 30, 5}); });
  size_t total = 0;
  for (int i = 0; i < 128; ++i) {
    EXPECT_EQ(r.ends[static_cast<size_t>(i)].kind, end_kind::exited) << i;
    const std::optional<std::string> tail = zul_test::slurp(folder + "/" + push_tail_name(i));
    ASSERT_TRUE(tail) << i;
    EXPECT_LE(tail->size(), PUSH_TAIL_MAX) << i;
    EXPECT_TRUE(tail->ends_with("ssh: a reason\n")) << i;
    total += tail->size();
  }
  EXPECT_LE(total, size_t{1} << 20);
  EXPECT_TRUE(fs::exists(folder + "/push-127.log"));
}

}  // namespace
