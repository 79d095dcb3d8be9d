// The runs being deployed: each stepped by one switch at every wake, their pushes in one batch.
#include "run_table.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/poll.h>  // not <poll.h>: src/poll.h is on the include path
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <span>
#include <utility>

#include "clock.h"
#include "deploy/execute.h"
#include "deploy/facts.h"
#include "deploy/runner.h"
#include "notify.h"
#include "report.h"
#include "runs/record.h"
#include "runs/run.h"
#include "text.h"

namespace {

// The pause doubles from LAUNCH_RETRY_FIRST up to LAUNCH_RETRY_LONGEST; each new error is
// reported once, with when the launch is tried next.
void schedule_retry(std::optional<launch_retry>& slot, const deployment& d,
                    const deployment_plan& plan, const std::string& prefix) {
  launch_retry& r = slot ? *slot : slot.emplace();
  const int pause = std::min(LAUNCH_RETRY_FIRST << std::min(r.tries, 10), LAUNCH_RETRY_LONGEST);
  r.failed_pushes = d.failed_pushes;
  ++r.tries;
  r.next = monotonic_ms() + int64_t{pause} * 1000;
  if (r.error != d.inventory_error) {
    report(priority::warning,
           prefix + ": " + inventory_retry_text(plan.inventory_path, d.inventory_error, pause));
  }
  r.error = d.inventory_error;
}

void note_at(run_table& t, int64_t at) {
  if (at != 0 && (t.retry_at == 0 || at < t.retry_at)) t.retry_at = at;
}

void hand_back(run_table& t, poll_memory& memory, live_run& r, deploy_end how) {
  note_at(t, file_deployed(memory, r.f, how));
  r.step = run_step::over;
}

// Once its pushes have ended: the inventory, then the launch.
void launch(run_table& t, const site& where, poll_memory& memory, live_run& r) {
  due_file& f = r.f;
  deployment& d = f.d;
  state_folder* state = memory.state;
  report_events(d, f.prefix);
  d.events.clear();
  // The failed pushes go into the record once, after the pushes, not at each.
  if (state && !f.retry) {
    for (const auto& [address, why] : d.failed)
      f.attempt.record.add("failed_push", address_pair(address, why));
    note_outcomes(state->ledger, state->dir.fd, where, std::move(d.outcomes), "push",
                  f.attempt.name, std::time(nullptr));
  }
  held_stops held;
  d.inventory_error = write_launch_inventory(f.plan);
  if (d.inventory_error != 0) {
    held.give_back();
    if (state && !f.retry) save_run(*state, where, f.attempt, run_state::not_launched);
    schedule_retry(f.retry, d, f.plan, f.prefix);
    return hand_back(t, memory, r, deploy_end::retry);
  }
  // Looked at last, just before the removal: a file replaced meanwhile is another
  // experiment; it stays, and this one still launches.
  const bool replaced = file_replaced(r.dir.fd, f);
  // Written before the removal: a service killed from here on finds the run and completes it.
  if (state) save_run(*state, where, f.attempt, run_state::launching);
  const run_hold hold = state ? hold_run(*state, f.attempt) : run_hold{};
  launched_file file = replaced ? launched_file{} : launched_file{r.dir.fd, f.name};
  file.run_dir = hold.dir.fd;
  file.run_lock = hold.lock.fd;
  start_launch(f.plan, f.record, where, file, held, d);
  // Taken before the record's fsync, which a loaded disk makes slow: the running time counts
  // from the spawn, not from the bookkeeping after it.
  const int64_t launched_ms = monotonic_ms();
  if (state) record_launch(*state, where, f.attempt, d.launched);
  report_events(d, f.prefix);
  // A launched run goes on with its playbook; one that failed here is over.
  if (d.launched > 0) {
    r.launched = started_playbook{.pid = d.launched,
                                  .label = f.prefix,
                                  .name = quoted(text_or_empty(f.record.name)),
                                  .started = launched_ms,
                                  .seconds = f.plan.seconds,
                                  .channel = std::move(d.keeper_channel),
                                  .attempt = std::move(f.attempt)};
  }
  f.retry.reset();
  if (replaced) return hand_back(t, memory, r, deploy_end::left);
  if (d.remove_error == 0) return hand_back(t, memory, r, deploy_end::removed);
  report("cannot remove " + f.prefix + ": " + std::strerror(d.remove_error) +
         "; it will not be launched again");
  hand_back(t, memory, r, deploy_end::launched);
}

// What a cancel stopped, by where it found the run.
const char* cancelled_text(run_step in) {
  switch (in) {
    case run_step::slot:
      return ": cancelled while waiting for a build slot; nothing built, pushed or launched, ";
    case run_step::building:
      return ": cancelled during its build; nothing pushed or launched, ";
    case run_step::pushing:
      return ": cancelled during its pushes; nothing launched, ";
    case run_step::begin:
    case run_step::push:
    case run_step::held:
    case run_step::over:
      break;
  }
  return ": cancelled before its pushes; nothing pushed or launched, ";
}

// A deployment cancelled before or during its pushes: nothing was launched; its run (which
// holds the description since its start message) says cancelled, with the version going,
// before the file goes (unless it was replaced meanwhile). A file that cannot be removed
// never deploys.
void cancel(run_table& t, const site& where, poll_memory& memory, live_run& r) {
  const due_file& f = r.f;
  kept_run& run = r.f.attempt;
  cancelled_push c{std::move(r.asked_by), "", !run.name.empty(), !run.name.empty()};
  run.record.set("cancelled", rfc3339_utc(std::time(nullptr)));
  for (const std::string& request : c.requests) run.record.add("cancel_request", request);
  mark_removing(run.record, f.read, f.content_hash);
  if (memory.state) save_run(*memory.state, where, run, run_state::cancelled);
  if (cancel_removal_hook) cancel_removal_hook();
  std::string kept = run.name.empty() ? "its content not kept (runs are not recorded)"
                                      : "its content kept in run " + run.name;
  std::string file;
  deploy_end how = deploy_end::left;
  if (file_replaced(r.dir.fd, f)) {
    file = "the file left, replaced since it was read";
    c.ok = false;
  } else if (unlinkat(r.dir.fd, f.name.c_str(), 0) != 0 && errno != ENOENT) {
    const std::string why = std::strerror(errno);
    file = "the file could not be removed: " + why;
    c.ok = false;
    memory.unremoved.push_back(unremoved_now(f.name, f.read, f.content_hash, run, why));
    if (memory.state) save_run(*memory.state, where, run, run_state::cancelled);
    // Not deployed again for this version: only a new one is another experiment.
    how = deploy_end::cancelled;
  } else {
    file = "the file removed";
    how = deploy_end::removed;
  }
  if (run.record.get(CANNOT_REMOVE_FIELD) == std::nullopt) {
    clear_removing(run.record);
    if (memory.state) save_run(*memory.state, where, run, run_state::cancelled);
  }
  c.line = f.prefix + cancelled_text(r.cancelled_in) + file + ", " + kept;
  report(c.ok ? priority::notice : priority::warning, c.line);
  r.cancel = std::move(c);
  // The run is over: the memory holds runs not yet ended only.
  run = kept_run{};
  r.f.retry.reset();
  hand_back(t, memory, r, how);
}

// Not launched for a stop: the file stays for the next start.
void stop(run_table& t, const site& where, poll_memory& memory, live_run& r) {
  if (memory.state) save_run(*memory.state, where, r.f.attempt, run_state::stopped);
  r.f.attempt = kept_run{};
  report_events(r.f.d, r.f.prefix);
  hand_back(t, memory, r, deploy_end::left);
}

// Whose pushes run, for the service manager: the one experiment, or how many.
std::string pushing_label(const run_table& t) {
  size_t pushing = 0;
  const live_run* one = nullptr;
  for (const auto& r : t.runs) {
    if (r->step != run_step::pushing) continue;
    ++pushing;
    one = r.get();
  }
  if (pushing == 1) return status_label(one->f.record);
  return std::to_string(pushing) + " experiments";
}

void begin_pushes(run_table& t, const site& where, const poll_memory& memory, live_run& r) {
  push_batch pushes = push_commands(r.f.plan, r.f.record, where);
  // Each push's keeper writes its output's tail there when the push failed.
  if (memory.state) r.run_dir = open_run(*memory.state, r.f.attempt.name);
  for (command& c : pushes.cmds) c.tail_dir = r.run_dir.fd;
  r.pushes_started = monotonic_ms();
  r.push_count = pushes.cmds.size();
  if (r.push_count == 0) return;
  if (!t.pushes) t.pushes = begin_batch({}, {}, push_limits(where));
  r.step = run_step::pushing;
  r.first_push = append_batch(*t.pushes, std::move(pushes.cmds), std::move(pushes.keys));
  notify_pushes(pushing_label(t), batch_unended(*t.pushes), where);
}

std::span<const command_end> ends_of(const run_table& t, const live_run& r) {
  if (r.push_count == 0) return {};
  return std::span<const command_end>(batch_outcome(*t.pushes).ends)
      .subspan(r.first_push, r.push_count);
}

// True while another run builds the out.bin this one's playbook takes.
bool dir_being_built(const run_table& t, const live_run& r) {
  return std::any_of(t.runs.begin(), t.runs.end(), [&](const auto& o) {
    return o.get() != &r && o->step == run_step::building && o->binary == r.binary;
  });
}

// Its pushes are over (or it has none): launched, unless a cancel or a stop came first, once
// no other run builds its out.bin.
void after_pushes(run_table& t, const site& where, poll_memory& memory, live_run& r) {
  r.f.d.pushes_ms = monotonic_ms() - r.pushes_started;
  if (r.cancelled) return cancel(t, where, memory, r);
  end_pushes(r.f.plan, r.f.record, ends_of(t, r), t.stop_signal, where, r.f.d);
  if (t.stop_signal != 0) return stop(t, where, memory, r);
  if (dir_being_built(t, r)) {
    r.step = run_step::held;
    return;
  }
  launch(t, where, memory, r);
}

// The builds running now, by out.bin.
std::vector<std::string> building_now(const run_table& t) {
  std::vector<std::string> building;
  for (const auto& o : t.runs) {
    if (o->step == run_step::building) building.push_back(o->binary);
  }
  return building;
}

// Its build's outcome goes into the record, which then says pushing, and a failed build is
// said once.
void take_build(const site& where, poll_memory& memory, live_run& r) {
  const build_job& job = *r.build;
  deployment& d = r.f.d;
  d.build = job.outcome;
  d.build_ms = build_ms(job);
  if (std::string warning = build_warning(job); !warning.empty())
    d.events.push_back({.level = priority::warning, .text = std::move(warning)});
  report_events(d, r.f.prefix);
  d.events.clear();
  if (memory.state) {
    r.f.attempt.record.set("build", d.build);
    save_run(*memory.state, where, r.f.attempt, run_state::pushing);
  }
  r.build.reset();
}

// Its turn for a build slot: an out.bin that another build of its dir left meanwhile is
// taken as it is.
void start_build_of(const site& where, const poll_memory& memory, live_run& r) {
  struct stat st {};
  if (r.waited_for_dir && stat(r.binary.c_str(), &st) == 0) {
    r.step = run_step::push;
    return;
  }
  notify_status(status_label(r.f.record) + ": building");
  // Its keeper writes the build's output tail in the run's folder.
  const unique_fd run_dir = memory.state ? open_run(*memory.state, r.f.attempt.name) : unique_fd{};
  r.build = start_build(r.f.record, where, run_dir.fd);
  r.step = run_step::building;
}

// One switch: what the run does next from where it stands; never waits.
void advance(run_table& t, const site& where, poll_memory& memory, live_run& r) {
  switch (r.step) {
    case run_step::begin:
      // The scan found it not due after all (its start message was not given).
      if (r.f.d.result != outcome::pushed) return hand_back(t, memory, r, deploy_end::left);
      r.binary = binary_path(r.f.record, where);
      r.step = r.f.plan.build && !r.f.retry ? run_step::slot : run_step::push;
      return advance(t, where, memory, r);
    case run_step::slot: {
      if (r.cancelled) return cancel(t, where, memory, r);
      // A stop starts no build; the run stays as its record says, for the next start.
      if (t.stop_signal != 0) return;
      const std::vector<std::string> building = building_now(t);
      if (!may_start_build(r.binary, building, where)) {
        r.waited_for_dir = r.waited_for_dir ||
                           std::find(building.begin(), building.end(), r.binary) != building.end();
        return;
      }
      start_build_of(where, memory, r);
      return advance(t, where, memory, r);
    }
    case run_step::building:
      if (!step_build(*r.build, monotonic_ms())) return;
      if (r.build->cancelled || r.cancelled) {
        r.build.reset();
        return cancel(t, where, memory, r);
      }
      take_build(where, memory, r);
      r.step = run_step::push;
      return advance(t, where, memory, r);
    case run_step::push:
      if (r.cancelled) return cancel(t, where, memory, r);
      if (r.f.retry) return launch(t, where, memory, r);
      if (t.stop_signal != 0) {
        r.f.d.pushes_ms = 0;
        end_pushes(r.f.plan, r.f.record, {}, t.stop_signal, where, r.f.d);
        return stop(t, where, memory, r);
      }
      begin_pushes(t, where, memory, r);
      if (r.step == run_step::push) after_pushes(t, where, memory, r);
      return;
    case run_step::pushing:
      if (batch_range_quiet(*t.pushes, r.first_push, r.push_count))
        after_pushes(t, where, memory, r);
      return;
    case run_step::held:
      if (r.cancelled) return cancel(t, where, memory, r);
      if (t.stop_signal != 0) return stop(t, where, memory, r);
      if (!dir_being_built(t, r)) launch(t, where, memory, r);
      return;
    case run_step::over:
      return;
  }
}

bool names(const cancel_target& target, const live_run& r) {
  if (r.step == run_step::over || r.cancelled) return false;
  if (!due_there_before(r.f, target.asked)) return false;
  if (target.exp_id) return *target.exp_id == r.f.record.exp_id;
  return !r.f.attempt.name.empty() && target.run == r.f.attempt.name;
}

// SIGTERM and SIGHUP held while the road's pushes run and read from a descriptor, so that a
// stop lets the running pushes end; a SIGHUP the caller holds already stays the caller's.
struct held_road_signals {
  sigset_t old{};
  bool blocked = false;
  unique_fd fd;
  std::optional<signal_disposition> no_sigint;
  std::optional<signal_disposition> no_sigquit;

