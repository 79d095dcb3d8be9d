// Starts external programs with posix_spawnp, feeds their input, waits for them or not.
#include "runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "deploy/proc_tree.h"
#include "fd.h"
#include "report.h"

extern char** environ;

namespace {

// Whether fd 1 was found to be a broken pipe: a fact of the process, as fd 1 is.
bool output_discarded = false;

// One signal's disposition changed for the life of the value, the old one put back after.
struct signal_disposition {
  int sig;
  struct sigaction old {};
  bool changed = false;

  signal_disposition(int s, void (*handler)(int)) : sig(s) {
    struct sigaction act {};
    act.sa_handler = handler;
    sigemptyset(&act.sa_mask);
    changed = sigaction(sig, &act, &old) == 0;
  }
  signal_disposition(const signal_disposition&) = delete;
  signal_disposition& operator=(const signal_disposition&) = delete;
  ~signal_disposition() {
    if (changed) sigaction(sig, &old, nullptr);
  }
};

// An initialised spawn attribute object, destroyed with its owner.
struct spawn_attrs {
  posix_spawnattr_t attr;
  int err;

  spawn_attrs() : err(posix_spawnattr_init(&attr)) {}
  spawn_attrs(const spawn_attrs&) = delete;
  spawn_attrs& operator=(const spawn_attrs&) = delete;
  ~spawn_attrs() {
    if (err == 0) posix_spawnattr_destroy(&attr);
  }
};

// An initialised list of spawn file actions, destroyed with its owner.
struct spawn_actions {
  posix_spawn_file_actions_t actions;
  int err;

  spawn_actions() : err(posix_spawn_file_actions_init(&actions)) {}
  spawn_actions(const spawn_actions&) = delete;
  spawn_actions& operator=(const spawn_actions&) = delete;
  ~spawn_actions() {
    if (err == 0) posix_spawn_file_actions_destroy(&actions);
  }
};

// An ignored SIGINT, SIGQUIT or SIGPIPE of ours would otherwise pass into runuser, ssh and
// ansible, and so would any signal we block.
int set_child_signals(posix_spawnattr_t* attr) {
  sigset_t defaults;
  sigset_t empty;
  if (sigemptyset(&defaults) != 0 || sigaddset(&defaults, SIGINT) != 0 ||
      sigaddset(&defaults, SIGQUIT) != 0 || sigaddset(&defaults, SIGPIPE) != 0 ||
      sigemptyset(&empty) != 0) {
    return errno;
  }
  int err = posix_spawnattr_setsigdefault(attr, &defaults);
  if (err == 0) err = posix_spawnattr_setsigmask(attr, &empty);
  if (err == 0)
    err = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  return err;
}

std::vector<char*> make_argv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return args;
}

// Gives 0 or the error number; stdin_fd < 0 leaves the child our own standard input, and
// output_fd < 0 our own standard output and error.
int spawn_child(const std::vector<std::string>& argv, int stdin_fd, int output_fd, pid_t* pid) {
  if (argv.empty()) return EINVAL;
  spawn_attrs attrs;
  if (attrs.err != 0) return attrs.err;
  int err = set_child_signals(&attrs.attr);
  if (err != 0) return err;
  spawn_actions actions;
  if (actions.err != 0) return actions.err;
  if (stdin_fd >= 0) {
    err = posix_spawn_file_actions_adddup2(&actions.actions, stdin_fd, STDIN_FILENO);
    if (err != 0) return err;
  }
  if (output_discarded) {
    err =
        posix_spawn_file_actions_addopen(&actions.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (err != 0) return err;
  }
  if (output_fd >= 0) {
    err = posix_spawn_file_actions_adddup2(&actions.actions, output_fd, STDOUT_FILENO);
    if (err == 0)
      err = posix_spawn_file_actions_adddup2(&actions.actions, output_fd, STDERR_FILENO);
    if (err != 0) return err;
  }
  std::vector<char*> args = make_argv(argv);
  // Our buffered output (the start message) must come before the child's.
  std::fflush(stdout);
  return posix_spawnp(pid, args[0], &actions.actions, &attrs.attr, args.data(), environ);
}

void report_cannot_run(const command& cmd, int err) {
  std::string text = "cannot run ";
  if (!cmd.argv.empty()) text += cmd.argv[0];
  text += ": ";
  text += std::strerror(err);
  report(text);
}

// Starts the program, its standard input read from a new pipe whose write end goes to
// *writer when feed is set; false, reported, when it cannot be started.
bool start_child(const command& cmd, bool feed, pid_t* pid, unique_fd* writer) {
  unique_fd reader;
  if (feed) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      report_cannot_run(cmd, errno);
      return false;
    }
    reader = unique_fd(fds[0]);
    *writer = unique_fd(fds[1]);
  }
  int err = spawn_child(cmd.argv, reader.fd, cmd.output_fd, pid);
  if (err != 0) {
    writer->reset();
    report_cannot_run(cmd, err);
    return false;
  }
  return true;
}

