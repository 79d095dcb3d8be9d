// Runs a batch of commands side by side, each under its keeper: deadlines and held stops.
#include "deploy/batch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "deploy/keeper.h"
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

  explicit held_stop_signals(bool interrupt) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    if (interrupt) sigaddset(&set, SIGINT);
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

// Once asked to end, a keeper takes at most its grace and its wait; past that and this much
// more it is killed itself, and a second after that no longer waited for.
constexpr int64_t KEEPER_SLACK_MS = 2000;
constexpr int64_t KILLED_KEEPER_MS = 1000;

// One state per command: it runs, its keeper was asked to end it, the keeper was killed.
enum class phase { running, asked, killed };

struct running_command {
  size_t index = 0;
  keeper k;
  int64_t started = 0;  // monotonic ms
  phase state = phase::running;
  int64_t since = 0;     // when the state began
  bool stopped = false;  // asked to end because of a stop
  bool done = false;
  unique_fd output;  // non-blocking read end of its output, with keep_output
};

// Reads what the command wrote so far, keeping the last keep bytes; at most a few chunks a
// wake, so that a flood from one command does not hold up the others. Closes the pipe at
// its end.
void take_output(running_command& r, size_t keep, std::string& kept) {
  char chunk[16384];
  for (int round = 0; r.output.valid() && round < 64; ++round) {
    const ssize_t n = ::read(r.output.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      r.output.reset();
      return;
    }
    kept.append(chunk, static_cast<size_t>(n));
    // Cut only now and then: the text stays below twice the bound plus a chunk.
    if (kept.size() > 2 * keep) kept.erase(0, kept.size() - keep);
  }
}

// The output's pipe: its write end becomes the command's output, its read end is ours.
int open_output(command& cmd, running_command& r, unique_fd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  r.output = unique_fd(fds[0]);
  write_end = unique_fd(fds[1]);
  if (fcntl(r.output.fd, F_SETFL, O_NONBLOCK) != 0) return errno;
  cmd.output_fd = write_end.fd;
  return 0;
}

command_end end_of(const command& cmd, const running_command& r, const kept_end& kept) {
  command_end end;
  if (kept.start_error != 0) {
    end.failure = cannot_run_text(cmd, kept.start_error);
  } else if (r.stopped) {
    end.kind = end_kind::stopped;
  } else if (kept.at_deadline || (!kept.told && r.state != phase::running)) {
    end.kind = end_kind::ended;
  } else if (WIFSIGNALED(kept.status)) {
    end.kind = end_kind::signalled;
    end.value = WTERMSIG(kept.status);
  } else {
    end.kind = end_kind::exited;
    end.value = WEXITSTATUS(kept.status);
  }
  end.last_line = kept.last_line;
  return end;
}

int64_t next_step_at(const running_command& r, const batch_limits& limits) {
  switch (r.state) {
    case phase::running:
      return r.started + int64_t{limits.deadline} * 1000;
    case phase::asked:
      return r.since + int64_t{limits.kill_grace + limits.kill_wait} * 1000 + KEEPER_SLACK_MS;
    case phase::killed:
      return r.since + KILLED_KEEPER_MS;
  }
  return INT64_MAX;
}

// At the deadline the keeper ends the command's tree; a keeper that does not end in time is
// killed, and then given up on, so that no stop waits on it without a bound.
void enforce_deadline(running_command& r, command_end& end, const batch_limits& limits,
                      int64_t now) {
  if (now < next_step_at(r, limits)) return;
  switch (r.state) {
    case phase::running:
      (void)end_kept_command(r.k);
      r.state = phase::asked;
      break;
    case phase::asked:
      (void)signal_keeper(r.k, SIGKILL);
      r.state = phase::killed;
      break;
    case phase::killed:
      end.kind = end_kind::ended;
      r.done = true;
      break;
  }
  r.since = now;
}

// Milliseconds until the next step among the running commands.
int next_timeout(const std::vector<running_command>& running, const batch_limits& limits,
                 int64_t now) {
  int64_t soonest = INT64_MAX;
  for (const running_command& r : running) soonest = std::min(soonest, next_step_at(r, limits));
  if (soonest == INT64_MAX) return -1;
  return static_cast<int>(std::clamp<int64_t>(soonest - now, 0, 60000));
}

