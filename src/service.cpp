// The service: its state (the folder's lock, the files it remembers, the playbooks that run)
// and its one wait; each wake reports the playbooks that ended and, when asked to, scans.
#include "service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "cancel/serve.h"
#include "clock.h"
#include "deploy/keeper.h"
#include "deploy/runner.h"
#include "exp/description_file.h"
#include "lock.h"
#include "notify.h"
#include "report.h"
#include "resume.h"
#include "run_table.h"
#include "runs/recap.h"
#include "runs/retain.h"
#include "scope.h"
#include "text.h"

namespace {

// Folder changes and settling files bring a scan forward, but no closer than this to the
// last one's start.
constexpr int64_t FOLDER_SCAN_SPACING_MS = 1000;

// While runs are deployed their status is sent as it changes, no oftener than this.
constexpr int64_t STATUS_SPACING_MS = 1000;

int64_t interval_ms(const service& s) {
  return int64_t{s.where.poll_interval} * 1000;
}

// Ended runs past their keeping go at the start, then once a day: a deadline of the wait.
void prune_if_due(service& s) {
  if (monotonic_ms() < s.prune_at) return;
  (void)prune_runs(s.state, s.where, std::time(nullptr));
  s.prune_at = monotonic_ms() + int64_t{std::max(s.where.runs_pruned_every, 1)} * 1000;
}

// Its running time is its main process's, as its keeper tells it, not counting what the keeper
// then ended of what it left behind.
void report_reaped(service& s, running_playbook& p, int status) {
  kept_end end;
  const bool told = heard_end(p.channel.fd, end);
  const int64_t ran_ms = told && end.ran_ms >= 0 ? end.ran_ms : monotonic_ms() - p.started;
  report_playbook_end(s, p.attempt, p.label, p.name, p.seconds,
                      {.status = status,
                       .ended = rfc3339_utc(std::time(nullptr)),
                       .duration_s = duration_text(ran_ms),
                       .at_limit = told && end.at_limit});
}

}  // namespace

// A playbook its keeper ended at its time limit is said to have overrun, once, and how far.
// The record says it ended before the line does: a kill between the two loses the line,
// and a restarted service cannot report it again.
void report_playbook_end(service& s, kept_run& r, const std::string& label, const std::string& name,
                         int64_t seconds, const playbook_end& e) {
  set_playbook_end(r.record, e);
  // The recap its keeper kept is read from the keeper's end file, whichever wait heard the end.
  if (const unique_fd dir = open_run(s.state, r.name); dir.valid()) {
    if (const std::optional<kv_fields> end = read_fields(dir.fd, "end")) set_recap(r.record, *end);
  }
  note_outcomes(s.state.ledger, s.state.dir.fd, s.where, recap_outcomes(r.record.all("recap")),
                "playbook", r.name, std::time(nullptr));
  save_run(s.state, s.where, r, e.at_limit ? run_state::overran : run_state::ended);
  const auto ran_s = static_cast<int64_t>(std::strtoll(e.duration_s.c_str(), nullptr, 10));
  if (e.at_limit) return report(priority::warning, overran_text(label, name, seconds, ran_s));
  const int status = e.status.value_or(0);
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  report(clean ? priority::notice : priority::warning, label + ": the playbook of " + name + " " +
                                                           ended_text(status) + " after " +
                                                           span_text(ran_s));
}

std::string overran_text(const std::string& label, const std::string& name, int64_t duration,
                         int64_t ran_s) {
  duration = std::max<int64_t>(duration, 0);
  return label + ": the playbook of " + name + " overran its " + span_text(duration) + " by " +
         span_text(ran_s - duration) + " and was ended";
}

