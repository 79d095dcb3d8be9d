// Starts external programs, each under a keeper of its own, waits for them or not, and
// collects them.
#include "runner.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "deploy/keeper.h"

namespace {

// Whether fd 1 was found to be a broken pipe: a fact of the process, as fd 1 is.
bool output_discarded = false;

// A background keeper says at once whether its command started; a slow one is taken as started.
constexpr int START_WAIT_MS = 5000;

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

std::string cannot_run_text(const command& cmd, int err) {
  std::string text = "cannot run ";
  if (!cmd.argv.empty()) text += cmd.argv[0];
  text += ": ";
  text += std::strerror(err);
  return text;
}

std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

std::string killed_by_text(int sig) {
  std::string text = "killed by signal " + std::to_string(sig);
  if (sigabbrev_np(sig)) text += " (" + signal_name(sig) + ")";
  return text;
}

std::string wait_status_text(int status) {
  if (WIFSIGNALED(status)) return killed_by_text(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

std::string ended_text(int status) {
  return (WIFSIGNALED(status) ? "was " : "ended with ") + wait_status_text(status);
}

int exec_prog(const command& cmd, std::string* failure, int* status) {
  // As a shell running a command does: ^C and ^\ on the terminal are meant for the command.
  signal_disposition no_sigint(SIGINT, SIG_IGN);
  signal_disposition no_sigquit(SIGQUIT, SIG_IGN);
  keeper k;
  int err = start_keeper(cmd, {.discard_output = output_discarded}, k);
  kept_end end;
  if (err == 0 && !collect_keeper(k, true, end)) err = ECHILD;
  if (err == 0) err = end.start_error;
  if (err != 0 && failure) *failure = cannot_run_text(cmd, err);
  if (err == 0 && status) *status = end.status;
  return err != 0 ? 1 : 0;
}

int exec_prog_background(const command& cmd, pid_t* started, std::string* failure,
                         const time_limit& limit, unique_fd* channel, int run_dir, int run_lock) {
  // Detached: the playbook runs on when the service ends or restarts; it is collected with
  // reap_children, and its keeper exits with its status.
  pid_t pid = -1;
  keeper k;
  int err = start_keeper(cmd,
                         {.kill_grace = limit.kill_grace,
                          .leftover_grace = limit.leftover_grace,
                          .detached = true,
                          .discard_output = output_discarded,
                          .time_limit_ms = limit.after_ms,
                          .run_dir = run_dir,
                          .run_lock = run_lock},
                         k);
  if (err == 0) {
    err = keeper_started(k, START_WAIT_MS);
    if (err == ETIMEDOUT) err = 0;
    if (err == 0) pid = k.pid;
    if (err == 0 && channel) *channel = std::move(k.channel);
  }
  if (err != 0 && failure) *failure = cannot_run_text(cmd, err);
  if (started) *started = pid;
  return 1;
}

std::vector<child_end> reap_children() {
  std::vector<child_end> ended;
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      ended.push_back({.pid = pid, .status = status});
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
