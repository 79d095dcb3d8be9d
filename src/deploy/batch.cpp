// Runs a batch of commands side by side: deadlines, input feeds and held stop signals.
#include "deploy/batch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/poll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "deploy/proc_tree.h"
#include "deploy/runner.h"
#include "fd.h"

namespace {

// SIGTERM and SIGHUP held for the life of the value and read from a descriptor instead, so
// that a stop can wait for the running commands. A SIGHUP the caller holds already is the
// caller's to read: for the service it asks for a scan, and stops nothing.
struct held_stop_signals {
  sigset_t old{};
  bool blocked = false;
  unique_fd fd;

  held_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    if (sigprocmask(SIG_BLOCK, nullptr, &old) == 0 && !sigismember(&old, SIGHUP))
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

// Spawns with a non-blocking input pipe and a pidfd; gives 0 or the errno.
int start_batch_command(const command& cmd, size_t index, running_command& r) {
  r.index = index;
  if (int err = spawn_command(cmd, &r.pid, cmd.input ? &r.feed : nullptr)) return err;
  r.started = monotonic_ms();
  // Through syscall: this C library's header declares the wrapper without C linkage.
  r.pidfd = unique_fd(static_cast<int>(syscall(SYS_pidfd_open, r.pid, 0)));
  if (r.feed.valid()) {
    const int flags = fcntl(r.feed.fd, F_GETFL);
    if (flags < 0 || fcntl(r.feed.fd, F_SETFL, flags | O_NONBLOCK) != 0) r.feed.reset();
    r.left = *cmd.input;
    if (r.left.empty()) r.feed.reset();
  }
  return 0;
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
  command_end end;
  if (r.termed >= 0) {
    end.kind = end_kind::ended;
  } else if (WIFSIGNALED(status)) {
    end.kind = end_kind::signalled;
    end.value = WTERMSIG(status);
  } else {
    end.kind = end_kind::exited;
    end.value = WEXITSTATUS(status);
  }
  return end;
}

// Collects the command if it has ended; whatever it left of its processes goes with it.
bool try_collect(running_command& r, command_end& end) {
  int status = 0;
  pid_t got;
  while ((got = waitpid(r.pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return false;
  end = got == r.pid ? end_of(r, status) : command_end{};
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
    if (int err = start_batch_command(b.cmds[i], i, r)) {
      b.result.ends[i].failure = cannot_run_text(b.cmds[i], err);
      b.finished[i] = true;  // ends stays not_run
    } else {
      b.running.push_back(std::move(r));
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
  batch_state b{.cmds = cmds,
                .keys = keys,
                .limits = limits,
                .started = std::vector<bool>(cmds.size()),
                .finished = std::vector<bool>(cmds.size()),
                .running = {},
                .result = {}};
  b.result.ends.resize(cmds.size());
  for (;;) {
    if (b.result.stop_signal == 0) start_ready(b);
    if (b.running.empty()) break;
    wait_for_events(b, stop);
    handle_running(b);
  }
  return b.result;
}

std::string command_end_text(const command_end& end, int deadline) {
  switch (end.kind) {
    case end_kind::not_run:
      return end.failure.empty() ? "not started" : end.failure;
    case end_kind::exited:
      return "exit status " + std::to_string(end.value);
    case end_kind::signalled:
      return killed_by_text(end.value);
    case end_kind::ended:
      return "no end after " + std::to_string(deadline) + " s, ended";
  }
  return "";
}
