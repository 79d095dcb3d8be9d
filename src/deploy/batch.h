// A batch of commands run side by side, each bounded by a deadline, with stop signals held.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "deploy/command.h"
#include "site.h"

/// How one command of a batch ended.
enum class end_kind {
  not_run,    // could not be started (why is in failure), or not started because of a stop
  exited,     // value: its exit status
  signalled,  // value: the signal that ended it
  ended,      // still running at its deadline, so it was ended with all it had started
  stopped,    // running when a stop came with stop_ends_running, so ended at once
};

struct command_end {
  end_kind kind = end_kind::not_run;
  int value = 0;
  std::string failure;  // with not_run: why it could not be started, or empty
  // The last line that is not blank of its output, as its keeper told it (escaped, at most
  // LAST_LINE_MAX bytes); empty when it wrote none or its output went to a pipe of its own.
  std::string last_line;
};

struct batch_limits {
  int parallel = 1;                  // commands running at a time
  int deadline = 0;                  // seconds from a command's start to its ending
  int kill_grace = 0;                // seconds between SIGTERM and SIGKILL, also at its end
  int kill_wait = KEEPER_KILL_WAIT;  // seconds after SIGKILL for what is left of it
  /// A stop (SIGINT too, then) ends the running commands at once through their keepers,
  /// instead of letting them end.
  bool stop_ends_running = false;
  /// With more than 0, each command's standard output and error go to a pipe of its own,
  /// opened when it starts, of which only the last keep_output bytes are kept.
  size_t keep_output = 0;
};

struct batch_result {
  std::vector<command_end> ends;  // one per command, in their order
  /// With keep_output, the last bytes each command wrote, in their order.
  std::vector<std::string> outputs;
  int stop_signal = 0;  // the stop that came while they ran; later ones not started
};

/// Runs the commands side by side, started in their order, at most limits.parallel at a
/// time; a command whose key equals an earlier one's waits until that one has ended. Each is
/// bounded by limits.deadline, runs under a keeper of its own that feeds it its input and
/// ends all it started once it ends. SIGTERM and SIGHUP are held while they
/// run: one stops new starts, lets the running ones end (or with limits.stop_ends_running,
/// also SIGINT, and ends them), and is given back in stop_signal.
/// A SIGHUP that the caller holds (blocks) already is left to the caller, and stops nothing.
/// ended (when given) is called as each command's end is known, with its index, its end and
/// the stop that came so far (0: none), while the others run on.
batch_result run_batch(const std::vector<command>& cmds, const std::vector<std::string>& keys,
                       const batch_limits& limits,
                       const std::function<void(size_t, const command_end&, int)>& ended = {});

/// How the command ended, in the runner's wording ("exit status N", "killed by signal N
/// (SIGNAME)", why it could not start); deadline is the seconds an ended command reached.
std::string command_end_text(const command_end& end, int deadline);

/// command_end_text() and, when the command told one, its last line: what a failed command's
/// reason says ("exit status 255: ssh: connect to host ... Connection refused").
std::string command_reason(const command_end& end, int deadline);

/// A batch run beside its caller's own wait instead of in a wait of its own: begun, then
/// stepped at each wake. It holds no signals; the caller's wait hears them.
struct batch_progress;
struct batch_progress_end {
  void operator()(batch_progress* p) const;
};
using batch_handle = std::unique_ptr<batch_progress, batch_progress_end>;

/// Starts the first commands, as run_batch would (no ended callback).
batch_handle begin_batch(std::vector<command> cmds, std::vector<std::string> keys,
                         const batch_limits& limits);

/// Adds the descriptors whose readiness moves the batch on (negative ones among them).
void batch_descriptors(const batch_progress& p, std::vector<int>& fds);

/// The monotonic millisecond of its next deadline step, or INT64_MAX.
int64_t batch_next_at(const batch_progress& p);

/// A keeper of the batch that another wait collected, with its status: true when it was one.
bool batch_child_ended(batch_progress& p, pid_t pid, int status);

/// Adds commands at the end of a stepped batch, with their keys: they start after those
/// before them, as if begun with them (the same bound in all, a key in turn). Gives the index
/// of the first.
size_t append_batch(batch_progress& p, std::vector<command> cmds, std::vector<std::string> keys);

/// The commands from first (count of them) that have not started never start: they end
/// not_run, "cancelled"; those running run on to their end or their deadline.
void hold_batch_commands(batch_progress& p, size_t first, size_t count);

/// Starts no more commands (a stop): the unstarted stay not_run; the running run on.
void hold_batch_starts(batch_progress& p);

/// True when none of the commands from first (count of them) runs now or may still start.
bool batch_range_quiet(const batch_progress& p, size_t first, size_t count);

/// How many commands have not ended (running, or waiting to start).
size_t batch_unended(const batch_progress& p);

/// Takes in output, collects the ended commands, enforces the deadlines and starts those
/// that may start, without waiting: true once every command has ended.
bool step_batch(batch_progress& p);

/// The ends (and outputs) so far; whole once step_batch gave true.
const batch_result& batch_outcome(const batch_progress& p);

/// True once the command at index has ended: its end (and output) in batch_outcome is whole.
bool batch_ended(const batch_progress& p, size_t index);
