// The keeper of one command: subreaper of its tree, relay of its output, end of what it leaves.
#include "deploy/keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"
#include "runs/identity.h"
#include "runs/recap.h"
#include "runs/record.h"
#include "runs/run.h"
#include "runs/tails.h"
#include "text.h"

extern char** environ;

namespace {

// --- What the service and a keeper say to each other, each a datagram of its own.

enum class said : int32_t { started = 1, ended = 2 };

struct message {
  said what;
  int32_t value;  // started: 0 or the errno; ended: the command's wait status
  int32_t at_deadline;
  int32_t left;
  int32_t at_limit;
  int64_t ran_ms;  // ended: the main process's running time
};

constexpr char END_REQUEST = 'E';

// Descriptor slots in the keeper, above its standard three.
constexpr int CHANNEL_FD = 3;
constexpr int OUTPUT_FD = 4;    // the command's output file, when it has one
constexpr int RUN_DIR_FD = 5;   // a run's folder, when the keeper records the run's end
constexpr int RUN_LOCK_FD = 6;  // and its lock, which says while the keeper lives
constexpr int TAIL_DIR_FD = RUN_LOCK_FD + 1;  // the folder of its output tail, when kept
constexpr int JOURNAL_FD = TAIL_DIR_FD + 1;   // the command's journal stream, under journald

int64_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// The ended message carries the command's last line after its fixed part.
constexpr size_t MESSAGE_MAX = sizeof(message) + LAST_LINE_MAX;

void send_message(int fd, const message& m, std::string_view text = {}) {
  std::string packet(reinterpret_cast<const char*>(&m), sizeof m);
  packet.append(text.substr(0, LAST_LINE_MAX));
  while (send(fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
         errno == EINTR) {
  }
}

// --- Spawning the command.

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

// The keeper ignores SIGINT, SIGQUIT, SIGPIPE and SIGTTOU and holds others: none of that may
// pass on.
int set_child_signals(posix_spawnattr_t* attr) {
  sigset_t defaults;
  sigset_t empty;
  if (sigemptyset(&defaults) != 0 || sigaddset(&defaults, SIGINT) != 0 ||
      sigaddset(&defaults, SIGQUIT) != 0 || sigaddset(&defaults, SIGPIPE) != 0 ||
      sigaddset(&defaults, SIGTTOU) != 0 || sigemptyset(&empty) != 0) {
    return errno;
  }
  int err = posix_spawnattr_setsigdefault(attr, &defaults);
  if (err == 0) err = posix_spawnattr_setsigmask(attr, &empty);
  if (err == 0)
    err = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  return err;
}

// in < 0 leaves the command our standard input; gives 0 or the errno.
int spawn_kept(const command& cmd, int in, int out, int err_fd, pid_t* pid) {
  spawn_attrs attrs;
  if (attrs.err != 0) return attrs.err;
  if (int err = set_child_signals(&attrs.attr)) return err;
  spawn_actions actions;
  if (actions.err != 0) return actions.err;
  int err = 0;
  if (in >= 0) err = posix_spawn_file_actions_adddup2(&actions.actions, in, STDIN_FILENO);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions.actions, out, STDOUT_FILENO);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions.actions, err_fd, STDERR_FILENO);
  if (err != 0) return err;
  std::vector<char*> args;
  for (const std::string& arg : cmd.argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return posix_spawnp(pid, args[0], &actions.actions, &attrs.attr, args.data(), environ);
}

// --- The keeper's own set-up.

// Moves what the keeper needs to fixed slots and closes every other descriptor: the folder
// lock, a signalfd, a watch or another keeper's channel must not live as long as this one.
void keep_only(int channel, int output_fd, int run_dir, int run_lock, int tail_dir) {
  // Each is moved out of the way before any slot is filled: one may sit in another's slot.
  const int c = fcntl(channel, F_DUPFD_CLOEXEC, 10);
  const int wanted[] = {output_fd, run_dir, run_lock, tail_dir};
  int moved[4];
  for (int i = 0; i < 4; ++i)
    moved[i] = wanted[i] >= 0 ? fcntl(wanted[i], F_DUPFD_CLOEXEC, 10) : -1;
  (void)dup3(c, CHANNEL_FD, O_CLOEXEC);
  // A slot not wanted is closed: whatever the service had there must not live on.
  for (int i = 0; i < 4; ++i) {
    if (moved[i] >= 0) {
      (void)dup3(moved[i], OUTPUT_FD + i, O_CLOEXEC);
    } else {
      (void)close(OUTPUT_FD + i);
    }
  }
  (void)close(JOURNAL_FD);
  const unsigned first = JOURNAL_FD + 1;
  if (close_range(first, ~0U, 0) != 0) {
    rlimit lim{};
    const rlim_t top = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
    for (rlim_t fd = first; fd < top; ++fd) (void)close(static_cast<int>(fd));
  }
}

// Nothing of the service's signal state stays (held stops, ignored ^C); then the keeper's
// own: ends and stop signals come through the returned signalfd.
unique_fd reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)sigaction(sig, &dfl, nullptr);
  }
  // ^C and ^\ on a terminal are for the command; the keeper ends what it leaves.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGQUIT, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  // A terminal with tostop must not stop the keeper, and so its deadlines, for a line.
  std::signal(SIGTTOU, SIG_IGN);
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGCHLD);
  sigaddset(&held, SIGTERM);
  sigaddset(&held, SIGHUP);
  sigprocmask(SIG_SETMASK, &held, nullptr);
  return unique_fd(signalfd(-1, &held, SFD_CLOEXEC | SFD_NONBLOCK));
}

