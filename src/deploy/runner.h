// The command runner: starts external programs without a shell, each under its own keeper,
// waits for them or not, and collects them. It prints nothing: what went wrong comes back as text
// for the caller.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "deploy/command.h"
#include "fd.h"
#include "site.h"

/// Runs the command under a keeper and waits for it and all it started; 1 when it could not
/// be started or collected, else 0 whatever its exit status. SIGINT and SIGQUIT are ignored
/// while it runs. Without cmd.input the command reads the caller's standard input. When it
/// could not be started, *failure (when given) gets why; *status (when given) its wait status.
int exec_prog(const command& cmd, std::string* failure = nullptr, int* status = nullptr);

/// The time limit a background command's keeper enforces, service or not.
struct time_limit {
  int64_t after_ms = 0;              // from its start; 0: none
  int kill_grace = PUSH_KILL_GRACE;  // seconds from SIGTERM to SIGKILL there
  // The same for what it leaves once it has ended by itself.
  int leftover_grace = LEFTOVER_KILL_GRACE;
};

/// Starts the command in the background under a detached keeper and returns 1 once the keeper
/// has said it started; *started gets the keeper's process id, whose wait status is the
/// command's, or -1 when it could not be started, and then *failure (when given) gets why.
/// *channel (when given) gets the keeper's channel, where it says how the command ended.
/// Given a run's folder and its flocked lock file, the keeper holds both for its life and
/// writes the run's keeper and end files (see runs/record.h).
int exec_prog_background(const command& cmd, pid_t* started = nullptr,
                         std::string* failure = nullptr, const time_limit& limit = {},
                         unique_fd* channel = nullptr, int run_dir = -1, int run_lock = -1);

/// "cannot run <program>: <reason>", for a command that could not be started.
std::string cannot_run_text(const command& cmd, int err);

/// How a child with this wait status ended: "exit status N" or "killed by signal N (SIGNAME)".
std::string wait_status_text(int status);

/// What a process with this wait status did, as a sentence's verb: "ended with exit status N"
/// or "was killed by signal N (SIGNAME)".
std::string ended_text(int status);

/// "SIGTERM" and the like, or "signal N" for a number without a name.
std::string signal_name(int sig);

/// "killed by signal N (SIGNAME)", or "killed by signal N" for a number without a name.
std::string killed_by_text(int sig);

/// Milliseconds of the monotonic clock: how long children run, whatever the wall clock does.
int64_t monotonic_ms();

/// From now on, commands get /dev/null as standard output instead of the service's own
/// (a broken pipe, on which their first line would end them).
void discard_child_output();

/// True once discard_child_output was called.
bool child_output_discarded();

/// A child collected by reap_children, with its wait status.
struct child_end {
  pid_t pid;
  int status;
};

/// Collects every finished child without waiting.
std::vector<child_end> reap_children();

/// One signal's disposition changed for the life of the value, the old one put back after.
struct signal_disposition {
  int sig;
  struct sigaction old {};
  bool changed = false;

  signal_disposition(int s, void (*handler)(int));
  signal_disposition(const signal_disposition&) = delete;
  signal_disposition& operator=(const signal_disposition&) = delete;
  ~signal_disposition();
};
