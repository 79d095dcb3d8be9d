// A starting service takes up the runs an earlier instance left.
#include "resume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/poll.h>  // not <poll.h>: src/poll.h is on the include path
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "deploy/commands.h"
#include "deploy/execute.h"
#include "deploy/runner.h"
#include "exp/description_file.h"
#include "exp/reader.h"
#include "fd.h"
#include "report.h"
#include "runs/cancelled.h"
#include "runs/identity.h"
#include "runs/record.h"
#include "runs/run.h"
#include "scope.h"
#include "service.h"
#include "text.h"

namespace {

std::string label_of(const site& where, const kv_fields& f) {
  return shown(join_path(where.drop_dir, f.get("file").value_or(""))) + " (exp " +
         f.get("exp_id").value_or("?") + ")";
}

std::string name_of(const kv_fields& f) {
  return quoted(f.get("name").value_or(""));
}

uint64_t number(const std::optional<std::string>& text) {
  return text ? std::strtoull(text->c_str(), nullptr, 10) : 0;
}

// The keeper the fields name, when the process now holding its pid is that keeper.
unique_fd keeper_pidfd(const kv_fields& f) {
  return ::keeper_pidfd(static_cast<pid_t>(number(f.get("pid"))), f.get("start_time"),
                        f.get("boot_id"));
}

// The record names that keeper, or none yet (its launch was cut short before it said).
bool names_keeper(const kv_fields& record, const kv_fields& keeper) {
  if (!record.get("keeper_pid")) return true;
  return record.get("keeper_pid") == keeper.get("pid") &&
         record.get("keeper_start") == keeper.get("start_time") &&
         record.get("boot_id") == keeper.get("boot_id");
}

// Its keeper wrote how it ended, perhaps while no service ran.
void report_end_from(service& s, kept_run& r, const kv_fields& end, int status) {
  report_playbook_end(s, r, label_of(s.where, r.record), name_of(r.record),
                      static_cast<int64_t>(number(r.record.get("seconds"))),
                      {.status = status,
                       .ended = end.get("ended").value_or(rfc3339_utc(std::time(nullptr))),
                       .duration_s = end.get("duration_s").value_or("0"),
                       .at_limit = end.get("time_limit") == "1"});
}

// Gone without an end: the host went down, or the keeper was killed. Its playbook may run on.
void report_lost(service& s, kept_run& r, const std::optional<kv_fields>& keeper) {
  save_run(s.state, s.where, r, run_state::lost);
  std::string line = label_of(s.where, r.record) + ": the playbook of " + name_of(r.record) +
                     " is lost: its keeper ended without saying how it ended";
  if (keeper && keeper->get("boot_id") == boot_id()) {
    const pid_t pid = static_cast<pid_t>(number(keeper->get("command_pid")));
    const std::optional<process_identity> id = pid > 0 ? identity_of(pid) : std::nullopt;
    if (id && !id->zombie && std::to_string(id->start_time) == keeper->get("command_start"))
      line += "; the playbook (pid " + std::to_string(pid) + ") still runs";
  }
  report(priority::warning, line);
}

// The end of a run whose keeper is gone: from its end file, or lost.
void settle_gone(service& s, kept_run& r, int dir_fd) {
  const std::optional<kv_fields> end = read_fields(dir_fd, "end");
  const std::optional<int> status = end ? end_status(*end) : std::nullopt;
  if (status) return report_end_from(s, r, *end, *status);
  report_lost(s, r, read_fields(dir_fd, "keeper"));
}

// True while a keeper holds the run's lock; the lock is not kept.
bool keeper_holds(int dir_fd) {
  unique_fd lock(::openat(dir_fd, "lock", O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!lock.valid()) return false;
  int rc;
  while ((rc = flock(lock.fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return rc != 0 && errno == EWOULDBLOCK;
}

// The keeper writes its file right after its fork; one that holds the lock is about to.
std::optional<kv_fields> keeper_file(int dir_fd) {
  for (int round = 0; round < 200; ++round) {
    if (std::optional<kv_fields> f = read_fields(dir_fd, "keeper")) return f;
    usleep(10000);
  }
  return std::nullopt;
}

// The description file, when it still holds what the run deploys, goes as the launch had it go.
void remove_if_same(const site& where, const kv_fields& f, const std::string& content) {
  unique_fd dir = open_drop_dir(where);
  const std::string name = f.get("file").value_or("");
  if (!dir.valid() || name.empty() || name.find('/') != std::string::npos) return;
  std::string now;
  const file_read got = read_file(dir.fd, name, false, now);
  if (got.error == 0 && now == content) (void)unlinkat(dir.fd, name.c_str(), 0);
}

// A keeper that holds the run's lock was launched, whatever the record could last say (a kill
// or a full folder before its launched state): the record learns its keeper from the keeper's
// own file, and says launched, before anything acts on it; its file goes, as the launch had it.
void take_as_launched(service& s, kept_run& r, int dir_fd, const kv_fields& keeper,
                      run_state state) {
  if (!r.record.get("keeper_pid")) {
    r.record.set("keeper_pid", keeper.get("pid").value_or(""));
    r.record.set("keeper_start", keeper.get("start_time").value_or(""));
    r.record.set("boot_id", keeper.get("boot_id").value_or(""));
  }
  if (state == run_state::launched) return;
  if (const std::optional<std::string> content = read_small(dir_fd, "description"))
    remove_if_same(s.where, r.record, *content);
  save_run(s.state, s.where, r, run_state::launched);
}

// A keeper whose own file a full folder kept out is known by the run's lock it holds (the
// kernel's lock table names the service that took the lock for it, not the keeper): what
// the kernel says of that keeper stands for its file.
std::optional<kv_fields> lock_holder(int dir_fd) {
  unique_fd lock(::openat(dir_fd, "lock", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const std::optional<pid_t> pid =
      lock.valid() ? process_with_file(lock.fd, KEEPER_NAME) : std::nullopt;
  const std::optional<process_identity> id = pid ? identity_of(*pid) : std::nullopt;
  if (!id) return std::nullopt;
  kv_fields f;
  f.add("pid", std::to_string(id->pid));
  f.add("start_time", std::to_string(id->start_time));
  f.add("boot_id", id->boot_id);
  return f;
}

void adopt(service& s, kept_run& r, int dir_fd, run_state state) {
  std::optional<kv_fields> keeper = keeper_file(dir_fd);
  if (!keeper) keeper = lock_holder(dir_fd);
  unique_fd pidfd = keeper ? keeper_pidfd(*keeper) : unique_fd{};
  if (!pidfd.valid()) return settle_gone(s, r, dir_fd);
  const pid_t pid = static_cast<pid_t>(number(keeper->get("pid")));
  take_as_launched(s, r, dir_fd, *keeper, state);
  // A keeper an earlier version started is still in the unit's control group.
  keep_in_scope(pid, r.name, s.scope_said);
  running_playbook p;
  p.label = label_of(s.where, r.record);
  p.name = name_of(r.record);
  p.started = monotonic_ms();
  p.pidfd = std::move(pidfd);
  p.seconds = static_cast<int64_t>(number(r.record.get("seconds")));
  p.attempt = std::move(r);
  p.adopted = true;
  s.playbooks[pid] = std::move(p);
}

// A launch that an earlier instance wrote down and never made: made now, once.
void complete_launch(service& s, kept_run& r) {
  unique_fd dir = open_run(s.state, r.name);
  const std::optional<std::string> content =
      dir.valid() ? read_small(dir.fd, "description") : std::nullopt;
  const std::string label = label_of(s.where, r.record);
  if (!content) {
    save_run(s.state, s.where, r, run_state::launch_failed);
    return report(label + ": its launch was cut short and its description is gone; not launched");
  }
  remove_if_same(s.where, r.record, *content);
  const exp_record record = parse_description(*content);
  const int32_t seconds = static_cast<int32_t>(number(r.record.get("seconds")));
  const run_hold hold = hold_run(s.state, r);
  pid_t pid = -1;
  std::string failure;
  unique_fd channel;
  exec_prog_background(launch_command(record, seconds, s.where), &pid, &failure,
                       playbook_limit(seconds, s.where), &channel, hold.dir.fd, hold.lock.fd);
  record_launch(s.state, s.where, r, pid);
  if (pid <= 0) return report(label + ": " + failure);
  report(priority::notice, label + ": launched " + name_of(r.record) +
                               ", whose launch the service's end had cut short");
  running_playbook p;
  p.label = label;
  p.name = name_of(r.record);
  p.started = monotonic_ms();
  p.pidfd = open_pidfd(pid);
  p.seconds = seconds;
  p.channel = std::move(channel);
  p.attempt = std::move(r);
  s.playbooks[pid] = std::move(p);
}

// A cancel that the service's end cut short is not taken up again (its steps are not known to
// be safe to repeat): a playbook still running is ended, as asked, and the run is cancelled.
void settle_cut_cancel(service& s, kept_run& r, int dir_fd) {
  std::string line = label_of(s.where, r.record) + ": the cancel of " + name_of(r.record) +
                     " was cut short by the service's end";
  const std::optional<kv_fields> keeper = keeper_holds(dir_fd) ? keeper_file(dir_fd) : std::nullopt;
  const unique_fd pidfd = keeper ? keeper_pidfd(*keeper) : unique_fd{};
  // Only the keeper the record names is signalled, as a cancel does.
  if (pidfd.valid() && !names_keeper(r.record, *keeper)) {
    line += "; its keeper could not be identified; the playbook may still run";
  } else if (pidfd.valid() && signal_pidfd(pidfd.fd, SIGTERM) == 0) {
    line += "; its playbook still ran and is being ended";
  }
  line += "; its nodes may not all be set free";
  r.record.set("cancel_cut", "1");
  r.record.set("cancelled", rfc3339_utc(std::time(nullptr)));
  save_run(s.state, s.where, r, run_state::cancelled);
  report(priority::warning, line);
}

// A file cancelled by an earlier instance whose end came before the removal, or that could not
// be removed: it goes now if it still is the version cancelled (by its version, or for an
// older record by the content kept); one that still cannot be removed never deploys.
void finish_cancel_removal(service& s, kept_run& r, int dir_fd) {
  const std::optional<cancelled_version> v =
      cancelled_of(r.name, r.record, read_small(dir_fd, "description"));
  unique_fd drop = open_drop_dir(s.where);
  // The service ends without its folder: the record stays as it is for the next start.
  if (v && !drop.valid()) return;
  if (!v) {
    clear_removing(r.record);
    return save_run(s.state, s.where, r, run_state::cancelled);
  }
  std::string now;
  const file_read got = read_file(drop.fd, v->file, false, now);
  if (got.error == 0 && is_cancelled_version(*v, got.st, now) &&
      unlinkat(drop.fd, v->file.c_str(), 0) != 0 && errno != ENOENT) {
    unremoved_file u{.version = *v, .run = r};
    u.version.reason = std::strerror(errno);
    u.run.record.set(CANNOT_REMOVE_FIELD, u.version.reason);
    save_run(s.state, s.where, u.run, run_state::cancelled);
    s.files.unremoved.push_back(std::move(u));
    return;
  }
  clear_removing(r.record);
  save_run(s.state, s.where, r, run_state::cancelled);
}

void resume_run(service& s, kept_run& r, run_state state) {
  unique_fd dir = open_run(s.state, r.name);
  if (!dir.valid()) return;
  if (state == run_state::cancelled && r.record.get(REMOVING_FIELD))
    return finish_cancel_removal(s, r, dir.fd);
  if (state == run_state::cancelling) return settle_cut_cancel(s, r, dir.fd);
  // The run's lock, not the state its record last got, tells whether its playbook runs.
  if (state != run_state::ended && state != run_state::overran && state != run_state::cancelled &&
      keeper_holds(dir.fd))
    return adopt(s, r, dir.fd, state);
  // A deployment cut short before its launch: its file stays, and deploys as a new run.
  if (state == run_state::building || state == run_state::pushing ||
      state == run_state::not_launched)
    return save_run(s.state, s.where, r, run_state::stopped);
  if (state != run_state::launching && state != run_state::launched) return;
  if (state == run_state::launched || read_fields(dir.fd, "keeper"))
    return settle_gone(s, r, dir.fd);
  dir.reset();
  complete_launch(s, r);
}

std::vector<std::string> run_names(const state_folder& st) {
  std::vector<std::string> names = names_in(st.runs.fd);
  // The service's temporary files begin with a dot.
  std::erase_if(names, [](const std::string& n) { return n[0] == '.'; });
  return names;
}

// What is not a run of ours (a link, a file, a folder without a readable record) is never
// trusted: it goes to aside/, said once, and a later start does not see it again.
void set_run_aside(service& s, const std::string& name) {
  const std::string to = move_aside(s.state.dir.fd, s.state.runs.fd, name);
  if (to.empty()) return;
  report(priority::warning, s.where.state_dir + "runs/" + shown(name) +
                                ": not a run's folder with a readable record; moved to " +
                                s.where.state_dir + shown(to));
}

// A state this version does not know is a later version's: what it means is not known here,
// so the run is left as it stands (kept, shown) and never acted on.
void leave_unknown(service& s, const std::string& name, const kv_fields& record) {
  report(priority::warning, s.where.state_dir + "runs/" + shown(name) + ": its state " +
                                quoted(record.get("state").value_or("")) +
                                " is not one this version knows; the run is left as it is");
}

}  // namespace

void resume_runs(service& s) {
  if (!s.state.runs.valid()) return;
  const std::string ours = absolute_folder(s.where.drop_dir);
  for (const std::string& name : run_names(s.state)) {
    unique_fd dir = open_run(s.state, name);
    std::optional<kv_fields> record =
        dir.valid() ? read_fields(dir.fd, "record") : std::optional<kv_fields>{};
    if (!record) {
      set_run_aside(s, name);
      continue;
    }
    // A request is served once: the runs it touched name it.
    for (std::string& request : record->all("cancel_request")) s.served.insert(std::move(request));
    if (record->get("drop_dir") != ours) continue;
    const std::optional<run_state> state = record_state(*record);
    if (!state) {
      leave_unknown(s, name, *record);
      continue;
    }
    kept_run r{name, std::move(*record)};
    resume_run(s, r, *state);
  }
}

void reap_adopted(service& s) {
  for (auto it = s.playbooks.begin(); it != s.playbooks.end();) {
    running_playbook& p = it->second;
    pollfd ended{p.pidfd.fd, POLLIN, 0};
    if (!p.adopted || ::poll(&ended, 1, 0) != 1) {
      ++it;
      continue;
    }
    unique_fd dir = open_run(s.state, p.attempt.name);
    if (dir.valid()) settle_gone(s, p.attempt, dir.fd);
    it = s.playbooks.erase(it);
  }
}