// --- The relay: our two streams, written without ever waiting.

using sink = relay_sink;

void open_sink(sink& s, int fd) {
  s.fd = fd;
  s.journal = is_journal_stream(fd, std::getenv("JOURNAL_STREAM"));
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    s.socket = true;
    return;
  }
  // A file's writes never wait, and the service's offset in it must stay shared.
  if (S_ISREG(st.st_mode)) return;
  // O_NONBLOCK on the shared description would make the service's own writes fail.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  s.own = unique_fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (s.own.valid()) {
    s.fd = s.own.fd;
  } else {
    s.guarded = true;
  }
}

long lines_in(std::string_view text) {
  return static_cast<long>(std::count(text.begin(), text.end(), '\n'));
}

bool writable_now(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT);
}

// Writes what the stream takes now; a stream gone for good drops what it was given.
void flush_sink(sink& s, long& dropped) {
  s.full = false;
  while (!s.queued.empty()) {
    if (s.guarded && !writable_now(s.fd)) {
      s.full = true;
      return;
    }
    // One free page of a pipe takes a write of this size without waiting.
    const size_t size = s.guarded ? std::min<size_t>(s.queued.size(), 4096) : s.queued.size();
    const ssize_t n = s.socket ? send(s.fd, s.queued.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)
                               : ::write(s.fd, s.queued.data(), size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      s.full = true;
      return;
    }
    if (n <= 0) {
      dropped += lines_in(s.queued);
      s.queued.clear();
      return;
    }
    s.queued.erase(0, static_cast<size_t>(n));
  }
}

// A full queue is written out first, unless the stream has just said it has no room: one
// that never waits (a file) so takes every line, one that would wait costs one try per read.
void queue_line(sink& s, std::string_view line, long& dropped) {
  if (s.queued.size() + line.size() > RELAY_QUEUE_MAX && !s.full) flush_sink(s, dropped);
  if (s.queued.size() + line.size() > RELAY_QUEUE_MAX) {
    ++dropped;
    return;
  }
  s.queued += line;
}

std::string prefix(const sink& s, priority level) {
  return s.journal ? "<" + std::to_string(static_cast<int>(level)) + ">" : std::string();
}

// Under journald (our standard error is its stream), a stream of the command's own in
// JOURNAL_FD: its lines under their identifier, at debug, which journald's rate limit counts
// apart from the service's own lines (info and above), so that a flood of output never costs
// one of those. Prefixes are not read: a node cannot choose a priority. The keeper opens it,
// so that journald's peer is a process that lives as long as the stream, in the service's
// cgroup, whatever session the command's login shell opens. False: relayed as before.
bool open_journal_stream(const std::string& id, const sink& err) {
  if (id.empty() || !err.journal) return false;
  const int fd = sd_journal_stream_fd(id.c_str(), static_cast<int>(priority::debug), 0);
  if (fd < 0) return false;
  if (fd == JOURNAL_FD) return true;
  const bool moved = dup3(fd, JOURNAL_FD, O_CLOEXEC) == JOURNAL_FD;
  (void)close(fd);
  return moved;
}

// One of the command's two streams, read from its pipe and relayed as lines.
struct source {
  unique_fd from;
  std::string partial;  // bytes since the last line feed
  priority level = priority::info;
  sink* to = nullptr;
  last_line_watch* watch = nullptr;  // the command's last line, kept across both streams
  int stream = 0;
};

void queue_lines(sink& to, std::string_view lines, long& dropped) {
  for (size_t nl; (nl = lines.find('\n')) != std::string_view::npos;) {
    queue_line(to, lines.substr(0, nl + 1), dropped);
    lines.remove_prefix(nl + 1);
  }
}

