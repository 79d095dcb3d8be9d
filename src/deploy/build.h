// One firmware build as a job stepped beside the service's one wait: started under its keeper,
// moved on at each wake, ended at its deadline or by a cancel, never waited for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/keeper.h"
#include "exp/record.h"
#include "site.h"

/// Where a build stands: one state for all its steps.
enum class build_phase : uint8_t {
  running,  // its command runs; at the deadline its keeper ends it by itself
  ending,   // a cancel told its keeper to end it: SIGTERM, then SIGKILL after the grace
  killed,   // the keeper outlived its grace and was sent SIGKILL itself
  done,     // over: its outcome is whole
};

/// One build of an experiment's binary.
struct build_job {
  keeper k;              // the build's keeper: not detached, holding no run's lock
  std::string program;   // argv[0], for "cannot run ..."
  std::string binary;    // the out.bin it is to leave
  std::string name;      // the experiment's name, for the warning
  int deadline = 0;      // seconds from its start
  int64_t started = 0;   // monotonic ms
  int64_t since = 0;     // when the phase began
  int64_t ended = 0;     // monotonic ms of its end, once done
  int64_t grace_ms = 0;  // how long its keeper may take to end it before it is killed itself
  build_phase phase = build_phase::done;
  bool cancelled = false;  // ended by cancel_build
  bool reaped = false;     // another wait collected the keeper: its status is in status
  int status = 0;
  std::string outcome;  // once done: ok, exit status N, no out.bin, not started,
                        // no end after <span>, cancelled
  std::string failure;  // with "not started": why, "cannot run docker: ..."
};

/// Starts the build of the record's binary (build_command) under a keeper of its own, without
/// waiting: a job that is running, or done as "not started" (failure says why). Given a run's
/// folder, its keeper writes the build's output tail there at its end.
build_job start_build(const exp_record& record, const site& where, int run_dir = -1);

/// True once the build is over and its outcome whole.
bool build_done(const build_job& job);

/// Adds the descriptor whose readiness moves the build on (the keeper's pidfd; none on an
/// old kernel, where build_next_at is soon instead).
void build_descriptors(const build_job& job, std::vector<int>& fds);

/// The monotonic millisecond of its next step (its deadline, the end of a grace), or INT64_MAX.
int64_t build_next_at(const build_job& job);

/// The keeper of this build, collected by another wait with its status: true when it was.
bool build_child_ended(build_job& job, pid_t pid, int status);

/// Collects its end when there and enforces the deadline (the keeper ends a build still
/// running then: SIGTERM, SIGKILL after the push's grace), without waiting: true once done.
bool step_build(build_job& job, int64_t now);

/// Tells the build's keeper to end its command now (SIGTERM to the docker client and all it
/// started, SIGKILL after the push's grace; a container may run on under the docker daemon).
/// step_build gives true once it has ended. Nothing is done to a build that is over.
void cancel_build(build_job& job, int64_t now);

/// How long it ran, in ms, once done (0 for one that did not start).
int64_t build_ms(const build_job& job);

/// The warning a failed build gives once done ("cannot run ...", or "the build of "NAME"
/// failed (...); the playbook starts without a fresh out.bin"); empty for ok or cancelled.
std::string build_warning(const build_job& job);

/// Whether a build of dir may start beside those running now (their dirs): fewer than
/// where.build_parallel run, and none of the same dir.
bool may_start_build(std::string_view dir, std::span<const std::string> building,
                     const site& where);

/// Runs the build to its end in a small wait of its own (the deadline enforced), for the
/// road that still blocks; SIGINT and SIGQUIT are ignored meanwhile, as a shell does.
build_job run_build(const exp_record& record, const site& where, int run_dir = -1);
