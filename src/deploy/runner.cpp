// Starts external programs with posix_spawnp, feeds their input, waits for them or not.
#include "runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "fd.h"
#include "report.h"

extern char** environ;

namespace {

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

// Gives 0 or the error number; stdin_fd < 0 leaves the child our own standard input.
int spawn_child(const std::vector<std::string>& argv, int stdin_fd, pid_t* pid) {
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
  int err = spawn_child(cmd.argv, reader.fd, pid);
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
  while (!text.empty()) {
    ssize_t written = write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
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

int exec_prog_background(const command& cmd) {
  // Input is not fed: writing it could make the service wait on a child it must not wait for.
  pid_t pid;
  unique_fd writer;
  start_child(cmd, false, &pid, &writer);
  return 1;
}

void reap_children() {
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno == EINTR) continue;
    return;  // 0: the others still run; ECHILD: none left
  }
}