// Reads what the pipe holds now, a bounded amount, writing out between the reads; false once
// it is at its end.
bool read_source(source& s, long& dropped) {
  char chunk[16384];
  for (int round = 0; round < 16; ++round) {
    const ssize_t n = ::read(s.from.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    watch_bytes(*s.watch, s.stream, std::string_view(chunk, static_cast<size_t>(n)));
    relay_into(*s.to, s.partial, std::string_view(chunk, static_cast<size_t>(n)),
               prefix(*s.to, s.level), dropped);
  }
  return true;
}

// A line without its end is ended when the stream ends.
void end_source(source& s, long& dropped) {
  watch_end(*s.watch, s.stream);
  relay_end_into(*s.to, s.partial, prefix(*s.to, s.level), dropped);
  s.from.reset();
}

// --- The processes below the keeper.

std::optional<std::string> read_small(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(chunk, static_cast<size_t>(n));
  }
}

std::vector<pid_t> pids_in(std::string_view text) {
  std::vector<pid_t> pids;
  long value = -1;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value * 10) + (c - '0');
    } else if (value >= 0) {
      pids.push_back(static_cast<pid_t>(value));
      value = -1;
    }
  }
  if (value >= 0) pids.push_back(static_cast<pid_t>(value));
  return pids;
}

// The parent in /proc/PID/stat, after the name that may hold anything.
pid_t parent_of(pid_t pid) {
  const std::optional<std::string> text = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return 0;
  const size_t close = text->rfind(')');
  if (close == std::string::npos || close + 4 > text->size()) return 0;
  return static_cast<pid_t>(std::strtol(text->c_str() + close + 4, nullptr, 10));
}

std::vector<pid_t> numbered_entries(const std::string& folder) {
  std::vector<pid_t> out;
  unique_dir dir(opendir(folder.c_str()));
  if (!dir) return out;
  while (const dirent* e = readdir(dir.get())) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    if (*end == '\0' && n > 0) out.push_back(static_cast<pid_t>(n));
  }
  return out;
}

// The children of every thread of pid: a process whose main thread has ended still has them.
// Without the kernel's children lists, every process is looked at instead.
std::vector<pid_t> children_of(pid_t pid) {
  static const bool listed =
      access(("/proc/self/task/" + std::to_string(getpid()) + "/children").c_str(), R_OK) == 0;
  std::vector<pid_t> out;
  if (!listed) {
    for (pid_t p : numbered_entries("/proc")) {
      if (parent_of(p) == pid) out.push_back(p);
    }
    return out;
  }
  const std::string task = "/proc/" + std::to_string(pid) + "/task/";
  for (pid_t tid : numbered_entries(task)) {
    if (std::optional<std::string> text = read_small(task + std::to_string(tid) + "/children")) {
      for (pid_t c : pids_in(*text)) out.push_back(c);
    }
  }
  return out;
}

// A process below the keeper, held by a pidfd so that no later owner of its pid is hit.
struct below {
  pid_t pid;
  unique_fd pidfd;
};

std::vector<below> processes_below() {
  const pid_t self = getpid();
  std::vector<below> found;
  std::vector<pid_t> parents{self};
  for (size_t i = 0; i < parents.size(); ++i) {
    for (pid_t c : children_of(parents[i])) {
      if (std::find(parents.begin(), parents.end(), c) != parents.end()) continue;
      unique_fd fd = open_pidfd(c);
      if (!fd.valid()) continue;
      // Listed, then opened: unless it is ours (we have not reaped it), the pid must still
      // belong to a child of that parent, not to a later process.
      if (parents[i] != self && parent_of(c) != parents[i]) continue;
      found.push_back({c, std::move(fd)});
      parents.push_back(c);
    }
  }
  return found;
}

void signal_below(int sig) {
  for (const below& b : processes_below()) (void)signal_pidfd(b.pidfd.fd, sig);
}

// --- The keeper's loop.

// One state for the command's tree: it runs, it was sent SIGTERM, SIGKILL, or all is over.
enum class phase { running, terming, killing, done };

struct kept {
  kept(const command& c, const keeper_setup& s) : cmd(c), setup(s) {}

  const command& cmd;
  const keeper_setup& setup;
  pid_t main = -1;
  int main_status = 0;
  bool main_ended = false;
  int64_t spawned = 0;   // when it was started, on the monotonic clock
  int64_t main_end = 0;  // when it ended
  bool children_left = true;
  bool end_asked = false;
  bool at_deadline = false;
  bool at_limit = false;
  int64_t limit_at = 0;  // when the command is ended at its time limit; 0: never
  phase state = phase::running;
  int64_t since = 0;      // when the state began
  int64_t grace_ms = 0;   // terming: how long before SIGKILL
  int64_t last_kill = 0;  // the last SIGKILL round
  unique_fd signals;
  unique_fd channel;
  unique_fd feed;         // non-blocking write end of the command's input, until all is written
  std::string_view left;  // input not yet written
  sink sinks[3];          // our standard output and error, and the command's journal stream
  source sources[2];      // the command's
  unique_fd out_pipe;     // a bounded output: the command's standard output, read here
  unique_fd out_file;     // and the file it goes into
  int64_t out_left = 0;   // what the file still takes
  last_line_watch last;   // what they wrote last
  long dropped = 0;
  int left_behind = 0;
};