// A child that exits without reading everything (EPIPE) only ends the feed: SIGPIPE is
// ignored meanwhile so that it cannot end the service.
void feed_input(int fd, std::string_view text) {
  signal_disposition no_sigpipe(SIGPIPE, SIG_IGN);
  (void)write_all(fd, text);
}

bool wait_child(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

int exec_prog(const command& cmd) {
  // As a shell running a command does: ^C and ^\ on the terminal are meant for the command.
  signal_disposition no_sigint(SIGINT, SIG_IGN);
  signal_disposition no_sigquit(SIGQUIT, SIG_IGN);
  pid_t pid;
  unique_fd writer;
  if (!start_child(cmd, cmd.input.has_value(), &pid, &writer)) return 1;
  if (cmd.input) {
    feed_input(writer.fd, *cmd.input);
    writer.reset();  // end of input, or the child would wait for more
  }
  return wait_child(pid) ? 0 : 1;
}

int exec_prog_background(const command& cmd, pid_t* started) {
  // Input is not fed: writing it could make the service wait on a child it must not wait for.
  pid_t pid = -1;
  unique_fd writer;
  if (!start_child(cmd, false, &pid, &writer)) pid = -1;
  if (started) *started = pid;
  return 1;
}

std::vector<child_end> reap_children() {
  std::vector<child_end> ended;
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      ended.push_back({pid, status});
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return ended;  // 0: the others still run; ECHILD: none left
  }
}

int64_t monotonic_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

void discard_child_output() {
  output_discarded = true;
}

bool child_output_discarded() {
  return output_discarded;
}

int become_subreaper() {
  return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0 ? 0 : errno;
}

namespace {

// SIGTERM and SIGHUP held for the life of the value and read from a descriptor instead, so
// that a stop can wait for the running commands.
struct held_stop_signals {
  sigset_t old{};
  bool blocked = false;
  unique_fd fd;

  held_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    blocked = sigprocmask(SIG_BLOCK, &set, &old) == 0;
    if (blocked) fd = unique_fd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  held_stop_signals(const held_stop_signals&) = delete;
  held_stop_signals& operator=(const held_stop_signals&) = delete;
  ~held_stop_signals() {
    fd.reset();
    if (blocked) sigprocmask(SIG_SETMASK, &old, nullptr);
  }