constexpr size_t NONE = SIZE_MAX;

struct batch_state {
  const std::vector<command>& cmds;
  const std::vector<std::string>& keys;
  const batch_limits& limits;
  const std::function<void(size_t, const command_end&, int)>& ended;
  std::vector<bool> started;
  std::vector<bool> finished;
  std::vector<size_t> same_key_before;  // the last earlier command with the same key, or NONE
  size_t first_unstarted = 0;
  std::vector<running_command> running;
  batch_result result;
  std::map<pid_t, int> reaped;  // keepers another wait collected (waitpid(-1)): their status
  bool starts_held = false;     // a stop came: nothing more starts
};

// Commands of one key start in their order, each once the one before has finished: so the
// last earlier one alone tells, and a pool of a thousand costs no scan of all before it.
std::vector<size_t> same_key_before(const std::vector<std::string>& keys, size_t count) {
  std::vector<size_t> before(count, NONE);
  std::map<std::string_view, size_t> last;
  for (size_t i = 0; i < std::min(count, keys.size()); ++i) {
    const auto [it, fresh] = last.try_emplace(keys[i], i);
    if (!fresh) before[i] = std::exchange(it->second, i);
  }
  return before;
}

// A batch's state before any command starts; it refers to what the caller keeps.
batch_state state_of(const std::vector<command>& cmds, const std::vector<std::string>& keys,
                     const batch_limits& limits,
                     const std::function<void(size_t, const command_end&, int)>& ended) {
  batch_state b{.cmds = cmds,
                .keys = keys,
                .limits = limits,
                .ended = ended,
                .started = std::vector<bool>(cmds.size()),
                .finished = std::vector<bool>(cmds.size()),
                .same_key_before = same_key_before(keys, cmds.size()),
                .first_unstarted = 0,
                .running = {},
                .result = {},
                .reaped = {}};
  b.result.ends.resize(cmds.size());
  if (limits.keep_output > 0) b.result.outputs.resize(cmds.size());
  return b;
}

bool key_busy(const batch_state& b, size_t index) {
  const size_t before = b.same_key_before[index];
  return before != NONE && !b.finished[before];
}

void finish(batch_state& b, size_t index) {
  b.finished[index] = true;
  if (b.ended) b.ended(index, b.result.ends[index], b.result.stop_signal);
}

void start_ready(batch_state& b) {
  if (b.starts_held) return;
  while (b.first_unstarted < b.cmds.size() && b.started[b.first_unstarted]) ++b.first_unstarted;
  for (size_t i = b.first_unstarted; i < b.cmds.size(); ++i) {
    if (static_cast<int>(b.running.size()) >= std::max(1, b.limits.parallel)) return;
    if (b.started[i] || key_busy(b, i)) continue;
    b.started[i] = true;
    running_command r;
    r.index = i;
    // What a command of a batch leaves has the same grace: a push's 5 s, none for a probe.
    const keeper_setup setup{.kill_grace = b.limits.kill_grace,
                             .leftover_grace = b.limits.kill_grace,
                             .kill_wait = b.limits.kill_wait,
                             .discard_output = child_output_discarded()};
    command cmd = b.cmds[i];
    unique_fd write_end;  // the keeper has its own copy once started
    int err = b.limits.keep_output > 0 ? open_output(cmd, r, write_end) : 0;
    if (err == 0) err = start_keeper(cmd, setup, r.k);
    if (err != 0) {
      b.result.ends[i].failure = cannot_run_text(b.cmds[i], err);
      finish(b, i);  // ends stays not_run
    } else {
      r.started = monotonic_ms();
      b.running.push_back(std::move(r));
    }
  }
}