void reap(kept& k) {
  for (;;) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == k.main) {
        k.main_status = status;
        k.main_ended = true;
        k.main_end = now_ms();
      }
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    k.children_left = !(pid < 0 && errno == ECHILD);
    return;
  }
}

void enter(kept& k, phase next, int64_t now) {
  k.state = next;
  k.since = now;
  if (next == phase::terming) {
    // What a command that ended by itself left behind has nothing of it to finish.
    const bool by_itself = k.main_ended && !k.end_asked;
    k.grace_ms = int64_t{by_itself ? k.setup.leftover_grace : k.setup.kill_grace} * 1000;
    signal_below(SIGTERM);
  }
  if (next == phase::killing) {
    signal_below(SIGKILL);
    k.last_kill = now;
  }
}

// The state moves on from what happened and the time.
void advance(kept& k, int64_t now) {
  if (!k.children_left) {
    k.state = phase::done;
    return;
  }
  switch (k.state) {
    case phase::running:
      if (k.limit_at > 0 && now >= k.limit_at && !k.main_ended) {
        k.at_limit = true;
        k.end_asked = true;
      }
      if (k.main_ended || k.end_asked) enter(k, phase::terming, now);
      return;
    case phase::terming:
      if (now - k.since >= k.grace_ms) enter(k, phase::killing, now);
      return;
    case phase::killing:
      if (now - k.since >= int64_t{k.setup.kill_wait} * 1000) {
        k.left_behind = static_cast<int>(processes_below().size());
        k.state = phase::done;
      } else if (now - k.last_kill >= 100) {
        // What was forked meanwhile goes too.
        signal_below(SIGKILL);
        k.last_kill = now;
      }
      return;
    case phase::done:
      return;
  }
}

int timeout_of(const kept& k, int64_t now) {
  // Without its signalfd the keeper would not hear its command end: it looks again instead.
  if (!k.signals.valid()) return 100;
  switch (k.state) {
    case phase::terming:
      return static_cast<int>(std::clamp<int64_t>(k.since + k.grace_ms - now, 0, 60000));
    case phase::killing:
      return 100;
    case phase::running:
      if (k.limit_at > 0) {
        return static_cast<int>(std::clamp<int64_t>(k.limit_at - now, 0, 60000));
      }
      return -1;
    default:
      return -1;
  }
}

void ask_end(kept& k, bool deadline) {
  if (deadline && !k.main_ended) k.at_deadline = true;
  k.end_asked = true;
}

void take_signals(kept& k) {
  signalfd_siginfo info{};
  while (::read(k.signals.fd, &info, sizeof info) == sizeof info) {
    if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGHUP) ask_end(k, false);
  }
}

void take_requests(kept& k) {
  char c = 0;
  for (;;) {
    const ssize_t n = recv(k.channel.fd, &c, 1, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n == 1 && c == END_REQUEST) {
      ask_end(k, true);
      continue;
    }
    if (n > 0) continue;
    // The service is gone: a command it bounded goes with it, a detached one runs on.
    k.channel.reset();
    if (!k.setup.detached) ask_end(k, false);
    return;
  }
}

void feed_more(kept& k) {
  while (!k.left.empty()) {
    const ssize_t n = ::write(k.feed.fd, k.left.data(), k.left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) break;
    k.left.remove_prefix(static_cast<size_t>(n));
  }
  k.feed.reset();
}

constexpr short READY = POLLIN | POLLOUT | POLLERR | POLLHUP;

// Moves what the bounded output's pipe holds now into its file, in the kernel; once the file
// holds its limit, or cannot take more, the pipe is closed and the command ended.
void move_output(kept& k) {
  for (int round = 0; round < 16 && k.out_pipe.valid(); ++round) {
    const size_t asked = static_cast<size_t>(std::min<int64_t>(k.out_left, 1 << 20));
    const ssize_t n = splice(k.out_pipe.fd, nullptr, k.out_file.fd, nullptr, asked,
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n > 0) k.out_left -= n;
    if (n == 0 || (n > 0 && k.out_left > 0)) {
      if (n == 0) k.out_pipe.reset();
      continue;
    }
    k.out_pipe.reset();
    ask_end(k, false);
  }
}

