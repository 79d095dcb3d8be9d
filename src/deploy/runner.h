// The command runner: starts external programs without a shell, waits for them or not.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// A program's argument vector (argv[0] is looked up in PATH), optionally the text to write
/// to its standard input, and optionally a descriptor for its output.
struct command {
  std::vector<std::string> argv;
  std::optional<std::string> input;
  int output_fd = -1;  // when set, its standard output and error both go there
};

/// Runs the command and waits for it; 1 when it could not be started or collected, else 0
/// whatever its exit status. SIGINT and SIGQUIT are ignored while it runs.
int exec_prog(const command& cmd);

/// Starts the command in the background and returns 1 at once; *started gets its process
/// id, or -1 when it could not be started.
int exec_prog_background(const command& cmd, pid_t* started = nullptr);

/// Milliseconds of the monotonic clock: how long children run, whatever the wall clock does.
int64_t monotonic_ms();

/// From now on, children get /dev/null as standard output instead of the service's own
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

/// Makes this process the reaper of its orphaned descendants, so that what a push leaves
/// behind can still be found and collected. Gives 0 or the errno.
int become_subreaper();

/// How one command of a batch ended.
enum class end_kind {
  not_run,    // could not be started (reported), or not started because of a stop
  exited,     // value: its exit status
  signalled,  // value: the signal that ended it
  ended,      // still running at its deadline, so it was ended with all it had started
};

struct command_end {
  end_kind kind = end_kind::not_run;
  int value = 0;
};

struct batch_limits {
  int parallel = 1;    // commands running at a time
  int deadline = 0;    // seconds from a command's start to its ending
  int kill_grace = 0;  // seconds between SIGTERM and SIGKILL when it is ended
};

struct batch_result {
  std::vector<command_end> ends;  // one per command, in their order
  int stop_signal = 0;  // SIGTERM or SIGHUP that came while they ran; later ones not started
};

/// Runs the commands side by side, started in their order, at most limits.parallel at a
/// time; a command whose key equals an earlier one's waits until that one has ended. Each is
/// bounded by limits.deadline. SIGTERM and SIGHUP are held while they run: one stops new
/// starts, lets the running ones end, and is given back in stop_signal.
batch_result run_batch(const std::vector<command>& cmds, const std::vector<std::string>& keys,
                       const batch_limits& limits);