void wait_for_events(batch_state& b, held_stop_signals& stop) {
  std::vector<pollfd> fds;
  fds.push_back({stop.fd.fd, POLLIN, 0});
  for (const running_command& r : b.running) {
    fds.push_back({r.k.pidfd.fd, POLLIN, 0});
    fds.push_back({r.output.fd, POLLIN, 0});  // a negative fd is left out by poll
  }
  int timeout = next_timeout(b.running, b.limits, monotonic_ms());
  // Without a pidfd (an old kernel) an end is only seen by looking again.
  const bool blind = std::any_of(b.running.begin(), b.running.end(),
                                 [](const running_command& r) { return !r.k.pidfd.valid(); });
  if (blind && (timeout < 0 || timeout > 20)) timeout = 20;
  if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
    // Nothing better to do than to look at every command again after a short pause.
    ::poll(nullptr, 0, 10);
  }
  if (int sig = stop.take()) b.result.stop_signal = sig;
  for (size_t k = 0; k < b.running.size(); ++k) {
    running_command& r = b.running[k];
    if (r.output.valid() && fds[2 + 2 * k].revents != 0)
      take_output(r, b.limits.keep_output, b.result.outputs[r.index]);
  }
}

// With stop_ends_running, every running command is asked to end at once.
void end_for_stop(batch_state& b) {
  if (b.result.stop_signal == 0 || !b.limits.stop_ends_running) return;
  const int64_t now = monotonic_ms();
  for (running_command& r : b.running) {
    if (r.stopped || r.state != phase::running) continue;
    (void)end_kept_command(r.k);
    r.stopped = true;
    r.state = phase::asked;
    r.since = now;
  }
}

// What is left in the pipe once the keeper has ended; a process that outlived it may still
// hold the write end, so only what is there now is read.
void finish_output(running_command& r, size_t keep, std::string& kept) {
  while (r.output.valid()) {
    const size_t before = kept.size();
    take_output(r, keep, kept);
    if (kept.size() == before) break;
  }
  r.output.reset();
  if (kept.size() > keep) kept.erase(0, kept.size() - keep);
}

// The keeper's end, from the wait that collected it when that was another's.
bool collected(batch_state& b, running_command& r, kept_end& kept) {
  const auto it = b.reaped.find(r.k.pid);
  if (it == b.reaped.end()) return collect_keeper(r.k, false, kept);
  take_collected_keeper(r.k, it->second, kept);
  b.reaped.erase(it);
  return true;
}

void handle_running(batch_state& b) {
  const int64_t now = monotonic_ms();
  for (running_command& r : b.running) {
    command_end& end = b.result.ends[r.index];
    kept_end kept;
    if (collected(b, r, kept)) {
      end = end_of(b.cmds[r.index], r, kept);
      r.done = true;
      if (b.limits.keep_output > 0)
        finish_output(r, b.limits.keep_output, b.result.outputs[r.index]);
    } else {
      enforce_deadline(r, end, b.limits, now);
    }
    if (r.done) finish(b, r.index);
  }
  std::erase_if(b.running, [](const running_command& r) { return r.done; });
}

}  // namespace

// The commands and bounds a stepped batch owns, and the state that refers to them.
struct batch_progress {
  std::vector<command> cmds;
  std::vector<std::string> keys;
  batch_limits limits;
  std::function<void(size_t, const command_end&, int)> ended;
  batch_state b;
  std::map<std::string, size_t, std::less<>> last_of_key;  // for the commands appended later

  batch_progress(std::vector<command> c, std::vector<std::string> k, const batch_limits& l)
      : cmds(std::move(c)), keys(std::move(k)), limits(l), b(state_of(cmds, keys, limits, ended)) {
    for (size_t i = 0; i < std::min(cmds.size(), keys.size()); ++i) last_of_key[keys[i]] = i;
  }
};

void batch_progress_end::operator()(batch_progress* p) const {
  std::default_delete<batch_progress>()(p);
}

batch_handle begin_batch(std::vector<command> cmds, std::vector<std::string> keys,
                         const batch_limits& limits) {
  // The handle's deleter is the one place that knows the type whole.
  batch_handle p(
      std::make_unique<batch_progress>(std::move(cmds), std::move(keys), limits).release());
  start_ready(p->b);
  return p;
}

void batch_descriptors(const batch_progress& p, std::vector<int>& fds) {
  for (const running_command& r : p.b.running) {
    fds.push_back(r.k.pidfd.fd);
    fds.push_back(r.output.fd);
  }
}