void wait_and_handle(kept& k, int64_t now) {
  pollfd fds[9] = {
      {k.signals.fd, POLLIN, 0},
      {k.channel.fd, POLLIN, 0},
      {k.feed.fd, POLLOUT, 0},
      {k.sources[0].from.fd, POLLIN, 0},
      {k.sources[1].from.fd, POLLIN, 0},
      {k.sinks[0].queued.empty() ? -1 : k.sinks[0].fd, POLLOUT, 0},
      {k.sinks[1].queued.empty() ? -1 : k.sinks[1].fd, POLLOUT, 0},
      {k.sinks[2].queued.empty() ? -1 : k.sinks[2].fd, POLLOUT, 0},
      {k.out_pipe.fd, POLLIN, 0},
  };
  // A guarded stream tells nothing by poll that writing would not: look again soon.
  int timeout = timeout_of(k, now);
  for (const sink& s : k.sinks) {
    if (s.guarded && !s.queued.empty() && (timeout < 0 || timeout > 50)) timeout = 50;
  }
  if (::poll(fds, 9, timeout) < 0 && errno != EINTR) ::poll(nullptr, 0, 10);
  if (fds[0].revents & READY) take_signals(k);
  if (k.channel.valid() && (fds[1].revents & READY)) take_requests(k);
  if (k.feed.valid() && (fds[2].revents & READY)) feed_more(k);
  if (k.out_pipe.valid() && (fds[8].revents & READY)) move_output(k);
  for (int i = 0; i < 2; ++i) {
    source& s = k.sources[i];
    if (s.from.valid() && (fds[3 + i].revents & READY) && !read_source(s, k.dropped)) {
      end_source(s, k.dropped);
    }
  }
  for (sink& s : k.sinks) flush_sink(s, k.dropped);
}

// What is in the pipes once the tree is gone, every line ended.
void drain_output(kept& k) {
  // What a writer stuck in the kernel keeps open is not waited for.
  for (int round = 0; round < 64 && k.out_pipe.valid(); ++round) {
    pollfd p{k.out_pipe.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) break;
    move_output(k);
  }
  for (source& s : k.sources) {
    if (!s.from.valid()) continue;
    while (read_source(s, k.dropped)) {
      pollfd p{s.from.fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) break;  // a writer stuck in the kernel keeps it open
    }
    end_source(s, k.dropped);
  }
}

// What the keeper says of its own after the command's lines, and a bounded last flush.
void finish_output(kept& k) {
  const std::string name = k.cmd.argv.empty() ? "" : shown(k.cmd.argv[0]);
  sink& err = k.sinks[1];
  if (k.left_behind > 0) {
    k.sinks[1].queued += prefix(err, priority::warning) + "zul-launcher: " + name + ": " +
                         std::to_string(k.left_behind) +
                         " of its processes outlived SIGKILL (stuck in the kernel) and are left\n";
  }
  if (k.dropped > 0) {
    err.queued += prefix(err, priority::warning) + "zul-launcher: " + name + ": " +
                  std::to_string(k.dropped) +
                  " lines of its output dropped: the stream did not take them\n";
  }
  const int64_t until = now_ms() + 500;
  for (long ignored = 0;;) {
    for (sink& s : k.sinks) flush_sink(s, ignored);
    const int64_t rest = until - now_ms();
    pollfd fds[3];
    bool pending = false;
    for (int i = 0; i < 3; ++i) {
      const bool queued = !k.sinks[i].queued.empty();
      fds[i] = {queued ? k.sinks[i].fd : -1, POLLOUT, 0};
      pending = pending || queued;
    }
    if (!pending || rest <= 0) return;
    (void)::poll(fds, 3, static_cast<int>(std::min<int64_t>(rest, 50)));
  }
}

// Ends the keeper as its command ended: the same exit status, or the same signal.
[[noreturn]] void exit_as(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // A core of the keeper would only mislead.
    rlimit none{0, 0};
    (void)setrlimit(RLIMIT_CORE, &none);
    end_by_signal(sig);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Pipes for the command's streams (or its output file) and its input; gives 0 or the errno.
int start_command(kept& k, bool own_output) {
  unique_fd in_read;
  if (k.cmd.input) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    in_read = unique_fd(fds[0]);
    k.feed = unique_fd(fds[1]);
    (void)fcntl(k.feed.fd, F_SETFL, O_NONBLOCK);
    k.left = *k.cmd.input;
  }
  unique_fd ends[2];
  // An output file may take the standard output alone: the errors are relayed as lines.
  const bool relay_errors = !own_output || k.cmd.errors_relayed;
  for (int i = own_output ? 1 : 0; i < 2 && relay_errors; ++i) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
    k.sources[i].from = unique_fd(fds[0]);
    ends[i] = unique_fd(fds[1]);
    // The command's side blocks as a pipe of its own would.
    (void)fcntl(ends[i].fd, F_SETFL, 0);
  }
  const int out = own_output ? OUTPUT_FD : ends[0].fd;
  const int err = relay_errors ? ends[1].fd : OUTPUT_FD;
  unique_fd counted;  // the command's end of the pipe the keeper moves into a bounded file
  if (own_output && k.setup.output_limit > 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return errno;
    k.out_pipe = unique_fd(fds[0]);
    counted = unique_fd(fds[1]);
    (void)fcntl(counted.fd, F_SETFL, 0);
    k.out_left = k.setup.output_limit;
  }
  const int started =
      spawn_kept(k.cmd, in_read.fd, counted.valid() ? counted.fd : out, err, &k.main);
  if (counted.valid()) {
    k.out_file = unique_fd(OUTPUT_FD);
  } else if (own_output) {
    (void)close(OUTPUT_FD);
  }
  if (started == 0 && k.left.empty()) k.feed.reset();
  return started;
}

