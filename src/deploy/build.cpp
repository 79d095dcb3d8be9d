// One firmware build as a stepped job under its keeper: start, step, deadline, cancel.
#include "deploy/build.h"

#include <signal.h>
#include <sys/poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include "deploy/commands.h"
#include "deploy/facts.h"
#include "deploy/runner.h"
#include "runs/tails.h"
#include "text.h"

namespace {

// A keeper told to end its build takes at most its grace and its wait; past that and this
// much more it is killed itself, and a second after that no longer waited for.
constexpr int64_t KEEPER_SLACK_MS = 2000;
constexpr int64_t KILLED_KEEPER_MS = 1000;

// Without a pidfd (an old kernel) an end is only seen by looking again.
constexpr int64_t BLIND_LOOK_MS = 20;

std::string deadline_text(const build_job& job) {
  return "no end after " + span_text(job.deadline);
}

// The outcome of a keeper that ended, as the record says it.
std::string outcome_of(const build_job& job, const kept_end& end) {
  if (end.start_error != 0) return "not started";
  if (job.cancelled) return "cancelled";
  if (end.at_limit || (!end.told && job.phase != build_phase::running)) return deadline_text(job);
  if (end.status != 0) return wait_status_text(end.status);
  struct stat st {};
  if (stat(job.binary.c_str(), &st) != 0) return "no out.bin";
  return "ok";
}

void finish(build_job& job, std::string outcome, int64_t now) {
  job.outcome = std::move(outcome);
  job.phase = build_phase::done;
  job.ended = now;
}

// The keeper's end, from the wait that collected it when that was another's.
bool collected(build_job& job, kept_end& end) {
  if (!job.reaped) return collect_keeper(job.k, false, end);
  take_collected_keeper(job.k, job.status, end);
  return true;
}

void take_end(build_job& job, int64_t now) {
  kept_end end;
  if (!collected(job, end)) return;
  if (end.start_error != 0)
    job.failure = cannot_run_text({.argv = {job.program}, .input = std::nullopt}, end.start_error);
  finish(job, outcome_of(job, end), now);
}

void enter(build_job& job, build_phase next, int64_t now) {
  job.phase = next;
  job.since = now;
}

}  // namespace

build_job start_build(const exp_record& record, const site& where, int run_dir) {
  command cmd = build_command(record, where);
  cmd.tail_dir = run_dir;
  cmd.tail_name = BUILD_TAIL;
  cmd.tail_max = TAIL_MAX;
  cmd.tail_group = where.scheduler_group;
  build_job job;
  job.program = cmd.argv.front();
  job.binary = binary_path(record, where);
  job.name = text_or_empty(record.name);
  job.deadline = where.build_deadline;
  job.grace_ms = int64_t{where.push_kill_grace + KEEPER_KILL_WAIT} * 1000 + KEEPER_SLACK_MS;
  job.started = job.since = monotonic_ms();
  // Not detached: a build ends with the service that waits for it. No run's folder nor lock:
  // only a launched playbook's keeper holds those.
  const int err = start_keeper(cmd,
                               {.kill_grace = where.push_kill_grace,
                                .leftover_grace = where.leftover_kill_grace,
                                .discard_output = child_output_discarded(),
                                .time_limit_ms = int64_t{where.build_deadline} * 1000},
                               job.k);
  if (err != 0) {
    job.failure = cannot_run_text(cmd, err);
    finish(job, "not started", job.started);
    return job;
  }
  job.phase = build_phase::running;
  return job;
}

bool build_done(const build_job& job) {
  return job.phase == build_phase::done;
}

void build_descriptors(const build_job& job, std::vector<int>& fds) {
  // Only the pidfd: the channel stays readable from the keeper's first word on, and what
  // it says is read once the keeper has ended.
  if (!build_done(job)) fds.push_back(job.k.pidfd.fd);
}

int64_t build_next_at(const build_job& job) {
  int64_t at = INT64_MAX;
  switch (job.phase) {
    case build_phase::running:
      // The keeper ends it at the deadline by itself; past that and its grace it is ours.
      at = job.started + int64_t{job.deadline} * 1000 + job.grace_ms;
      break;
    case build_phase::ending:
      at = job.since + job.grace_ms;
      break;
    case build_phase::killed:
      at = job.since + KILLED_KEEPER_MS;
      break;
    case build_phase::done:
      return INT64_MAX;
  }
  if (!job.k.pidfd.valid()) at = std::min(at, monotonic_ms() + BLIND_LOOK_MS);
  return at;
}

bool build_child_ended(build_job& job, pid_t pid, int status) {
  if (build_done(job) || job.k.pid != pid || pid <= 0) return false;
  job.reaped = true;
  job.status = status;
  return true;
}

bool step_build(build_job& job, int64_t now) {
  if (build_done(job)) return true;
  take_end(job, now);
  if (build_done(job)) return true;
  switch (job.phase) {
    case build_phase::running:
      if (now < job.started + int64_t{job.deadline} * 1000 + job.grace_ms) break;
      // Its keeper should have ended it at the deadline: it is stuck.
      (void)signal_keeper(job.k, SIGKILL);
      enter(job, build_phase::killed, now);
      break;
    case build_phase::ending:
      if (now < job.since + job.grace_ms) break;
      (void)signal_keeper(job.k, SIGKILL);
      enter(job, build_phase::killed, now);
      break;
    case build_phase::killed:
      if (now < job.since + KILLED_KEEPER_MS) break;
      finish(job, job.cancelled ? "cancelled" : deadline_text(job), now);
      break;
    case build_phase::done:
      break;
  }
  return build_done(job);
}

void cancel_build(build_job& job, int64_t now) {
  if (build_done(job) || job.cancelled) return;
  job.cancelled = true;
  if (job.phase != build_phase::running) return;
  (void)end_kept_command(job.k);
  enter(job, build_phase::ending, now);
}

int64_t build_ms(const build_job& job) {
  return build_done(job) ? job.ended - job.started : 0;
}

std::string build_warning(const build_job& job) {
  if (!build_done(job) || job.outcome == "ok" || job.outcome == "cancelled") return "";
  if (job.outcome == "not started") return job.failure;
  return "the build of " + quoted(job.name) + " failed (" + job.outcome +
         "); the playbook starts without a fresh out.bin";
}

bool may_start_build(std::string_view dir, std::span<const std::string> building,
                     const site& where) {
  if (static_cast<int>(building.size()) >= std::max(1, where.build_parallel)) return false;
  return std::find(building.begin(), building.end(), dir) == building.end();
}

build_job run_build(const exp_record& record, const site& where, int run_dir) {
  // As a shell running a command does: ^C and ^\ on the terminal are meant for the command.
  signal_disposition no_sigint(SIGINT, SIG_IGN);
  signal_disposition no_sigquit(SIGQUIT, SIG_IGN);
  build_job job = start_build(record, where, run_dir);
  while (!step_build(job, monotonic_ms())) {
    std::vector<int> fds;
    build_descriptors(job, fds);
    std::vector<pollfd> wait;
    wait.reserve(fds.size());
    for (int fd : fds) wait.push_back({fd, POLLIN, 0});
    const int64_t rest = std::clamp<int64_t>(build_next_at(job) - monotonic_ms(), 0, 60000);
    if (::poll(wait.data(), wait.size(), static_cast<int>(rest)) < 0 && errno != EINTR)
      ::poll(nullptr, 0, 10);
  }
  return job;
}
