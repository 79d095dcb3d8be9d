// Tests of the command runner with real tiny commands.
#include "deploy/runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "deploy/batch.h"
#include "fd.h"
#include "support/capture.h"

namespace {

// A temporary folder, removed with its content.
struct temp_dir {
  std::filesystem::path path;
  temp_dir() {
    // mkdtemp writes the final name over the six X's, so it needs a writable buffer of our own.
    std::string name = "/tmp/zul-runner-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path = name;
  }
  ~temp_dir() {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

unique_fd make_temp_file(const std::string& content) {
  char name[] = "/tmp/zul-runner-file-XXXXXX";
  unique_fd file(mkostemp(name, O_CLOEXEC));
  EXPECT_TRUE(file.valid());
  // The file loses its name at once and lives on only through its descriptor, so there is nothing
  // to clean up later.
  unlink(name);
  EXPECT_EQ(write(file.fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // The write left the offset at the end; a child given this descriptor as its input would see end
  // of file at once.
  lseek(file.fd, 0, SEEK_SET);
  return file;
}

// Puts back this process's signal dispositions and mask after a test changed them.
struct signal_guard {
  // The length of this list must match saved and the bounds of both loops. A test that changes
  // another signal has to add it here first.
  static constexpr int sigs[] = {SIGINT, SIGQUIT, SIGPIPE, SIGUSR1};
  struct sigaction saved[4];
  sigset_t mask;
  signal_guard() {
    for (int i = 0; i < 4; ++i) sigaction(sigs[i], nullptr, &saved[i]);
    sigprocmask(SIG_SETMASK, nullptr, &mask);
  }
  ~signal_guard() {
    for (int i = 0; i < 4; ++i) sigaction(sigs[i], &saved[i], nullptr);
    // The mask goes back last: a signal that was blocked and is still pending arrives as soon as
    // it is unblocked, and must then meet the restored disposition.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
  }
};

// The ASSERT leaves only this function, not the test that called it. The flags stay zero, so a
// system call cut short by the handler is not restarted through SA_RESTART.
void set_handler(int sig, void (*handler)(int)) {
  struct sigaction act {};
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(sigaction(sig, &act, nullptr), 0);
}

// Runs one command through run_batch, which feeds its input; gives how it ended.
command_end run_fed(const command& cmd) {
  const batch_result r = run_batch({cmd}, {}, {.parallel = 1, .deadline = 60, .kill_grace = 1});
  // A batch that gives no end at all becomes a default command_end, so the callers' checks fail
  // instead of reading past an empty list.
  return r.ends.empty() ? command_end{} : r.ends[0];
}

// Takes a signal number and returns a pointer to its handler. With a null new action, sigaction
// only reports the current one.
void (*current_handler(int sig))(int) {
  struct sigaction act {};
  sigaction(sig, nullptr, &act);
  return act.sa_handler;
}

TEST(Runner, GivesZeroWhateverTheExitStatus) {
  const std::vector<std::string> cases[] = {
      {"sh", "-c", "exit 3"},
      {"sh", "-c", "kill -TERM $$"},
      {"false"},
  };
  for (const auto& argv : cases) EXPECT_EQ(exec_prog({argv, std::nullopt}), 0) << argv.back();
}

// The runner prints nothing: the caller words the failure in its own messages.
TEST(Runner, SaysWhyAProgramCannotStart) {
  temp_dir dir;
  std::string plain = (dir.path / "not-executable").string();
  // Mode 0644 has no execute bit for anyone, so the start is refused even when the tests run as
  // root.
  close(open(plain.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  struct {
    std::string program;
    // The 100000-byte input is more than a pipe's 64 KiB, so a runner that wrote it all before
    // noticing the failed start would block.
    std::optional<std::string> input;
    const char* reason;
  } cases[] = {
      {"zul-no-such-program", std::nullopt, "No such file or directory"},
      {"zul-no-such-program", std::string(100000, 'x'), "No such file or directory"},
      {plain, std::nullopt, "Permission denied"},
  };
  for (const auto& c : cases) {
    command cmd{{c.program, "arg"}, c.input};
    const std::string expected = "cannot run " + c.program + ": " + c.reason;
    std::string failure;
    EXPECT_EQ(zul_test::capture([&] { EXPECT_EQ(exec_prog(cmd, &failure), 1); }).err, "");
    EXPECT_EQ(failure, expected);
    // Emptied so that the text of the first run cannot satisfy the check on the second.
    failure.clear();
    pid_t started = 0;
    // The background call gives 1 here and also for a successful start, as in
    // BackgroundChildrenRunOnAndAreReapedLater. Only the pid tells them apart: -1 here, above zero
    // there.
    const auto background = [&] { EXPECT_EQ(exec_prog_background(cmd, &started, &failure), 1); };
    EXPECT_EQ(zul_test::capture(background).err, "");
    EXPECT_EQ(started, -1);
    EXPECT_EQ(failure, expected);
    command_end end;
    EXPECT_EQ(zul_test::capture([&] { end = run_fed(cmd); }).err, "");
    EXPECT_EQ(end.kind, end_kind::not_run);
    EXPECT_EQ(end.failure, expected);
  }
}

// Descriptor -> target, from the lines "... 3 -> /proc/42/fd" of `ls -l`.
std::map<int, std::string> parse_fd_listing(const std::string& listing) {
  std::map<int, std::string> fds;
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(start, end - start);
    start = end + 1;
    size_t arrow = line.find(" -> ");
    // Lines without an arrow, such as the total that ls prints first, describe no descriptor.
    if (arrow == std::string::npos) continue;
    // Searching back from the character before the arrow finds the space in front of the number.
    // If there is none, npos + 1 wraps to 0 and the name starts the line. atoi then stops at the
    // space after the digits.
    size_t name = line.rfind(' ', arrow - 1) + 1;
    fds[std::atoi(line.c_str() + name)] = line.substr(arrow + 4);
  }
  return fds;
}

// Not even one we left inheritable on purpose: its keeper closes all but its own.
TEST(Runner, ChildHoldsNoDescriptorOfOurs) {
  // Opened without O_CLOEXEC, so it would survive an exec if nobody closed it.
  const unique_fd inheritable(open("/dev/null", O_RDONLY));
  std::string listing =
      zul_test::capture([] {
        // The input is there to make descriptor 0 a pipe, which is checked below; ls never reads
        // it.
        EXPECT_EQ(run_fed({{"ls", "-l", "/proc/self/fd/"}, std::string("unread")}).kind,
                  end_kind::exited);
      }).out;
  std::map<int, std::string> fds = parse_fd_listing(listing);
  ASSERT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << listing;
  EXPECT_EQ(fds[0].rfind("pipe:[", 0), 0u) << listing;
  int own = 0;
  for (const auto& [fd, target] : fds) {
    if (fd <= 2) continue;
    // ls has to open the folder to list it, so one descriptor pointing at a path like /proc/42/fd
    // is its own. The size test keeps the subtraction in the comparison from wrapping.
    bool listing_dir = target.rfind("/proc/", 0) == 0 && target.size() > 3 &&
                       target.compare(target.size() - 3, 3, "/fd") == 0;
    EXPECT_TRUE(listing_dir) << "descriptor " << fd << " -> " << target;
    own += listing_dir;
  }
  EXPECT_EQ(own, 1) << listing;  // the folder ls itself opened
}

TEST(Runner, InputReachesTheChildByteExact) {
  std::string every_byte;
  for (int round = 0; round < 400; ++round) {  // beyond a pipe's 64 KiB
    // 400 rounds of 256 bytes make 102400, so the input cannot be written in one go before cat
    // starts to read.
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  }
  struct {
    const char* name;
    std::optional<std::string> input;
    // Where the child gets an input of its own, this holds text that would show up in the output
    // if the child read ours instead.
    std::string our_stdin;
    std::string expected;
  } cases[] = {
      {"every byte", every_byte, "not this", every_byte},
      {"empty input still ends", std::string(), "not this", ""},
      {"no input: ours is inherited", std::nullopt, "our own stdin\n", "our own stdin\n"},
  };
  for (const auto& c : cases) {
    unique_fd stdin_file = make_temp_file(c.our_stdin);
    // Into a file of its own: relayed to our output, its bytes would arrive escaped.
    const unique_fd out_file = make_temp_file("");
    {
      const zul_test::redirect in(STDIN_FILENO, stdin_file.fd);
      EXPECT_EQ(run_fed({{"cat"}, c.input, out_file.fd}).value, 0);
    }
    std::string out;
    EXPECT_EQ(read_whole(out_file.fd, out), 0);
    // Compared with EXPECT_TRUE so that a failure prints the size and not 100 KB of raw bytes.
    EXPECT_TRUE(out == c.expected) << c.name << ": " << out.size() << " bytes";
  }
}

TEST(Runner, ChildThatStopsReadingOnlyEndsTheFeed) {
  signal_guard guard;
  set_handler(SIGPIPE, SIG_DFL);  // a SIGPIPE reaching us would end the test binary
  // One MiB is sixteen times what a pipe usually holds, so the feed is still writing when the
  // child ends and has to meet the broken pipe.
  const std::string big(1 << 20, 'x');
  const std::vector<std::string> cases[] = {{"true"}, {"head", "-c", "1"}};
  for (const auto& argv : cases) {
    zul_test::capture([&] { EXPECT_EQ(run_fed({argv, big}).kind, end_kind::exited) << argv[0]; });
    // The runner may change how SIGPIPE is handled while it feeds, but has to leave it as it found
    // it.
    EXPECT_EQ(current_handler(SIGPIPE), SIG_DFL);
  }
}

TEST(Runner, OurBufferedOutputComesFirst) {
  std::string out = zul_test::capture([] {
                      // Without a newline or a flush this text stays in stdio's buffer. Unless
                      // exec_prog flushes before the child starts, the child's line would come
                      // first.
                      std::fputs("start ", stdout);
                      exec_prog({{"echo", "child"}, std::nullopt});
                    }).out;
  EXPECT_EQ(out, "start child\n");
}

uint64_t status_mask(const std::string& status, const std::string& field) {
  size_t at = status.find(field + ":\t");
  if (at == std::string::npos) {
    ADD_FAILURE() << field << " missing in " << status;
    // All bits set makes the callers' comparisons with zero fail too, so a missing field cannot
    // pass as an empty mask.
    return ~0ull;
  }
  // The 2 skips the colon and the tab; the mask after them is hexadecimal.
  return std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 16);
}

uint64_t signal_bit(int sig) {
  // Signal n is bit n - 1: SIGINT, 2, gives 0x2 and SIGPIPE, 13, gives 0x1000.
  return 1ull << (sig - 1);
}

TEST(RunnerSignals, ChildStartsWithDefaultDispositionsAndEmptyMask) {
  signal_guard guard;
  // An ignored signal and a blocked mask both survive an exec, whereas a handler falls back to the
  // default, so these have to be undone for the child explicitly.
  set_handler(SIGINT, SIG_IGN);
  set_handler(SIGPIPE, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGPIPE);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, nullptr), 0);
  std::string status = zul_test::capture([] {
                         EXPECT_EQ(exec_prog({{"cat", "/proc/self/status"}, std::nullopt}), 0);
                       }).out;
  EXPECT_EQ(status_mask(status, "SigBlk"), 0u);
  // Only these three are looked at, since the test binary may itself have been started with others
  // ignored. SIGQUIT counts although it is not set above, because the runner ignores it while it
  // waits.
  EXPECT_EQ(status_mask(status, "SigIgn") &
                (signal_bit(SIGINT) | signal_bit(SIGQUIT) | signal_bit(SIGPIPE)),
            0u);
}

volatile sig_atomic_t interrupted = 0;
void note_interrupt(int) {
  interrupted = 1;
}
// Ends the child that signalled us, so that the wait it interrupted must be retried.
void end_sender(int, siginfo_t* info, void*) {
  kill(info->si_pid, SIGKILL);
}

TEST(RunnerSignals, WaitIgnoresInterruptAndQuitAndOutlastsOtherSignals) {
  signal_guard guard;
  set_handler(SIGINT, note_interrupt);
  set_handler(SIGQUIT, note_interrupt);
  struct sigaction act {};
  act.sa_sigaction = end_sender;
  act.sa_flags = SA_SIGINFO;  // no SA_RESTART: the wait sees EINTR
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &act, nullptr), 0);
  interrupted = 0;
  EXPECT_EQ(
      exec_prog({{"sh", "-c", "kill -INT $PPID; kill -QUIT $PPID; kill -USR1 $PPID; exec sleep 60"},
                 std::nullopt}),
      0);
  // Still 0 after the wait, so the two signals were dropped: had they only been blocked, the
  // handler would have run once they were let through.
  EXPECT_EQ(interrupted, 0);
  EXPECT_EQ(current_handler(SIGINT), note_interrupt);
  EXPECT_EQ(current_handler(SIGQUIT), note_interrupt);
}

TEST(Runner, BackgroundChildrenRunOnAndAreReapedLater) {
  temp_dir dir;
  struct launch {
    std::string fifo;
    unique_fd writer;
    pid_t pid = -1;  // its keeper's, whose end is the command's
  } launches[2];
  for (int i = 0; i < 2; ++i) {
    launch& l = launches[i];
    l.fifo = (dir.path / ("fifo" + std::to_string(i))).string();
    ASSERT_EQ(mkfifo(l.fifo.c_str(), 0600), 0);
    // The command waits for the end of the FIFO we hold, then exits with 3.
    command cmd{{"sh", "-c", "cat \"$0\" > /dev/null; exit 3", l.fifo}, std::nullopt};
    // Opening a FIFO to read waits for a writer, so the command stays in its cat until we open the
    // other end.
    EXPECT_EQ(exec_prog_background(cmd, &l.pid), 1);
    ASSERT_GT(l.pid, 0);
  }
  for (launch& l : launches) {
    // This open waits in turn for a reader, so its return shows that the command is running. Both
    // commands were started before either writer existed, so neither can hold one open.
    l.writer = unique_fd(open(l.fifo.c_str(), O_WRONLY | O_CLOEXEC));  // meets the child's cat
    ASSERT_TRUE(l.writer.valid());
    int status;
    EXPECT_EQ(waitpid(l.pid, &status, WNOHANG), 0) << "still running";
  }
  for (launch& l : launches) {
    l.writer.reset();
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the child to be collected, which is what reap_children
    // has to do next. Only an interrupted wait is tried again.
    while (waitid(P_PID, static_cast<id_t>(l.pid), &info, WEXITED | WNOWAIT) != 0)
      ASSERT_EQ(errno, EINTR);
  }
  const std::vector<child_end> reaped = reap_children();
  for (const launch& l : launches) {
    // Looked up by pid, since the children need not be reaped in the order they were launched.
    const auto it = std::find_if(reaped.begin(), reaped.end(),
                                 [&](const child_end& e) { return e.pid == l.pid; });
    ASSERT_NE(it, reaped.end());
    EXPECT_TRUE(WIFEXITED(it->status) && WEXITSTATUS(it->status) == 3);
    int status;
    // ECHILD proves that reap_children really collected the child and left no zombie.
    EXPECT_EQ(waitpid(l.pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

}  // namespace