// --- A run's files, for a playbook whose run is recorded: written by this keeper alone.

// Written before the command starts, so that a service started later tells a launch that was
// made from one that never was; again once the command runs, with its pid.
void write_keeper_file(pid_t command_pid) {
  kv_fields f;
  const std::optional<process_identity> me = identity_of(getpid());
  f.add("pid", std::to_string(getpid()));
  f.add("start_time", me ? std::to_string(me->start_time) : "");
  f.add("boot_id", boot_id());
  if (command_pid > 0) {
    f.add("command_pid", std::to_string(command_pid));
    if (const std::optional<process_identity> c = identity_of(command_pid))
      f.add("command_start", std::to_string(c->start_time));
  }
  (void)write_whole(RUN_DIR_FD, "keeper", kv_text(f), 0644);
}

void write_end_file(const kept& k, int start_error) {
  kv_fields f;
  f.add("ended", rfc3339_utc(std::time(nullptr)));
  if (start_error != 0) {
    f.add("start_error", std::to_string(start_error));
  } else {
    set_status(f, k.main_status);
    f.add("duration_s", duration_text(k.main_end - k.spawned));
    if (k.at_limit) f.add("time_limit", "1");
  }
  // What the recap is read from, by the service that records the end.
  f.add("recap_kept", "1");
  const std::string_view lines = k.last.recap_lines;
  for (size_t start = 0, nl; (nl = lines.find('\n', start)) != std::string_view::npos;
       start = nl + 1) {
    f.add("recap_line", std::string(lines.substr(start, nl - start)));
  }
  (void)write_whole(RUN_DIR_FD, "end", kv_text(f), 0644);
}

// The output's tail, for a reader without the journal: root's and the group's to read.
void write_tail(const kept& k) {
  if (k.last.tail_max == 0) return;
  const bool clean = WIFEXITED(k.main_status) && WEXITSTATUS(k.main_status) == 0;
  if (k.cmd.tail_on_failure && clean) return;
  const int dir = k.cmd.tail_dir >= 0 ? TAIL_DIR_FD : RUN_DIR_FD;
  if (write_whole(dir, k.cmd.tail_name, tail_text(k.last), 0640) != 0) return;
  const group* g = k.cmd.tail_group.empty() ? nullptr : getgrnam(k.cmd.tail_group.c_str());
  if (g) (void)fchownat(dir, k.cmd.tail_name.c_str(), 0, g->gr_gid, AT_SYMLINK_NOFOLLOW);
}

