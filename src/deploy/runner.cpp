// Starts external programs with posix_spawnp, waits for them or not, and collects them.
#include "runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

// Whether fd 1 was found to be a broken pipe: a fact of the process, as fd 1 is.
bool output_discarded = false;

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

bool wait_child(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

signal_disposition::signal_disposition(int s, void (*handler)(int)) : sig(s) {
  struct sigaction act {};
  act.sa_handler = handler;
  sigemptyset(&act.sa_mask);
  changed = sigaction(sig, &act, &old) == 0;
}

signal_disposition::~signal_disposition() {
  if (changed) sigaction(sig, &old, nullptr);
}

int spawn_command(const command& cmd, pid_t* pid, unique_fd* feed) {
  unique_fd reader;
  if (feed) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    reader = unique_fd(fds[0]);
    *feed = unique_fd(fds[1]);
  }
  const int err = spawn_child(cmd.argv, reader.fd, cmd.output_fd, pid);
  if (err != 0 && feed) feed->reset();
  return err;
}

std::string cannot_run_text(const command& cmd, int err) {
  std::string text = "cannot run ";
  if (!cmd.argv.empty()) text += cmd.argv[0];
  text += ": ";
  text += std::strerror(err);
  return text;
}

std::string killed_by_text(int sig) {
  std::string text = "killed by signal " + std::to_string(sig);
  if (const char* abbrev = sigabbrev_np(sig)) {
    text += " (SIG";
    text += abbrev;
    text += ')';
  }
  return text;
}

std::string wait_status_text(int status) {
  if (WIFSIGNALED(status)) return killed_by_text(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

int exec_prog(const command& cmd, std::string* failure) {
  // As a shell running a command does: ^C and ^\ on the terminal are meant for the command.
  signal_disposition no_sigint(SIGINT, SIG_IGN);
  signal_disposition no_sigquit(SIGQUIT, SIG_IGN);
  pid_t pid;
  if (int err = spawn_command(cmd, &pid)) {
    if (failure) *failure = cannot_run_text(cmd, err);
    return 1;
  }
  return wait_child(pid) ? 0 : 1;
}

int exec_prog_background(const command& cmd, pid_t* started, std::string* failure) {
  // Input is not fed: writing it could make the service wait on a child it must not wait for.
  pid_t pid = -1;
  if (int err = spawn_command(cmd, &pid)) {
    pid = -1;
    if (failure) *failure = cannot_run_text(cmd, err);
  }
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