int64_t batch_next_at(const batch_progress& p) {
  int64_t soonest = INT64_MAX;
  for (const running_command& r : p.b.running)
    soonest = std::min(soonest, next_step_at(r, p.limits));
  // Without a pidfd (an old kernel) an end is only seen by looking again.
  const bool blind = std::any_of(p.b.running.begin(), p.b.running.end(),
                                 [](const running_command& r) { return !r.k.pidfd.valid(); });
  return blind ? std::min(soonest, monotonic_ms() + 20) : soonest;
}

bool batch_child_ended(batch_progress& p, pid_t pid, int status) {
  for (const running_command& r : p.b.running) {
    if (r.k.pid != pid) continue;
    p.b.reaped[pid] = status;
    return true;
  }
  return false;
}

size_t append_batch(batch_progress& p, std::vector<command> cmds, std::vector<std::string> keys) {
  const size_t first = p.cmds.size();
  for (size_t k = 0; k < cmds.size(); ++k) {
    const std::string key = k < keys.size() ? std::move(keys[k]) : std::string();
    const size_t index = p.cmds.size();
    p.cmds.push_back(std::move(cmds[k]));
    const auto [it, fresh] = p.last_of_key.try_emplace(key, index);
    p.b.same_key_before.push_back(fresh ? NONE : std::exchange(it->second, index));
    p.keys.push_back(key);
  }
  p.b.started.resize(p.cmds.size());
  p.b.finished.resize(p.cmds.size());
  p.b.result.ends.resize(p.cmds.size());
  if (p.limits.keep_output > 0) p.b.result.outputs.resize(p.cmds.size());
  start_ready(p.b);
  return first;
}

void hold_batch_commands(batch_progress& p, size_t first, size_t count) {
  for (size_t i = first; i < std::min(first + count, p.cmds.size()); ++i) {
    if (p.b.started[i]) continue;
    p.b.started[i] = true;
    p.b.result.ends[i].failure = "cancelled";
    finish(p.b, i);
  }
}

void hold_batch_starts(batch_progress& p) {
  p.b.starts_held = true;
}

bool batch_range_quiet(const batch_progress& p, size_t first, size_t count) {
  for (size_t i = first; i < std::min(first + count, p.cmds.size()); ++i) {
    if (p.b.started[i] && !p.b.finished[i]) return false;
    if (!p.b.started[i] && !p.b.starts_held) return false;
  }
  return true;
}

size_t batch_unended(const batch_progress& p) {
  return static_cast<size_t>(std::count(p.b.finished.begin(), p.b.finished.end(), false));
}

bool step_batch(batch_progress& p) {
  for (running_command& r : p.b.running) {
    if (r.output.valid()) take_output(r, p.limits.keep_output, p.b.result.outputs[r.index]);
  }
  handle_running(p.b);
  start_ready(p.b);
  return p.b.running.empty();
}

const batch_result& batch_outcome(const batch_progress& p) {
  return p.b.result;
}

bool batch_ended(const batch_progress& p, size_t index) {
  return index < p.b.finished.size() && p.b.finished[index];
}

batch_result run_batch(const std::vector<command>& cmds, const std::vector<std::string>& keys,
                       const batch_limits& limits,
                       const std::function<void(size_t, const command_end&, int)>& ended) {
  // A ^C is for the commands, unless it stops the batch (held then, as the other stops).
  std::optional<signal_disposition> no_sigint;
  if (!limits.stop_ends_running) no_sigint.emplace(SIGINT, SIG_IGN);
  signal_disposition no_sigquit(SIGQUIT, SIG_IGN);
  held_stop_signals stop(limits.stop_ends_running);
  batch_state b = state_of(cmds, keys, limits, ended);
  for (;;) {
    if (b.result.stop_signal == 0) start_ready(b);
    if (b.running.empty()) break;
    wait_for_events(b, stop);
    end_for_stop(b);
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
    case end_kind::stopped:
      return "ended by a stop";
  }
  return "";
}

std::string command_reason(const command_end& end, int deadline) {
  std::string reason = command_end_text(end, deadline);
  if (!end.last_line.empty()) reason += ": " + end.last_line;
  return reason;
}