[[noreturn]] void run_keeper(const command& cmd, const keeper_setup& setup, int channel) {
  (void)prctl(PR_SET_NAME, KEEPER_NAME, 0, 0, 0);
  (void)prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  keep_only(channel, cmd.output_fd, setup.run_dir, setup.run_lock, cmd.tail_dir);
  kept k(cmd, setup);
  k.signals = reset_signals();
  k.channel = unique_fd(CHANNEL_FD);
  if (setup.discard_output) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0 && null != STDOUT_FILENO) {
      (void)dup2(null, STDOUT_FILENO);
      (void)close(null);
    }
  }
  for (int i = 0; i < 2; ++i) {
    open_sink(k.sinks[i], i + 1);
    k.sources[i].to = &k.sinks[i];
    k.sources[i].watch = &k.last;
    k.sources[i].stream = i;
  }
  k.sources[0].level = priority::info;
  k.sources[1].level = priority::notice;
  if ((cmd.output_fd < 0 || cmd.errors_relayed) &&
      open_journal_stream(cmd.journal_id, k.sinks[1])) {
    open_sink(k.sinks[2], JOURNAL_FD);
    k.sources[0].to = k.sources[1].to = &k.sinks[2];
  }
  const bool recorded = setup.run_dir >= 0;
  k.last.recap = recorded;
  // A recorded playbook's tail goes into its run's folder.
  if ((cmd.tail_dir >= 0 || recorded) && !cmd.tail_name.empty()) k.last.tail_max = cmd.tail_max;
  if (recorded) write_keeper_file(-1);
  k.spawned = now_ms();
  const int err = start_command(k, cmd.output_fd >= 0);
  if (recorded && err == 0) write_keeper_file(k.main);
  if (recorded && err != 0) write_end_file(k, err);
  send_message(k.channel.fd, {said::started, err, 0, 0, 0, 0});
  if (err != 0) _exit(127);
  if (setup.time_limit_ms > 0) k.limit_at = now_ms() + setup.time_limit_ms;
  while (k.state != phase::done) {
    reap(k);
    const int64_t now = now_ms();
    advance(k, now);
    if (k.state != phase::done) wait_and_handle(k, now);
  }
  drain_output(k);
  write_tail(k);
  if (recorded) write_end_file(k, 0);
  finish_output(k);
  send_message(k.channel.fd,
               {said::ended, k.main_status, k.at_deadline ? 1 : 0, k.left_behind,
                k.at_limit ? 1 : 0, k.main_end - k.spawned},
               told_last_line(k.last));
  exit_as(k.main_status);
}

// Takes in what the keeper said; false when nothing more is there now.
bool hear(int channel, kept_end& end, bool* started = nullptr, int* start_error = nullptr) {
  message m{};
  char packet[MESSAGE_MAX];
  const ssize_t n = recv(channel, packet, sizeof packet, MSG_DONTWAIT);
  if (n < 0 && errno == EINTR) return true;
  if (n < static_cast<ssize_t>(sizeof m)) return false;
  std::memcpy(&m, packet, sizeof m);
  const std::string_view text(packet + sizeof m, static_cast<size_t>(n) - sizeof m);
  if (m.what == said::started) {
    end.start_error = m.value;
    if (started) *started = true;
    if (start_error) *start_error = m.value;
  } else if (m.what == said::ended) {
    end.told = true;
    end.status = m.value;
    end.at_deadline = m.at_deadline != 0;
    end.left = m.left;
    end.at_limit = m.at_limit != 0;
    end.ran_ms = m.ran_ms;
    end.last_line = text;
  }
  return true;
}

}  // namespace

namespace {

void relay_piece(std::string_view piece, bool cut, std::string_view prefix, std::string& out) {
  out += prefix;
  out += line_safe(piece);
  if (cut) out += RELAY_CUT_MARK;
  out += '\n';
}

void relay_line(std::string_view text, std::string_view prefix, std::string& out) {
  for (;;) {
    const size_t n = line_safe_prefix(text, RELAY_LINE_MAX);
    if (n == text.size()) return relay_piece(text, false, prefix, out);
    relay_piece(text.substr(0, n), true, prefix, out);
    text.remove_prefix(n);
  }
}

}  // namespace

namespace {

// The start of a line kept for its last line: enough for what told_last_line() shows.
constexpr size_t WATCHED_LINE_MAX = 4 * LAST_LINE_MAX;

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
}

void take_line(last_line_watch& w, int stream) {
  std::string& line = w.partial[stream];
  if (line.ends_with('\r') && !w.long_line[stream]) line.pop_back();
  if (w.recap && stream == 0) keep_recap_line(w.recap_lines, line);
  if (!blank(line)) w.last = std::move(line);
  line.clear();
  w.long_line[stream] = false;
}

}  // namespace

namespace {

// The tail's lines once they pass twice its bound: the last ones within it, whole.
void trim_tail(std::string& tail, size_t max) {
  if (tail.size() <= max) return;
  size_t from = tail.size() - max;
  if (from > 0 && tail[from - 1] != '\n') {
    const size_t nl = tail.find('\n', from);
    from = nl == std::string::npos ? tail.size() : nl + 1;
  }
  tail.erase(0, from);
}

}  // namespace

std::string tail_text(const last_line_watch& w) {
  std::string tail = w.tail;
  trim_tail(tail, w.tail_max);
  return tail;
}

void watch_bytes(last_line_watch& w, int stream, std::string_view bytes) {
  if (w.tail_max > 0) {
    relay_bytes(w.tail_partial[stream], bytes, "", w.tail);
    if (w.tail.size() > 2 * w.tail_max) trim_tail(w.tail, w.tail_max);
  }
  std::string& line = w.partial[stream];
  for (size_t nl; (nl = bytes.find('\n')) != std::string_view::npos;) {
    const std::string_view piece = bytes.substr(0, nl);
    if (!w.long_line[stream]) line.append(piece.substr(0, WATCHED_LINE_MAX));
    take_line(w, stream);
    bytes.remove_prefix(nl + 1);
  }
  if (w.long_line[stream]) return;
  line.append(bytes.substr(0, WATCHED_LINE_MAX));
  if (line.size() > WATCHED_LINE_MAX) {
    line.resize(WATCHED_LINE_MAX);
    w.long_line[stream] = true;
  }
}

