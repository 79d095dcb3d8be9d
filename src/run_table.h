// The runs being deployed, one value each in one table, stepped by the service's one wait:
// after the scan's start message, the build, the pushes in one batch all runs share, the launch.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cancel/request.h"
#include "deploy/batch.h"
#include "deploy/build.h"
#include "fd.h"
#include "poll.h"
#include "site.h"
#include "wake.h"

/// Where a run being deployed stands in memory; its record says building or pushing.
enum class run_step : uint8_t {
  begin,     // just handed up by the scan
  slot,      // its build waits for a slot (BUILD_PARALLEL, one build of a dir at a time)
  building,  // its build runs under its keeper
  push,      // built, or nothing to build: its pushes join the shared batch
  pushing,   // its pushes run in the shared batch
  held,      // pushed: its launch waits for another run's build of its dir
  over,      // launched, cancelled, stopped, or its launch to be tried again: the table lets it go
};

/// One run being deployed.
struct live_run {
  due_file f;
  unique_fd dir;      // the drop folder as the scan that handed it up had it open
  unique_fd run_dir;  // its run's folder while its pushes start, for their output tails
  run_step step = run_step::begin;
  std::string binary;                       // its out.bin: one build of it at a time
  std::optional<build_job> build;           // while it builds
  bool waited_for_dir = false;              // its build waited for another build of its dir
  run_step cancelled_in = run_step::begin;  // where a cancel found it
  size_t first_push = 0;                    // its place in the shared batch
  size_t push_count = 0;
  int64_t pushes_started = 0;         // monotonic ms
  bool cancelled = false;             // no push of it starts any more, and it is not launched
  bool before_pushes = false;         // cancelled before any of its pushes began
  std::vector<std::string> asked_by;  // the requests that cancelled it
  std::optional<started_playbook> launched;  // once over: its playbook, for the service
  std::optional<cancelled_push> cancel;      // once over: its cancel, for its requests
};

/// Every run being deployed, and the one batch of their pushes.
struct run_table {
  std::vector<std::unique_ptr<live_run>> runs;
  batch_handle pushes;   // none while no run pushes
  int stop_signal = 0;   // a stop came: no push starts, no run launches
  int64_t retry_at = 0;  // host clock ms of the first launch a run left to be tried again, or 0
};

/// Takes a file the scan handed up as a run; dir_fd is the drop folder the scan listed.
void add_run(run_table& t, due_file f, int dir_fd);

/// Steps every run once (one switch on its step) after the shared batch, never waiting.
void advance_runs(run_table& t, const site& where, poll_memory& memory);

/// Adds the descriptors the runs wait on.
void listen_runs(const run_table& t, wait_list& list);

/// The monotonic millisecond of the runs' next deadline, or INT64_MAX.
int64_t next_run_at(const run_table& t);

/// A child another wait collected: true when it was a keeper of the pushes or of a build.
bool run_child_ended(run_table& t, pid_t pid, int status);

/// A stop: no push starts any more; those running end or reach their deadline.
void stop_runs(run_table& t, int stop_signal);

/// True while a run's pushes still run: a stop waits for them (and for no build).
bool runs_pushing(const run_table& t);

/// Marks every run the target names (there before it was asked) as cancelled by request:
/// a build waiting for its slot never starts, a running one is ended through its keeper, its
/// pushes not started never start. Gives how many.
int cancel_runs(run_table& t, const cancel_target& target, const std::string& request);

/// The runs that are over, taken out of the table.
std::vector<std::unique_ptr<live_run>> take_over(run_table& t);

/// What the runs do now, for the status line ("1 build running, exp 5 "X" waiting for a
/// build slot, 12 pushes left"): empty when nothing is deployed.
std::string runs_status(const run_table& t);

/// The runs stepped to their end in a wait of their own, with the stop signals held (SIGHUP
/// too, unless the caller holds it already): the road of a scan outside the service. What they
/// launched, cancelled and the stop that came go into result.
void run_to_end(run_table& t, const site& where, poll_memory& memory, scan_result& result);