  /// The stop signal that came, or 0.
  int take() {
    signalfd_siginfo info{};
    int got = 0;
    while (fd.valid() && ::read(fd.fd, &info, sizeof info) == sizeof info) got = info.ssi_signo;
    return got;
  }
};

struct running_command {
  size_t index = 0;
  pid_t pid = -1;
  unique_fd pidfd;
  unique_fd feed;         // non-blocking write end of its input, until all is written
  std::string_view left;  // input not yet written
  int64_t started = 0;    // monotonic ms
  int64_t termed = -1;    // when SIGTERM went to its processes, or -1
  std::vector<process_id> group;
  bool done = false;
};

// Spawns with a non-blocking input pipe and a pidfd; false (reported) when it cannot run.
bool start_batch_command(const command& cmd, size_t index, running_command& r) {
  r.index = index;
  if (!start_child(cmd, cmd.input.has_value(), &r.pid, &r.feed)) return false;
  r.started = monotonic_ms();
  // Through syscall: this C library's header declares the wrapper without C linkage.
  r.pidfd = unique_fd(static_cast<int>(syscall(SYS_pidfd_open, r.pid, 0)));
  if (r.feed.valid()) {
    const int flags = fcntl(r.feed.fd, F_GETFL);
    if (flags < 0 || fcntl(r.feed.fd, F_SETFL, flags | O_NONBLOCK) != 0) r.feed.reset();
    r.left = *cmd.input;
    if (r.left.empty()) r.feed.reset();
  }
  return true;
}

// Writes what the pipe takes now; the feed ends when all is written or the reader is gone.
void feed_more(running_command& r) {
  while (!r.left.empty()) {
    const ssize_t n = ::write(r.feed.fd, r.left.data(), r.left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) break;
    r.left.remove_prefix(static_cast<size_t>(n));
  }
  r.feed.reset();
}

command_end end_of(const running_command& r, int status) {
  if (r.termed >= 0) return {end_kind::ended, 0};
  if (WIFSIGNALED(status)) return {end_kind::signalled, WTERMSIG(status)};
  return {end_kind::exited, WEXITSTATUS(status)};
}

// Collects the command if it has ended; whatever it left of its processes goes with it.
bool try_collect(running_command& r, command_end& end) {
  int status = 0;
  pid_t got;
  while ((got = waitpid(r.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return false;
  end = got == r.pid ? end_of(r, status) : command_end{end_kind::not_run, 0};
  if (r.termed >= 0) {
    signal_processes(r.group, SIGKILL);
    reap_orphans(r.group);
  }
  r.done = true;
  return true;
}

// At the deadline every process of the command gets SIGTERM, and SIGKILL after the grace.
void enforce_deadline(running_command& r, const batch_limits& limits, int64_t now) {
  if (r.termed < 0 && now - r.started >= int64_t{limits.deadline} * 1000) {
    collect_processes(r.pid, r.group);
    signal_processes(r.group, SIGTERM);
    r.termed = now;
  } else if (r.termed >= 0 && now - r.termed >= int64_t{limits.kill_grace} * 1000) {
    collect_processes(r.pid, r.group);
    signal_processes(r.group, SIGKILL);
  }
}

// Milliseconds until the next deadline or kill among the running commands.
int next_timeout(const std::vector<running_command>& running, const batch_limits& limits,
                 int64_t now) {
  int64_t soonest = INT64_MAX;
  for (const running_command& r : running) {
    const int64_t at = r.termed < 0 ? r.started + int64_t{limits.deadline} * 1000
                                    : r.termed + int64_t{limits.kill_grace} * 1000;
    soonest = std::min(soonest, at);
  }
  if (soonest == INT64_MAX) return -1;
  // A killed process can take a moment to die: look again soon rather than spin.
  return static_cast<int>(std::clamp<int64_t>(soonest - now, 10, 60000));
}

struct batch_state {
  const std::vector<command>& cmds;
  const std::vector<std::string>& keys;
  const batch_limits& limits;
  std::vector<bool> started;
  std::vector<bool> finished;
  std::vector<running_command> running;
  batch_result result;
};

bool key_busy(const batch_state& b, size_t index) {
  if (index >= b.keys.size()) return false;
  for (size_t i = 0; i < index; ++i) {
    if (!b.finished[i] && i < b.keys.size() && b.keys[i] == b.keys[index]) return true;
  }
  return false;
}

void start_ready(batch_state& b) {
  for (size_t i = 0; i < b.cmds.size(); ++i) {
    if (static_cast<int>(b.running.size()) >= std::max(1, b.limits.parallel)) return;
    if (b.started[i] || key_busy(b, i)) continue;
    b.started[i] = true;
    running_command r;
    if (start_batch_command(b.cmds[i], i, r)) {
      b.running.push_back(std::move(r));
    } else {
      b.finished[i] = true;  // ends stays not_run
    }
  }
}

void wait_for_events(batch_state& b, held_stop_signals& stop) {
  std::vector<pollfd> fds;
  fds.push_back({stop.fd.fd, POLLIN, 0});
  for (const running_command& r : b.running) {
    fds.push_back({r.pidfd.fd, POLLIN, 0});
    fds.push_back({r.feed.fd, POLLOUT, 0});  // a negative fd is left out by poll
  }
  int timeout = next_timeout(b.running, b.limits, monotonic_ms());
  // Without a pidfd (an old kernel) an end is only seen by looking again.
  const bool blind = std::any_of(b.running.begin(), b.running.end(),
                                 [](const running_command& r) { return !r.pidfd.valid(); });
  if (blind && (timeout < 0 || timeout > 20)) timeout = 20;
  if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
    // Nothing better to do than to look at every command again after a short pause.
    ::poll(nullptr, 0, 10);
  }
  if (int sig = stop.take()) b.result.stop_signal = sig;
  for (size_t k = 0; k < b.running.size(); ++k) {
    running_command& r = b.running[k];
    if (r.feed.valid() && (fds[2 + 2 * k].revents & (POLLOUT | POLLERR | POLLHUP))) feed_more(r);
  }
}

void handle_running(batch_state& b) {
  const int64_t now = monotonic_ms();
  for (running_command& r : b.running) {
    command_end end;
    if (try_collect(r, end)) {
      b.result.ends[r.index] = end;
      b.finished[r.index] = true;
    } else {
      enforce_deadline(r, b.limits, now);
    }
  }
  std::erase_if(b.running, [](const running_command& r) { return r.done; });
}

}  // namespace

batch_result run_batch(const std::vector<command>& cmds, const std::vector<std::string>& keys,
                       const batch_limits& limits) {
  signal_disposition no_sigint(SIGINT, SIG_IGN);
  signal_disposition no_sigquit(SIGQUIT, SIG_IGN);
  signal_disposition no_sigpipe(SIGPIPE, SIG_IGN);
  held_stop_signals stop;
  batch_state b{cmds, keys, limits, std::vector<bool>(cmds.size()), std::vector<bool>(cmds.size()),
                {},   {}};
  b.result.ends.resize(cmds.size());
  for (;;) {
    if (b.result.stop_signal == 0) start_ready(b);
    if (b.running.empty()) break;
    wait_for_events(b, stop);
    handle_running(b);
  }
  return b.result;
}