void watch_end(last_line_watch& w, int stream) {
  if (w.tail_max > 0) relay_rest(w.tail_partial[stream], "", w.tail);
  if (!w.partial[stream].empty()) take_line(w, stream);
}

std::string told_last_line(const last_line_watch& w) {
  return escaped(std::string_view(w.last).substr(0, escaped_prefix(w.last, LAST_LINE_MAX)));
}

void relay_bytes(std::string& partial, std::string_view bytes, std::string_view prefix,
                 std::string& out) {
  partial.append(bytes);
  const std::string_view all(partial);
  size_t start = 0;
  for (size_t nl; (nl = all.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    std::string_view line = all.substr(start, nl - start);
    // ssh over a terminal ends its lines with CR LF: the CR is the line's end, not text.
    if (line.ends_with('\r')) line.remove_suffix(1);
    relay_line(line, prefix, out);
  }
  partial.erase(0, start);
  // A line without its end is cut once it is long, so that memory stays bounded; its last
  // three bytes wait, as they may begin a character.
  while (partial.size() >= RELAY_LINE_MAX + 4) {
    const std::string_view head = std::string_view(partial).substr(0, partial.size() - 3);
    const size_t n = line_safe_prefix(head, RELAY_LINE_MAX);
    relay_piece(head.substr(0, n), true, prefix, out);
    partial.erase(0, n);
  }
}

void relay_rest(std::string& partial, std::string_view prefix, std::string& out) {
  if (!partial.empty()) relay_line(partial, prefix, out);
  partial.clear();
}

void open_relay_sink(relay_sink& s, int fd) {
  open_sink(s, fd);
}

void relay_into(relay_sink& to, std::string& partial, std::string_view bytes,
                std::string_view prefix, long& dropped) {
  std::string lines;
  relay_bytes(partial, bytes, prefix, lines);
  queue_lines(to, lines, dropped);
  flush_sink(to, dropped);
}

void relay_end_into(relay_sink& to, std::string& partial, std::string_view prefix, long& dropped) {
  std::string line;
  relay_rest(partial, prefix, line);
  queue_lines(to, line, dropped);
}

void flush_relay(relay_sink& s, long& dropped) {
  flush_sink(s, dropped);
}

void end_by_signal(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

int start_keeper(const command& cmd, const keeper_setup& setup, keeper& k) {
  if (cmd.argv.empty()) return EINVAL;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return errno;
  unique_fd ours(pair[0]);
  unique_fd theirs(pair[1]);
  // Our buffered output must come before the command's, and only once.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) run_keeper(cmd, setup, theirs.fd);
  k.pid = pid;
  k.pidfd = open_pidfd(pid);
  k.channel = std::move(ours);
  return 0;
}

int keeper_started(keeper& k, int timeout_ms) {
  const int64_t until = now_ms() + timeout_ms;
  kept_end ignored;
  for (bool hung_up = false;;) {
    bool started = false;
    int err = 0;
    while (hear(k.channel.fd, ignored, &started, &err)) {
      if (started) return err;
    }
    // It ended before it said: its end is collected with it.
    if (hung_up) return 0;
    const int64_t rest = until - now_ms();
    if (rest <= 0) return ETIMEDOUT;
    pollfd p{k.channel.fd, POLLIN, 0};
    hung_up = ::poll(&p, 1, static_cast<int>(rest)) == 1 && (p.revents & (POLLHUP | POLLERR));
  }
}

int end_kept_command(const keeper& k) {
  const char c = END_REQUEST;
  return send(k.channel.fd, &c, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1 ? 0 : errno;
}

int signal_keeper(const keeper& k, int sig) {
  if (!k.pidfd.valid()) return EBADF;
  return signal_pidfd(k.pidfd.fd, sig);
}

bool heard_end(int channel, kept_end& end) {
  if (channel >= 0) {
    while (hear(channel, end)) {
    }
  }
  return end.told;
}

void take_collected_keeper(keeper& k, int status, kept_end& end) {
  end = kept_end{};
  end.status = status;
  (void)heard_end(k.channel.fd, end);
  k.pid = -1;
  k.pidfd.reset();
  k.channel.reset();
}

bool collect_keeper(keeper& k, bool block, kept_end& end) {
  int status = 0;
  pid_t got;
  while ((got = waitpid(k.pid, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return false;
  take_collected_keeper(k, status, end);
  return true;
}