namespace {

void answer_requests(service& s) {
  std::vector<cancelled_push> none;
  (void)gather_requests(s);
  serve_requests(s, none);
}

// Orphans a push left behind come here too; only playbooks are reported.
void reap_playbooks(service& s) {
  reap_adopted(s);
  for (const child_end& end : reap_children()) {
    const auto it = s.playbooks.find(end.pid);
    if (it == s.playbooks.end()) {
      if (!run_child_ended(s.runs, end.pid, end.status)) take_child_end(s, end.pid, end.status);
      continue;
    }
    report_reaped(s, it->second, end.status);
    s.playbooks.erase(it);
  }
}

// Without a pidfd (an old kernel) the end is found by the reap of a later wake.
void record_launches(service& s, std::vector<started_playbook>& launches) {
  for (started_playbook& l : launches) {
    keep_in_scope(l.pid, l.attempt.name, s.scope_said);
    unique_fd pidfd = open_pidfd(l.pid);
    s.playbooks[l.pid] = {.label = std::move(l.label),
                          .name = std::move(l.name),
                          .started = l.started,
                          .pidfd = std::move(pidfd),
                          .seconds = l.seconds,
                          .channel = std::move(l.channel),
                          .attempt = std::move(l.attempt)};
  }
}

// A test's clock step: the file holds the seconds added to the site's own offset.
void take_clock_step(service& s) {
  if (s.where.clock_step_file.empty()) return;
  std::string text;
  if (FILE* f = std::fopen(s.where.clock_step_file.c_str(), "r")) {
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
  }
  s.where.clock_offset_ms = s.base_offset_ms + int64_t{read_decimal(text)} * 1000;
}

service_end end_of(const scan_result& r) {
  return {r.folder_error, r.lock_error, 0};
}

// The runs that are over leave the table: a launched one's playbook is watched, a cancelled
// one's requests answered.
void take_runs_over(service& s, std::vector<cancelled_push>& cancelled) {
  std::vector<started_playbook> launches;
  for (auto& r : take_over(s.runs)) {
    if (r->launched) launches.push_back(std::move(*r->launched));
    if (r->cancel) cancelled.push_back(std::move(*r->cancel));
  }
  record_launches(s, launches);
  if (s.runs.retry_at != 0 && (s.retry_at == 0 || s.runs.retry_at < s.retry_at))
    s.retry_at = s.runs.retry_at;
  s.runs.retry_at = 0;
}

// Every run one step; those that are over leave the table.
void step_runs(service& s) {
  std::vector<cancelled_push> cancelled;
  advance_runs(s.runs, s.where, s.files);
  take_runs_over(s, cancelled);
  if (!cancelled.empty()) serve_requests(s, cancelled);
}

// The holds of the runs this service deploys and watches, as their records give them.
std::vector<run_holding> run_holds(const service& s) {
  std::vector<run_holding> holds;
  const auto add = [&](const kv_fields& record) {
    if (std::optional<run_holding> h = run_holding_of(record, s.where.node_guard))
      holds.push_back(std::move(*h));
  };
  for (const auto& r : s.runs.runs) add(r->f.attempt.record);
  for (const auto& [pid, p] : s.playbooks) add(p.attempt.record);
  for (const run_stop& st : s.stops) add(st.attempt.record);
  return holds;
}

// Opens the folder, lets the lock and the watch follow it, scans it and makes a run of each
// file that falls due.
scan_result scan(service& s) {
  s.scan_started = monotonic_ms();
  s.folder_changed = false;
  scan_result r;
  unique_fd dir = open_drop_dir(s.where);
  if (!dir.valid()) {
    r.folder_error = errno;
  } else if (int err = follow_lock(s.where, s.lock, dir.fd)) {
    r.lock_error = err;
  } else {
    (void)watch_folder(s.wake, dir.fd);
    if (reopen_state(s.where, dir.fd, s.state)) {
      // Recorded again: the reported file is brought up to date, old runs go at the next wake.
      s.files.reports_changed = true;
      s.prune_at = 0;
      if (!s.requests_dir.valid()) open_requests(s);
    }
    // The listing closes its descriptor; the runs keep one of their own.
    const unique_fd kept(fcntl(dir.fd, F_DUPFD_CLOEXEC, 0));
    s.files.runs = run_holds(s);
    r = scan_folder(s.where, std::move(dir), s.files);
    for (due_file& f : r.due) add_run(s.runs, std::move(f), kept.fd);
    r.due.clear();
  }
  s.scan_ended = monotonic_ms();
  s.settled_at = r.settled_at;
  s.retry_at = r.retry_at;
  step_runs(s);
  // Without a watch, requests are taken at each scan at least.
  answer_requests(s);
  return r;
}

// The host clock's millisecond at which the next scan is due: the interval after the last
// one, or sooner for a start, a file that settles, a launch tried again, or a change in the
// folder.
int64_t next_scan_at(const service& s) {
  const int64_t host = host_clock_ms();
  const int64_t mono = monotonic_ms();
  int64_t at = host + (s.scan_ended + interval_ms(s) - mono);
  if (!s.where.wakeups) return at;
  // Files copied in one by one settle one by one: their wakes are spaced as changes are.
  const int64_t spaced = host + (s.scan_started + FOLDER_SCAN_SPACING_MS - mono);
  if (s.folder_changed) at = std::min(at, spaced);
  if (s.settled_at != 0) at = std::min(at, std::max(s.settled_at, spaced));
  if (s.retry_at != 0) at = std::min(at, s.retry_at);
  // Afresh at every wake: the zone and the clock of this moment decide it.
  const time_t start = next_start(s.files, schedule_time(s.where));
  if (start != 0) at = std::min(at, int64_t{start} * 1000 - s.where.clock_offset_ms);
  return at;
}

wake wait_for_wake(service& s) {
  const int64_t at = std::min(next_scan_at(s), host_clock_ms() + s.prune_at - monotonic_ms());
  arm_timer(s.wake, at);
  wait_list list;
  listen(list, s.wake.timer.fd, wake_source::timer);
  listen(list, s.wake.changes.fd, wake_source::changes);
  listen(list, s.wake.signals.fd, wake_source::signals);
  for (const auto& [pid, p] : s.playbooks) listen(list, p.pidfd.fd, wake_source::child_end);
  listen_stops(s, list);
  listen_runs(s.runs, list);
  listen(list, s.wake.requests.fd, wake_source::requests);
  // The timeout stands in for a timer that could not be had, and for a blind reap; the stops'
  // graces are monotonic and wake no scan.
  int64_t left = std::clamp<int64_t>(at - host_clock_ms(), 0, interval_ms(s));
  int64_t stop_at = std::min(next_stop_at(s), next_run_at(s.runs));
  // While runs are deployed the wait comes back each second, to send a status held back by
  // its spacing.
  if (!s.runs.runs.empty()) stop_at = std::min(stop_at, monotonic_ms() + STATUS_SPACING_MS);
  if (stop_at != INT64_MAX) left = std::clamp<int64_t>(stop_at - monotonic_ms(), 0, left);
  wake heard = wait_for(list, s.wake, static_cast<int>(left));
  if (!s.wake.timer.valid() && host_clock_ms() >= at) heard.deadline = true;
  return heard;
}

bool asks_for_scan(const service& s, const wake& heard) {
  if (!s.where.wakeups) return heard.deadline || heard.look_now;
  return heard.deadline || heard.clock_set || heard.rescan || heard.look_now;
}

// Lists the folder whose lock was taken once: the service is ready when it can read it.
int list_once(const unique_fd& folder) {
  unique_fd dup(fcntl(folder.fd, F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) return errno;
  unique_dir listing(fdopendir(dup.fd));
  if (!listing) return errno;
  dup.fd = -1;
  errno = 0;
  while (readdir(listing.get()) != nullptr) {
  }
  return errno;
}

// "exp 42 "Greenhouse"": read from the file once a scan rather than kept for every file.
std::string next_experiment(const service& s, const std::string& name) {
  std::string content;
  const file_read got = read_file(AT_FDCWD, join_path(s.where.drop_dir, name), false, content);
  if (got.error != 0 || !got.record) return shown(name);
  return "exp " + std::to_string(got.record->exp_id) + " " +
         quoted(text_or_empty(got.record->name).substr(0, STATUS_NAME_BYTES));
}

// What keeps running is the playbooks: their keepers outlive the service.
service_end stop(service& s, service_end end) {
  write_ledger(s.state.ledger, s.state.dir.fd);
  notify_status("stopped; " + counted(static_cast<int64_t>(s.playbooks.size()), "playbook") +
                " left running");
  notify_stopping();
  return end;
}

}  // namespace

service_end start_service(service& s) {
  folder_lock lock = lock_drop_dir(s.where);
  service_end end;
  if (!lock.folder.valid()) {
    end.folder_error = lock.error;
    return end;
  }
  if (lock.error != 0) {
    end.lock_error = lock.error;
    return end;
  }
  s.lock = std::move(lock.file);
  if (open_state(s.where, lock.folder.fd, s.state) == EWOULDBLOCK) {
    end.state_held = true;
    return end;
  }
  tell_not_recorded(s.where, s.state);
  s.files.state = &s.state;
  load_reports(s.where, s.files);
  resume_runs(s);
  load_served(s);
  prune_if_due(s);
  s.base_offset_ms = s.where.clock_offset_ms;
  if (int err = open_wake_sources(s.wake, s.where.clock_step_file)) {
    report("cannot set up the wait: " + std::string(std::strerror(err)) + "; scanning every " +
           std::to_string(s.where.poll_interval) + " s");
  }
  if (!s.wake.changes.valid()) {
    report("cannot watch " + s.where.drop_dir + ": " + std::strerror(s.wake.changes_error) +
           "; scanning every " + std::to_string(s.where.poll_interval) + " s");
  }
  open_requests(s);
  take_clock_step(s);
  end.folder_error = list_once(lock.folder);
  if (goes_on(end)) notify_ready();
  return end;
}

service_end service_step(service& s) {
  save_unsaved(s.where, s.state);
  reap_playbooks(s);
  advance_stops(s, monotonic_ms());
  const service_end end = end_of(scan(s));
  // Its runs are stepped to their end, each wake as the service's own loop would.
  while (!s.runs.runs.empty()) {
    wait_list list;
    listen_runs(s.runs, list);
    const int64_t at = next_run_at(s.runs);
    const int left = static_cast<int>(
        std::clamp<int64_t>(at == INT64_MAX ? 1000 : at - monotonic_ms(), 0, 1000));
    (void)wait_for(list, s.wake, left);
    reap_playbooks(s);
    step_runs(s);
  }
  write_ledger(s.state.ledger, s.state.dir.fd);
  return end;
}

namespace {

// The first step of the service's own loop: its runs go on in the wait.
service_end service_step_once(service& s) {
  save_unsaved(s.where, s.state);
  reap_playbooks(s);
  advance_stops(s, monotonic_ms());
  return end_of(scan(s));
}

// The status line, sent when it says something new, at most once a second: a manager that
// reads slowly would otherwise hold the service up on a full socket.
void tell_status(service& s) {
  if (monotonic_ms() - s.status_sent < STATUS_SPACING_MS) return;
  std::string line = status_line(s);
  if (line == s.status_said) return;
  notify_status(line);
  s.status_said = std::move(line);
  s.status_sent = monotonic_ms();
}

}  // namespace

service_end run_service(service& s) {
  // Requests left waiting are answered before the first scan could deploy what they name.
  answer_requests(s);
  // The first scan comes at once.
  service_end end = service_step_once(s);
  if (!goes_on(end)) return stop(s, end);
  notify_status(status_line(s));
  s.status_said = status_line(s);
  s.status_sent = monotonic_ms();
  for (;;) {
    write_ledger(s.state.ledger, s.state.dir.fd);
    const wake heard = wait_for_wake(s);
    save_unsaved(s.where, s.state);
    const size_t holding = s.playbooks.size() + s.stops.size();
    reap_playbooks(s);
    prune_if_due(s);
    advance_stops(s, monotonic_ms());
    // A run that ended freed its nodes: a file it refused is decided anew at once.
    const bool freed = s.files.refused > 0 && s.playbooks.size() + s.stops.size() < holding;
    // Read in this wait only: no push starts from now on, those running end or reach their
    // deadline, and then the service ends by the signal.
    if (heard.stop_signal != 0) stop_runs(s.runs, heard.stop_signal);
    if (heard.requests) answer_requests(s);
    step_runs(s);
    if (s.runs.stop_signal != 0) {
      if (!runs_pushing(s.runs)) return stop(s, {0, 0, s.runs.stop_signal});
      tell_status(s);
      continue;
    }
    if (heard.clock_set) take_clock_step(s);
    if (heard.folder) s.folder_changed = true;
    if (!asks_for_scan(s, heard) && !freed) {
      tell_status(s);
      continue;
    }
    if (heard.look_now) notify_reloading();
    end = end_of(scan(s));
    if (!goes_on(end)) return stop(s, end);
    if (heard.look_now) notify_ready();
    notify_status(status_line(s));
    s.status_said = status_line(s);
    s.status_sent = monotonic_ms();
  }
}

std::string status_line(const service& s) {
  std::string line = std::to_string(waiting_files(s.files)) + " waiting";
  const std::string* file = nullptr;
  const time_t start = next_start(s.files, schedule_time(s.where), &file);
  if (start != 0 && file) {
    line +=
        "; next " + next_experiment(s, *file) + " at " + format_local(start, "%Y-%m-%d %H:%M %Z");
  }
  line += "; " + counted(static_cast<int64_t>(s.playbooks.size()), "playbook") + " running";
  if (!s.stops.empty())
    line += "; " + counted(static_cast<int64_t>(s.stops.size()), "stop") + " running";
  const std::string deploying = runs_status(s.runs);
  return deploying.empty() ? line : line + "; " + deploying;
}

int report_end(const site& where, const service_end& end) {
  if (end.folder_error != 0) {
    print_fatal(FOLDER_FATAL, end.folder_error);
    return 1;
  }
  if (end.lock_error != 0) {
    report(priority::error, lock_failure(where, end.lock_error));
    return 1;
  }
  if (end.state_held) {
    report(priority::error, state_lock_failure(where));
    return 1;
  }
  return 0;
}
