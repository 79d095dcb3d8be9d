// Cancel requests as the service takes them: read safely, moved aside when they are not
// ours, and answered once what they name is cancelled.
#include "cancel/serve.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "cancel/ask.h"
#include "cancel/stop.h"
#include "deploy/schedule.h"
#include "exp/description_file.h"
#include "report.h"
#include "runs/cancelled.h"
#include "runs/read.h"
#include "runs/record.h"
#include "runs/run.h"
#include "runs/state.h"
#include "service.h"
#include "text.h"

namespace {

std::string requests_path(const service& s) {
  return s.where.state_dir + REQUESTS_FOLDER + "/";
}

// Names the service writes itself, or a writer's temporary: never a request.
bool not_a_request(const std::string& name) {
  return name.empty() || name[0] == '.' ||
         (name.size() > std::strlen(ANSWER_SUFFIX) && name.ends_with(ANSWER_SUFFIX));
}

// The state folder's aside/, as the runs' corrupt entries go there.
void set_request_aside(service& s, const std::string& name, const std::string& why) {
  const std::string to =
      move_aside(s.state.dir.fd, s.requests_dir.fd, name, std::string(REQUESTS_FOLDER) + "-");
  if (!to.empty()) {
    report(priority::warning, requests_path(s) + shown(name) + ": " + why + "; moved to " +
                                  s.where.state_dir + shown(to));
    return;
  }
  // Left where it is, it would be read again at every look: removed instead.
  const int err = errno;
  (void)unlinkat(s.requests_dir.fd, name.c_str(), 0);
  report(priority::warning, requests_path(s) + shown(name) + ": " + why +
                                "; removed, as it could not be moved aside (" + std::strerror(err) +
                                ")");
}

// A request: root's regular file, small, "format=1" and one of exp_id or run. Gives the
// reason it is not one, or empty.
std::string read_request(const service& s, const std::string& name, cancel_target& t) {
  struct stat st {};
  if (fstatat(s.requests_dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != geteuid()) return "not written by root";
  if (st.st_size > REQUEST_MAX_BYTES) return "larger than a request can be";
  unique_fd fd(
      ::openat(s.requests_dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!fd.valid() || fstat(fd.fd, &opened) != 0) return std::strerror(errno);
  if (opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) return "replaced while read";
  t.asked = opened.st_ctim;
  std::string text;
  char chunk[1024];
  for (ssize_t n; (n = ::read(fd.fd, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > REQUEST_MAX_BYTES) return "larger than a request can be";
  }
  t.request = name;
  return parse_request(text, t);
}

// A request served already stays only when it could not be removed: never served again,
// and once zul-check can wait for it no longer, moved aside with one warning.
void settle_served(service& s, const std::string& name) {
  const int dir = s.requests_dir.fd;
  if (unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return;
  const std::string why = std::strerror(errno);
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const int64_t longest = answer_wait_s(s.where, MAX_NODES);
  if (std::time(nullptr) - st.st_ctim.tv_sec < longest || s.served_aside.count(name) != 0) return;
  s.served_aside.insert(name);
  const std::string said =
      requests_path(s) + shown(name) + ": served already, and it cannot be removed (" + why + ")";
  const std::string to = move_aside(s.state.dir.fd, dir, name, std::string(REQUESTS_FOLDER) + "-");
  if (!to.empty())
    return report(priority::warning, said + "; moved to " + s.where.state_dir + shown(to));
  report(priority::warning,
         said + " nor moved aside (" + std::strerror(errno) + "); it is not served again");
}

// Served requests no longer in the folder need no memory: the served file keeps only those
// still there. An empty listing may be a failed one, and forgets nothing.
void forget_served(service& s, const std::vector<std::string>& names) {
  if (names.empty()) return;
  const std::set<std::string> listed(names.begin(), names.end());
  const auto gone = [&](const std::string& n) { return listed.count(n) == 0; };
  std::erase_if(s.served, gone);
  std::erase_if(s.served_aside, gone);
  if (std::erase_if(s.served_file, gone) > 0) write_served(s);
}

std::string target_text(const cancel_target& t) {
  return t.exp_id ? "exp " + std::to_string(*t.exp_id) : "run " + shown(t.run);
}

bool names_run(const cancel_target& t, const kept_run& r) {
  if (t.exp_id) return r.record.get("exp_id") == std::to_string(*t.exp_id);
  return !r.name.empty() && r.name == t.run;
}

// The waiting file's content goes into a run of its own (or the run of its launch tried
// again), with the version read, then the entry is removed if it still is that version. One
// that cannot be removed stays cancelled: its record says so, and it never deploys.
void cancel_file(service& s, int dir, const std::string& name, const struct stat& read,
                 const std::string& content, const exp_record& record, open_request& r) {
  const std::string label = exp_label(shown(join_path(s.where.drop_dir, name)), record);
  const auto seen = s.files.files.find(name);
  kept_run fresh;
  kept_run& run = seen != s.files.files.end() && !run_name(seen->second).empty()
                      ? seen->second.later->attempt
                      : fresh;
  if (&run == &fresh) {
    fresh.record.add("exp_id", std::to_string(record.exp_id));
    fresh.record.add("name", text_or_empty(record.name));
    fresh.record.add("file", name);
    fresh.record.add("drop_dir", absolute_folder(s.where.drop_dir));
    // Its run says when it was to start, as a launched one does.
    if (date_gives_day(record)) fresh.record.add("start", rfc3339_utc(start_time(record)));
  }
  run.record.set("cancelled", rfc3339_utc(std::time(nullptr)));
  run.record.add("cancel_request", r.name);
  mark_removing(run.record, read, content_hash(content));
  if (&run == &fresh) {
    begin_run(s.state, s.where, fresh, std::time(nullptr), record.exp_id, content,
              run_state::cancelled);
  } else {
    save_run(s.state, s.where, run, run_state::cancelled);
  }
  r.recorded = r.recorded || !run.name.empty();
  if (run.name.empty()) {
    const std::string line = label + ": not cancelled: its content could not be kept";
    report(priority::warning, line);
    r.lines.push_back(line);
    r.ok = false;
    return;
  }
  // No removal by descriptor: the entry is looked at through the folder just before.
  struct stat now {};
  const bool same = fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                    now.st_dev == read.st_dev && now.st_ino == read.st_ino &&
                    now.st_size == read.st_size && now.st_mtim.tv_sec == read.st_mtim.tv_sec &&
                    now.st_mtim.tv_nsec == read.st_mtim.tv_nsec;
  std::string line;
  bool removed = false;
  if (!same) {
    line = label + ": left: replaced since it was read (the version read is kept in run " +
           run.name + ")";
    r.ok = false;
  } else if (unlinkat(dir, name.c_str(), 0) != 0) {
    unremoved_file u = unremoved_now(name, read, content_hash(content), run, std::strerror(errno));
    save_run(s.state, s.where, run, run_state::cancelled);
    line = label + ": " + cannot_remove_text(u.version);
    s.files.unremoved.push_back(std::move(u));
    r.ok = false;
  } else {
    removed = true;
    line =
        label + ": cancelled while waiting; the file removed, its content kept in run " + run.name;
  }
  if (!run.record.get(CANNOT_REMOVE_FIELD)) {
    clear_removing(run.record);
    save_run(s.state, s.where, run, run_state::cancelled);
  }
  // Last: run may be the attempt this entry holds, which is over now.
  if (removed) {
    s.files.files.erase(name);
  } else if (seen != s.files.files.end() && !same) {
    if (seen->second.later) seen->second.later->attempt = kept_run{};
  } else if (seen != s.files.files.end()) {
    seen->second.later.reset();
    seen->second.state = file_state::cancelled;
  }
  report(r.ok ? priority::notice : priority::warning, line);
  r.lines.push_back(line);
  ++r.found;
}

// Every waiting description file the request names: settled and readable ones are
// cancelled, one still settling is left and named.
void cancel_waiting(service& s, open_request& r) {
  unique_fd dir = open_drop_dir(s.where);
  if (!dir.valid()) return;
  const int fd = dir.fd;
  // What is not a regular file is refused by read_file below.
  const std::vector<std::string> names = names_in(fd);
  const cancel_target& t = r.target;
  timespec clock{};
  (void)clock_gettime(CLOCK_REALTIME, &clock);
  std::string content;
  for (const std::string& name : names) {
    // Being deployed: its run answers for it.
    if (s.files.held.count(name) != 0) continue;
    const auto seen = s.files.files.find(name);
    // Launched or cancelled already, its removal having failed: not waiting.
    if (seen != s.files.files.end() &&
        (seen->second.state == file_state::launched || seen->second.state == file_state::cancelled))
      continue;
    if (!t.exp_id && (seen == s.files.files.end() || run_name(seen->second) != t.run)) continue;
    const file_read got = read_file(fd, name, false, content);
    if (got.error != 0 || !got.record) continue;
    if (t.exp_id && got.record->exp_id != *t.exp_id) continue;
    if (unremoved_version(s.files, name, got.st, content)) continue;
    if (!there_before(seen == s.files.files.end() ? nullptr : &seen->second, got.st, t.asked))
      continue;
    if (still_settling(got.st.st_mtim, clock)) {
      const std::string line = exp_label(shown(join_path(s.where.drop_dir, name)), *got.record) +
                               ": left: still being written; cancel it again once it has settled";
      r.lines.push_back(line);
      r.ok = false;
      ++r.found;
      continue;
    }
    cancel_file(s, fd, name, got.st, content, *got.record, r);
  }
}

// A run whose start message came after the request (to the second the record keeps) is
// another experiment than the one asked about.
bool begun_before(const kept_run& r, const timespec& asked) {
  const std::optional<int64_t> at = utc_seconds(r.record.get("announced").value_or(""));
  return !at || *at <= asked.tv_sec;
}

// Launched runs: each one's stop is a part of its own, answered when its renames are over. A
// run that another request is stopping already is named, and left to that one.
void cancel_launched(service& s, open_request& r) {
  std::vector<pid_t> keys;
  for (const auto& [pid, p] : s.playbooks) {
    if (names_run(r.target, p.attempt) && begun_before(p.attempt, r.target.asked))
      keys.push_back(pid);
  }
  for (const run_stop& st : s.stops) {
    if (!names_run(r.target, st.attempt) || st.request == r.name) continue;
    r.lines.push_back(st.label + ": being cancelled already (run " + st.attempt.name +
                      "); zul-check --run " + st.attempt.name + " tells how it ends");
    r.ok = false;
    ++r.found;
  }
  for (const pid_t key : keys) {
    ++r.found;
    r.recorded = true;  // begin_stop writes its name into the run's record
    request_part_begun(s, r.name);
    if (!begin_stop(s, key, r.name)) {
      request_part_done(s, r.name, {"a launched run could not be stopped: it ended meanwhile"},
                        false);
    }
  }
}

// Runs being deployed: each one's cancel is a part of its own, answered once that run has
// stopped, its running pushes over.
void cancel_deploying(service& s, open_request& r) {
  const int found = cancel_runs(s.runs, r.target, r.name);
  for (int k = 0; k < found; ++k) request_part_begun(s, r.name);
  r.found += found;
}

// A request of another kind than a cancel, answered at once.
void answer_other(service& s, const std::string& name, const cancel_target& t) {
  request_part_begun(s, name);
  if (t.kind != FORGET_NODE_KIND) {
    return request_part_done(s, name, {"request of kind " + quoted(t.kind) + " not understood"},
                             false);
  }
  ledger_entry was;
  const int err = forget_node(s.state.ledger, s.state.dir.fd, t.node, was);
  std::string line = "node " + shown(t.node);
  if (err == ENOENT) {
    line += ": the ledger held nothing of it";
  } else if (err != 0) {
    line += ": cannot be forgotten: " + std::string(std::strerror(err));
  } else {
    line += " forgotten (it had failed " + counted(was.failures, "operation") + " in a row";
    line += was.failures > 0 ? ", last: " + was.reason + ")" : ")";
    report(priority::notice, line + ", as a request asked");
  }
  request_part_done(s, name, {line}, err == 0);
}

void serve(service& s, open_request& r) {
  r.pending = false;
  cancel_waiting(s, r);
  cancel_deploying(s, r);
  cancel_launched(s, r);
  std::vector<std::string> lines = std::move(r.lines);
  r.lines.clear();
  bool ok = r.ok;
  if (r.found == 0) {
    lines.push_back("nothing waiting or running is named " + target_text(r.target) +
                    "; nothing was cancelled");
    ok = false;
  }
  const std::string name = r.name;
  request_part_done(s, name, std::move(lines), ok);
}

}  // namespace

void open_requests(service& s) {
  if (!s.state.dir.valid()) return;
  if (mkdirat(s.state.dir.fd, REQUESTS_FOLDER, 0700) != 0 && errno != EEXIST) {
    report(priority::error, "cannot make " + requests_path(s) + ": " + std::strerror(errno) +
                                "; cancel requests are not taken");
    return;
  }
  unique_fd dir(
      ::openat(s.state.dir.fd, REQUESTS_FOLDER, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // Whoever else could write there could make the service remove any waiting file.
  if (!dir.valid() || fstat(dir.fd, &st) != 0 || st.st_uid != geteuid() ||
      (st.st_mode & 07777) != 0700) {
    report(priority::error, requests_path(s) +
                                " is not a folder of root's alone (mode 0700); cancel requests "
                                "are not taken");
    return;
  }
  s.requests_dir = std::move(dir);
  if (const int err = watch_requests(s.wake, s.requests_dir.fd)) {
    report(priority::warning, "cannot watch " + requests_path(s) + ": " + std::strerror(err) +
                                  "; cancel requests are taken at each scan");
  }
}

std::vector<cancel_target> gather_requests(service& s) {
  std::vector<cancel_target> fresh;
  if (!s.requests_dir.valid()) return fresh;
  const std::vector<std::string> names = names_in(s.requests_dir.fd);
  forget_served(s, names);
  for (const std::string& name : names) {
    if (not_a_request(name) || s.requests.count(name) != 0) continue;
    if (s.served.count(name) != 0) {
      settle_served(s, name);
      continue;
    }
    cancel_target t;
    const std::string why = read_request(s, name, t);
    if (!why.empty()) {
      if (why != std::strerror(ENOENT)) set_request_aside(s, name, why);
      continue;
    }
    if (!t.kind.empty()) {
      answer_other(s, name, t);
      continue;
    }
    request_part_begun(s, name);
    open_request& r = s.requests[name];
    r.target = t;
    r.pending = true;
    fresh.push_back(std::move(t));
  }
  return fresh;
}

void serve_requests(service& s, std::vector<cancelled_push>& pushed) {
  for (cancelled_push& c : pushed) {
    for (const std::string& name : c.requests) {
      const auto it = s.requests.find(name);
      if (it == s.requests.end()) continue;
      it->second.recorded = it->second.recorded || c.recorded;
      request_part_done(s, name, {c.line}, c.ok);
    }
  }
  std::vector<std::string> pending;
  for (const auto& [name, r] : s.requests) {
    if (r.pending) pending.push_back(name);
  }
  for (const std::string& name : pending) {
    const auto it = s.requests.find(name);
    if (it != s.requests.end()) serve(s, it->second);
  }
}

void load_served(service& s) {
  if (!s.state.dir.valid()) return;
  // A folder in its place would keep every request served from being written down as such.
  (void)clear_state_entry(s.where, s.state.dir.fd, SERVED_FILE);
  const std::optional<std::string> text = read_small(s.state.dir.fd, SERVED_FILE);
  if (!text) return;
  const std::optional<kv_fields> f = parse_kv(*text);
  if (!f) {
    const std::string to = move_aside(s.state.dir.fd, s.state.dir.fd, SERVED_FILE);
    report(priority::warning,
           s.where.state_dir + SERVED_FILE + ": damaged; " +
               (to.empty() ? "not moved" : "moved to " + s.where.state_dir + to) +
               "; the requests it named may be served again");
    return;
  }
  for (const std::string& name : f->all("request")) {
    s.served.insert(name);
    s.served_file.insert(name);
  }
}

void write_served(service& s) {
  if (!s.state.dir.valid()) return;
  kv_fields f;
  for (const std::string& name : s.served_file) f.add("request", name);
  if (const int err = write_whole(s.state.dir.fd, SERVED_FILE, kv_text(f), 0600))
    return note_state_error(s.where, s.state, err);
  note_state_ok(s.where, s.state);
}