  void hold() {
    if (blocked) return;
    // A ^C is for the commands.
    no_sigint.emplace(SIGINT, SIG_IGN);
    no_sigquit.emplace(SIGQUIT, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    if (sigprocmask(SIG_BLOCK, nullptr, &old) == 0 && !sigismember(&old, SIGHUP))
      sigaddset(&set, SIGHUP);
    blocked = sigprocmask(SIG_BLOCK, &set, &old) == 0;
    if (blocked) fd = unique_fd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  void give_back() {
    fd.reset();
    if (blocked) sigprocmask(SIG_SETMASK, &old, nullptr);
    blocked = false;
    no_sigint.reset();
    no_sigquit.reset();
  }
  held_road_signals() = default;
  held_road_signals(const held_road_signals&) = delete;
  held_road_signals& operator=(const held_road_signals&) = delete;
  ~held_road_signals() { give_back(); }

  int take() {
    signalfd_siginfo info{};
    int got = 0;
    while (fd.valid() && ::read(fd.fd, &info, sizeof info) == sizeof info) got = info.ssi_signo;
    return got;
  }
};

}  // namespace

void add_run(run_table& t, due_file f, int dir_fd) {
  auto r = std::make_unique<live_run>();
  r->f = std::move(f);
  r->dir = unique_fd(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  t.runs.push_back(std::move(r));
}

void advance_runs(run_table& t, const site& where, poll_memory& memory) {
  if (t.pushes) (void)step_batch(*t.pushes);
  // In the table's order: builds take their slots, and runs their place in the pushes, so.
  for (const auto& r : t.runs) advance(t, where, memory, *r);
  // A build that ended in this step frees its slot and its dir for those after it.
  for (const auto& r : t.runs) {
    if (r->step == run_step::slot || r->step == run_step::held) advance(t, where, memory, *r);
  }
  if (t.pushes && !runs_pushing(t)) t.pushes.reset();
}

namespace {

std::vector<int> run_descriptors(const run_table& t) {
  std::vector<int> fds;
  if (t.pushes) batch_descriptors(*t.pushes, fds);
  for (const auto& r : t.runs) {
    if (r->build) build_descriptors(*r->build, fds);
  }
  return fds;
}

}  // namespace

void listen_runs(const run_table& t, wait_list& list) {
  for (int fd : run_descriptors(t)) listen(list, fd, wake_source::child_end);
}

int64_t next_run_at(const run_table& t) {
  int64_t at = t.pushes ? batch_next_at(*t.pushes) : INT64_MAX;
  for (const auto& r : t.runs) {
    if (r->build) at = std::min(at, build_next_at(*r->build));
    // A run made but not stepped yet steps at once.
    if (r->step == run_step::begin || r->step == run_step::push) at = monotonic_ms();
  }
  return at;
}

bool run_child_ended(run_table& t, pid_t pid, int status) {
  if (t.pushes && batch_child_ended(*t.pushes, pid, status)) return true;
  return std::any_of(t.runs.begin(), t.runs.end(), [&](const auto& r) {
    return r->build && build_child_ended(*r->build, pid, status);
  });
}

void stop_runs(run_table& t, int stop_signal) {
  if (t.stop_signal == 0) t.stop_signal = stop_signal;
  if (t.pushes) hold_batch_starts(*t.pushes);
}

bool runs_pushing(const run_table& t) {
  return std::any_of(t.runs.begin(), t.runs.end(),
                     [](const auto& r) { return r->step == run_step::pushing; });
}

int cancel_runs(run_table& t, const cancel_target& target, const std::string& request) {
  int found = 0;
  for (const auto& r : t.runs) {
    if (!names(target, *r)) continue;
    ++found;
    r->cancelled = true;
    r->cancelled_in = r->step;
    r->asked_by.push_back(request);
    if (r->step == run_step::pushing) hold_batch_commands(*t.pushes, r->first_push, r->push_count);
    if (r->build) cancel_build(*r->build, monotonic_ms());
  }
  return found;
}

std::vector<std::unique_ptr<live_run>> take_over(run_table& t) {
  std::vector<std::unique_ptr<live_run>> over;
  for (auto& r : t.runs) {
    if (r->step == run_step::over) over.push_back(std::move(r));
  }
  std::erase_if(t.runs, [](const auto& r) { return !r; });
  return over;
}

std::string runs_status(const run_table& t) {
  if (t.runs.empty()) return "";
  std::string line = counted(static_cast<int64_t>(t.runs.size()), "experiment") + " deploying";
  const auto builds = std::count_if(t.runs.begin(), t.runs.end(),
                                    [](const auto& r) { return r->step == run_step::building; });
  if (builds > 0) line += ", " + counted(builds, "build") + " running";
  for (const auto& r : t.runs) {
    if (r->step == run_step::slot)
      line += ", " + status_label(r->f.record) + " waiting for a build slot";
  }
  if (t.pushes) {
    line +=
        ", " + counted(static_cast<int64_t>(batch_unended(*t.pushes)), "push", "pushes") + " left";
  }
  return line;
}

void run_to_end(run_table& t, const site& where, poll_memory& memory, scan_result& result) {
  held_road_signals held;
  for (;;) {
    // Launched once every push has ended, with the stops given back: a launch line that
    // blocks holds up no stop.
    if (t.pushes) (void)step_batch(*t.pushes);
    if (!t.pushes || batch_unended(*t.pushes) == 0) held.give_back();
    advance_runs(t, where, memory);
    for (auto& r : take_over(t)) {
      if (r->launched) result.launches.push_back(std::move(*r->launched));
      if (r->cancel) result.cancelled.push_back(std::move(*r->cancel));
    }
    // After a stop, no build is waited for.
    if (t.runs.empty() || (t.stop_signal != 0 && !runs_pushing(t))) break;
    if (t.pushes) held.hold();
    const std::vector<int> fds = run_descriptors(t);
    std::vector<pollfd> wait;
    wait.push_back({held.fd.fd, POLLIN, 0});
    for (int fd : fds) wait.push_back({fd, POLLIN, 0});
    const int64_t at = next_run_at(t);
    const int timeout = at == INT64_MAX
                            ? 60000
                            : static_cast<int>(std::clamp<int64_t>(at - monotonic_ms(), 0, 60000));
    if (::poll(wait.data(), wait.size(), timeout) < 0 && errno != EINTR) ::poll(nullptr, 0, 10);
    if (const int sig = held.take()) {
      stop_runs(t, sig);
      result.stop_signal = sig;
    }
  }
  if (t.retry_at != 0 && (result.retry_at == 0 || t.retry_at < result.retry_at))
    result.retry_at = t.retry_at;
  t.retry_at = 0;
}
