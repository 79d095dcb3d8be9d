// The drop-folder poller: one scan hands every description file to the deployment.
#include "poll.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.h"
#include "deploy/commands.h"
#include "deploy/execute.h"
#include "deploy/runner.h"
#include "deploy/schedule.h"
#include "exp/description_file.h"
#include "exp/reader.h"
#include "report.h"
#include "run_table.h"
#include "text.h"

namespace {

// The path as the operator reads it; names holding bytes a terminal could act on are quoted.
std::string shown_path(const site& where, const std::string& name) {
  return shown(join_path(where.drop_dir, name));
}

file_version version_of(const struct stat& st) {
  return {.dev = st.st_dev,
          .ino = st.st_ino,
          .size = st.st_size,
          .mtime = st.st_mtim,
          .ctime = st.st_ctim};
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_version(const file_version& a, const file_version& b) {
  return compare_versions(a, b) == version_change::none;
}

int64_t nanoseconds(const timespec& t) {
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Modified less than SETTLE_SECONDS ago: probably still being written. A modification time
// in the future counts as old, or a skewed clock would hold the file for ever. File times
// are the host's, so the host's clock, unshifted, is compared with them; when the file will
// have settled goes to settled_at, if that is sooner.
bool settling_now(const struct stat& st, int64_t& settled_at) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  if (!still_settling(st.st_mtim, now)) return false;
  const int64_t at = (nanoseconds(st.st_mtim) + int64_t{SETTLE_SECONDS} * 1000000000) / 1000000 + 1;
  if (settled_at == 0 || at < settled_at) settled_at = at;
  return true;
}

// A report is remembered by a hash, so a quiet file costs a few bytes.
uint64_t hash_of(const std::string& text) {
  return content_hash(text);
}

// A content's hash eight bytes a step in two lanes: the reported file's byte-wise one took
// 40 µs of a 24 KB description. It never leaves the memory of the scan.
uint64_t quick_hash(std::string_view text) {
  constexpr uint64_t mix = 0xff51afd7ed558ccdull;
  uint64_t a = 0x9e3779b97f4a7c15ull ^ text.size();
  uint64_t b = 0xc2b2ae3d27d4eb4full;
  size_t at = 0;
  for (; at + 16 <= text.size(); at += 16) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, text.data() + at, 8);
    std::memcpy(&y, text.data() + at + 8, 8);
    a = (a ^ x) * mix;
    a ^= a >> 32;
    b = (b ^ y) * mix;
    b ^= b >> 29;
  }
  uint64_t tail[2] = {0, 0};
  std::memcpy(tail, text.data() + at, text.size() - at);
  a = (a ^ tail[0]) * mix;
  b = (b ^ tail[1]) * mix;
  uint64_t h = (a ^ (b >> 31) ^ (b << 33)) * 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

// The content's hash as the remembered version keeps it: the quick one, or the byte-wise one
// of the state folder (the reported file's keys, a cancelled run's record) once the version
// has reports to keep or falls due.
uint64_t kept_hash(const seen_file& seen, std::string_view text) {
  return seen.stored_hash ? content_hash(text) : quick_hash(text);
}

void report_once(seen_file& seen, priority level, const std::string& line) {
  const uint64_t h = hash_of(line);
  if (std::find(seen.reported.begin(), seen.reported.end(), h) != seen.reported.end()) return;
  report(level, line);
  seen.reported.push_back(h);
}

// Once per version: handle_file does not try an unreadable version again.
void report_unreadable(seen_file& seen, const std::string& path, int err) {
  seen.state = file_state::unreadable;
  report(unreadable_text(path, err));
}

// A build or a push can take minutes, in which a scheduler may rename a corrected file over
// the launched one, or rewrite it: that one must stay for the next scan. A chmod, a chown or a
// backup tool's xattr moves the change time only, and leaves the same experiment.
bool replaced_since(int dir_fd, const std::string& name, const struct stat& read, bool trusted,
                    bool stored_hash, uint64_t hash) {
  struct stat now {};
  if (fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT;
  const version_change change = compare_versions(version_of(read), version_of(now));
  if (change == version_change::other) return true;
  if (change == version_change::none && trusted) return false;
  std::string content;
  const file_read got = read_file(dir_fd, name, false, content);
  if (got.error != 0) return true;
  return compare_versions(version_of(now), version_of(got.st)) != version_change::none ||
         (stored_hash ? content_hash(content) : quick_hash(content)) != hash;
}

// What a listed version does, by the state of the remembered one. Another file, size or
// modification time is always a new version, read afresh; when only the change time moved
// (a chmod, a touch to the same time), rechecks says whether the content is read again and
// compared (the same content keeps the state), or the version starts afresh. acts says
// whether an unchanged version has anything to do.
struct version_rule {
  file_state state;
  bool rechecks;
  bool acts;
};
constexpr version_rule version_rules[] = {
    {file_state::unread, false, true},       // nothing to compare with: read it
    {file_state::waiting, true, true},       // the due test (or the retry's time) decides
    {file_state::refused, true, false},      // until its content changes
    {file_state::unreadable, false, false},  // read afresh once anything moves
    {file_state::launched, true, false},     // final for its version
    {file_state::cancelled, true, false},    // final for its version
};

constexpr bool rules_in_state_order() {
  for (size_t i = 0; i < std::size(version_rules); ++i)
    if (static_cast<size_t>(version_rules[i].state) != i) return false;
  return std::size(version_rules) == static_cast<size_t>(file_state::cancelled) + 1;
}
static_assert(rules_in_state_order(), "one rule per state, in the enum's order");

const version_rule& rule_of(file_state state) {
  return version_rules[static_cast<size_t>(state)];
}

bool waits(const seen_file& seen) {
  return seen.state == file_state::waiting;
}

// A version in the reported file: its metadata and its content's hash.
std::string version_key(const file_version& v, uint64_t content) {
  return std::to_string(v.dev) + " " + std::to_string(v.ino) + " " + std::to_string(v.size) + " " +
         std::to_string(static_cast<uint64_t>(nanoseconds(v.mtime))) + " " +
         std::to_string(content);
}

// What an earlier instance reported of this version counts as reported here.
void take_kept_reports(poll_memory& memory, seen_file& seen, std::string_view text) {
  if (memory.kept.empty()) return;
  const auto it = memory.kept.find(version_key(seen.version, content_hash(text)));
  if (it == memory.kept.end()) return;
  seen.reported.insert(seen.reported.end(), it->second.begin(), it->second.end());
  memory.kept.erase(it);
}

// When an earlier instance first read this version: its place in first come, first served.
std::optional<int64_t> take_first_sight(poll_memory& memory, const seen_file& seen,
                                        std::string_view text) {
  if (memory.first_sights.empty()) return std::nullopt;
  const auto it = memory.first_sights.find(version_key(seen.version, content_hash(text)));
  if (it == memory.first_sights.end()) return std::nullopt;
  const int64_t at = it->second;
  memory.first_sights.erase(it);
  return at;
}

// The reports of the versions in memory, written whole when they changed: before the
// deployments, whose builds and pushes may take minutes in which the service could be killed.
void save_reports(const site& where, poll_memory& memory) {
  if (!memory.reports_changed || !memory.state || !memory.state->runs.valid()) return;
  kept_reports now = memory.kept;
  kept_first_sights first = memory.first_sights;
  for (const auto& [name, seen] : memory.files) {
    if (!seen.reported.empty()) now[version_key(seen.version, seen.content)] = seen.reported;
    if (seen.hold && seen.stored_hash)
      first[version_key(seen.version, seen.content)] = seen.hold->first_sight;
  }
  if (int err = write_reported(memory.state->dir.fd, now, first)) {
    return note_state_error(where, *memory.state, err);
  }
  note_state_ok(where, *memory.state);
  memory.reports_changed = false;
}

// First sight of a version: what the file's content is worth reporting, due or not.
void report_first_sight(const deployment_plan& plan, const std::string& prefix, seen_file& seen) {
  for (const plan_report& r : plan.content_reports)
    report_once(seen, priority::warning, prefix + ": " + r.text);
  for (const plan_report& r : plan.host_reports)
    report_once(seen, priority::warning, prefix + ": " + r.text);
  seen.due = plan.key;
  seen.state = plan.refused ? file_state::refused : file_state::waiting;
}

// Why a start may have come after its time, as the scan knows it: the service was not running
// then (it started after the start time, and the file was there before), the file was not
// there before it, or other experiments of this scan went first.
std::string late_cause(const due_file& f, time_t service_started, const scan_result& result) {
  std::string cause;
  if (f.first_sight) {
    const time_t start = start_time(f.record);
    const bool missed = service_started > start && f.read.st_ctim.tv_sec < start;
    cause = missed ? "the service was not running at its start time"
                   : "the file was first seen after its start time";
  }
  if (result.started > 0) {
    cause += cause.empty() ? "" : ", ";
    cause += counted(result.started, "experiment") + " of the same scan went first";
  }
  return cause;
}

// The host clock's time of the retry goes to retry_at, if that is sooner: one more wake-up.
void note_retry(const launch_retry& r, int64_t& retry_at) {
  const int64_t at = host_clock_ms() + std::max<int64_t>(r.next - monotonic_ms(), 0);
  if (retry_at == 0 || at < retry_at) retry_at = at;
}

// Every file due in this scan, in the listing's order: its start message (and its run begun),
// or, when only its launch is tried again, that retry and its run taken from the memory. The
// file is then held by its run until the run hands it back.
void announce_due(const site& where, std::vector<due_file>& due, poll_memory& memory,
                  scan_result& result) {
  for (due_file& f : due) {
    seen_file& seen = memory.files.find(f.name)->second;
    if (seen.later && seen.later->retry) {
      f.retry = seen.later->retry;
      f.attempt = std::move(seen.later->attempt);
      f.d.result = outcome::pushed;
      f.d.failed_pushes = f.retry->failed_pushes;
    } else {
      const run_at at{memory.state, &f.attempt, f.content, f.name};
      f.d = announce_experiment(f.plan, f.record, where, memory.state ? &at : nullptr);
      report_events(f.d, f.prefix);
      f.d.events.clear();
    }
    seen.later.reset();
    f.d.late_cause = late_cause(f, memory.state ? memory.state->started : 0, result);
    if (f.d.message_ms != 0) ++result.started;
    memory.held.insert(f.name);
  }
  result.due = std::move(due);
}

// The clock the kernel stamps files with, which may lag the precise one by a tick: a change
// time is only comparable with it. Where a file's times were looked at since its last
// change, the kernel stamps the next one precisely and no later stamp falls behind that,
// so a change time may also stand up to a tick ahead of it.
timespec file_clock_now() {
  timespec now{};
  (void)clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

void start_version(seen_file& seen, const file_version& v) {
  seen = seen_file{};
  seen.version = v;
  seen.first_seen = file_clock_now();
}

// Nothing to do for this version at now unless its content has changed.
bool settled_for_now(const seen_file& seen, time_t now) {
  if (!rule_of(seen.state).acts) return true;
  if (retry_of(seen) && monotonic_ms() < retry_of(seen)->next) return true;
  // A known version that only waits is not read again.
  return waits(seen) && !falls_due(seen.due, now);
}

// The version listed now, taken against the one remembered; gives true when its content must
// be read to tell: its metadata moved, or it was read within the second of its last change.
bool take_listed_version(seen_file& seen, const file_version& listed) {
  const version_change change = compare_versions(seen.version, listed);
  const bool rechecks = rule_of(seen.state).rechecks;
  if (change == version_change::other || (change == version_change::change_time && !rechecks))
    start_version(seen, listed);
  return rule_of(seen.state).rechecks && (change != version_change::none || !seen.trusted);
}

// After a recheck's read: a new version when the content differs, else the same one with its
// new metadata; gives true when that same version has nothing to do now.
bool recheck_content(seen_file& seen, const file_version& listed, uint64_t hash, time_t now) {
  const bool same_content = hash == seen.content;
  if (!same_content) start_version(seen, listed);
  seen.version = listed;
  return same_content && settled_for_now(seen, now);
}

// The node's number in the poll's table, a new one for an address not met before.
uint32_t node_number(poll_memory& memory, const std::string& address) {
  const auto number = static_cast<uint32_t>(memory.node_names.size());
  const auto [at, added] = memory.node_numbers.try_emplace(node_key(address), number);
  if (added) memory.node_names.push_back(address);
  return at->second;
}

// A version read and waiting holds its nodes from its start (from its first read when it has
// no readable date): kept from its first read, so that what it says of its window stays.
void note_hold(const site& where, poll_memory& memory, seen_file& seen, const exp_record& record,
               const deployment_plan& plan, time_t now, std::optional<int64_t> kept_sight,
               const std::string& path, const std::string& prefix) {
  memory.holds_changed = true;
  if (seen.state != file_state::waiting) {
    seen.hold.reset();
    return;
  }
  if (seen.hold) {
    seen.hold->due = plan.due;
    return;
  }
  auto h = std::make_unique<file_hold>();
  h->hold = file_occupancy(record, start_time(record), plan.due, now, where.node_guard);
  h->due = plan.due;
  for (const node_entry& n : record.nodes) h->hold.nodes.push_back(node_number(memory, n.address));
  std::sort(h->hold.nodes.begin(), h->hold.nodes.end());
  h->hold.nodes.erase(std::unique(h->hold.nodes.begin(), h->hold.nodes.end()), h->hold.nodes.end());
  h->path = path;
  h->label = prefix;
  // Files first read in one scan came together: their starts, then their names, decide.
  h->first_sight = kept_sight ? *kept_sight : memory.scan_began;
  seen.hold = std::move(h);
  // Its first sight is kept in the state folder.
  memory.reports_changed = true;
}

// Handles one listed regular file whose lstat is st; one that deploys now goes to due.
void handle_file(const site& where, int dir_fd, const std::string& name, const struct stat& st,
                 opened_description& file, seen_file& seen, poll_memory& memory,
                 std::vector<due_file>& due, scan_result& result) {
  if (settling_now(st, result.settled_at)) return;
  const time_t now = schedule_time(where);
  // Taken before the open's fstat: a write after that gets a later change time.
  const timespec clock = file_clock_now();
  const file_version listed = version_of(st);
  const bool recheck = take_listed_version(seen, listed);
  if (!recheck && settled_for_now(seen, now)) return;
  // Read again: its hold may go, come or move.
  memory.holds_changed = true;

  const std::string path = shown_path(where, name);
  file_read got = file.fd.valid() ? read_opened(file, memory.read_buffer)
                                  : read_file(dir_fd, name, false, memory.read_buffer);
  // Swapped for something else since the listing.
  if (got.error == ENODEV || got.error == ELOOP) return;
  if (got.error != 0) {
    if (recheck) start_version(seen, listed);
    report_unreadable(seen, path, got.error);
    return;
  }
  // Changed between the listing and the open: the next scan takes it as a new version.
  if (!same_version(listed, version_of(got.st))) return;
  const bool kind = seen.stored_hash;
  uint64_t hash = kept_hash(seen, memory.read_buffer);
  const bool settled = recheck && recheck_content(seen, listed, hash, now);
  // A new version starts with the quick hash.
  if (seen.stored_hash != kind) hash = kept_hash(seen, memory.read_buffer);
  seen.content = hash;
  seen.trusted = version_trusted(listed, clock);
  if (settled) return;

  const exp_record& record = *got.record;
  if (unremoved_file* u = unremoved_version(memory, name, got.st, memory.read_buffer)) {
    seen.state = file_state::cancelled;
    seen.hold.reset();
    if (!u->said)
      report(priority::warning, exp_label(path, record) + ": " + cannot_remove_text(u->version));
    u->said = true;
    return;
  }
  // Most files wait: the host's state matters once they are due, and is gathered then, anew;
  // before, only what a report of this version says.
  const deployment_plan plan =
      plan_for(record, where, now, fact_finder::service, fact_scope::reported);
  const std::string prefix = exp_label(path, record);
  const bool first_sight = seen.state == file_state::unread;
  if (first_sight) take_kept_reports(memory, seen, memory.read_buffer);
  const std::optional<int64_t> kept_sight =
      first_sight ? take_first_sight(memory, seen, memory.read_buffer) : std::nullopt;
  const size_t reports_before = seen.reported.size();
  report_first_sight(plan, prefix, seen);
  if (seen.reported.size() != reports_before) memory.reports_changed = true;
  note_hold(where, memory, seen, record, plan, now, kept_sight, path, prefix);
  // What the state folder keeps is compared with the byte-wise hash, by a restart too: the
  // reports, and a waiting version's first sight.
  if ((!seen.reported.empty() || plan_runs(plan) || seen.hold) && !seen.stored_hash) {
    seen.content = content_hash(memory.read_buffer);
    seen.stored_hash = true;
  }
  if (!plan_runs(plan)) return;
  // The text read is kept only while runs are recorded: the buffer serves the next file.
  due_file& f = due.emplace_back();
  f.name = name;
  f.read = got.st;
  f.record = std::move(*got.record);
  f.plan = plan;
  f.prefix = prefix;
  f.first_sight = first_sight;
  f.version = seen.version;
  f.first_seen = seen.first_seen;
  f.content_hash = seen.content;
  f.trusted = seen.trusted;
  f.stored_hash = seen.stored_hash;
  f.content = memory.state ? memory.read_buffer : std::string();
}

// The listing's type, or for a file system that reports none, what lstat says; a link or
// anything else than a regular file is never taken.
bool listed_regular(int dir_fd, const dirent* entry, struct stat& st) {
  if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) return false;
  if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode);
}

// A known name is not copied: most scans find every file known and quiet. A name first
// listed as a regular file is opened at once, its fstat standing for the listing's lstat;
// one that cannot be opened takes the listing's road, which says why once it has settled.
void scan_entry(const site& where, int dir_fd, const dirent* entry, poll_memory& memory,
                std::vector<due_file>& due, scan_result& result) {
  auto it = memory.files.find(std::string_view(entry->d_name));
  opened_description file;
  struct stat st {};
  if (it == memory.files.end() && entry->d_type == DT_REG) {
    std::string listed(entry->d_name);
    const int err = open_description(dir_fd, listed, false, file);
    // Gone, or swapped for something else, since the listing.
    if (err == ENOENT || err == ENODEV || err == ELOOP) return;
    if (err == 0) st = file.st;
    it = memory.files.emplace(std::move(listed), seen_file{}).first;
  }
  if (!file.fd.valid() && !listed_regular(dir_fd, entry, st)) return;
  if (it == memory.files.end()) it = memory.files.emplace(entry->d_name, seen_file{}).first;
  const std::string& name = it->first;
  seen_file& seen = it->second;
  // A run holds it: what the run does decides, and its version is taken when it is handed back.
  if (memory.held.count(name) != 0) {
    seen.scan = memory.scans;
    return;
  }
  const size_t before = due.size();
  handle_file(where, dir_fd, name, st, file, seen, memory, due, result);
  seen.scan = memory.scans;
  // A due one's retry is decided by the pool.
  if (retry_of(seen) && due.size() == before) note_retry(*retry_of(seen), result.retry_at);
}

// A cancelled version whose file this complete listing no longer finds (removed, or another
// version in its place): its record says so, and nothing holds that name back any more.
void forget_unremoved(const site& where, int dir_fd, poll_memory& memory) {
  std::erase_if(memory.unremoved, [&](unremoved_file& u) {
    struct stat now {};
    if (fstatat(dir_fd, u.version.file.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
      if (u.version.version.empty() || file_version_text(now) == u.version.version) return false;
    } else if (errno != ENOENT) {
      return false;
    }
    clear_removing(u.run.record);
    if (memory.state) save_run(*memory.state, where, u.run, run_state::cancelled);
    return true;
  });
}

// Forgets files that this scan did not list, and what an earlier instance reported of
// versions it did not list: the reported file keeps only files still there.
void forget_gone(poll_memory& memory) {
  if (!memory.kept.empty()) memory.reports_changed = true;
  memory.kept.clear();
  if (!memory.first_sights.empty()) memory.reports_changed = true;
  memory.first_sights.clear();
  std::erase_if(memory.files, [&](const auto& kv) {
    if (kv.second.scan == memory.scans) return false;
    if (!kv.second.reported.empty() || kv.second.hold) memory.reports_changed = true;
    if (kv.second.hold) memory.holds_changed = true;
    return true;
  });
}

// A run's hold in the poll's node numbers.
occupancy run_occupancy(poll_memory& memory, const run_holding& r) {
  occupancy o{r.start, r.end, {}, r.exp_id};
  for (const std::string& node : r.nodes) o.nodes.push_back(node_number(memory, node));
  std::sort(o.nodes.begin(), o.nodes.end());
  o.nodes.erase(std::unique(o.nodes.begin(), o.nodes.end()), o.nodes.end());
  return o;
}

// The refusal of a file by the decision, naming the side that holds its nodes.
std::string refusal_of(const poll_memory& memory, const occupancy_verdict& v,
                       const std::vector<seen_file*>& files, time_t now) {
  std::vector<std::string> held;
  held.reserve(v.held.size());
  for (uint32_t n : v.held) held.push_back(memory.node_names[n]);
  if (v.by_run) {
    const run_holding& r = memory.runs[v.by];
    const std::string run = r.name.empty() ? "a run not recorded" : "run " + r.name;
    return refusal_text(held, r.exp_id, run, r.start, r.until, now);
  }
  // Its window as first read: a due one's moves at every scan, and its line would too.
  const file_hold& other = *files[v.by]->hold;
  return refusal_text(held, other.hold.exp_id, other.path, other.hold.start, other.hold.end, now);
}

// First come, first served over the waiting files and the runs' holds: a refused file is said
// once and does not deploy; one refused before and free now is said to be free, once.
void decide_holds(const site& where, poll_memory& memory) {
  // Time alone frees nodes only where a refusal or a run is.
  if (!memory.holds_changed && memory.refused == 0 && memory.runs.empty()) return;
  memory.holds_changed = false;
  memory.refused = 0;
  const time_t now = schedule_time(where);
  std::vector<occupancy> runs;
  runs.reserve(memory.runs.size());
  for (const run_holding& r : memory.runs) runs.push_back(run_occupancy(memory, r));
  std::vector<waiting_occupant> files;
  std::vector<seen_file*> who;
  for (auto& [name, seen] : memory.files) {
    if (!seen.hold || !waits(seen)) continue;
    waiting_occupant w;
    w.hold = seen.hold->hold;
    if (seen.hold->due) {
      w.hold.end = now + std::max<int64_t>(w.hold.end - w.hold.start, 0);
      w.hold.start = now;
    }
    w.accepted_before = seen.hold->accepted;
    w.first_sight = seen.hold->first_sight;
    w.name = name;
    files.push_back(std::move(w));
    who.push_back(&seen);
  }
  const std::vector<occupancy_verdict> verdicts = decide_occupancy(runs, files);
  for (size_t k = 0; k < who.size(); ++k) {
    file_hold& h = *who[k]->hold;
    if (!verdicts[k].refused) {
      if (h.refused) report(priority::notice, h.label + ": " + NO_LONGER_IN_CONFLICT);
      h.refused = false;
      h.accepted = true;
      continue;
    }
    h.accepted = false;
    ++memory.refused;
    // Said as it is refused: the side that holds it may become a run, and say so otherwise.
    if (h.refused) continue;
    h.refused = true;
    const size_t before = who[k]->reported.size();
    report_once(*who[k], priority::warning,
                h.label + ": " + refusal_of(memory, verdicts[k], who, now));
    if (who[k]->reported.size() != before) memory.reports_changed = true;
  }
}

}  // namespace

version_change compare_versions(const file_version& seen, const file_version& now) {
  if (seen.dev != now.dev || seen.ino != now.ino || seen.size != now.size ||
      !same_time(seen.mtime, now.mtime))
    return version_change::other;
  return same_time(seen.ctime, now.ctime) ? version_change::none : version_change::change_time;
}

bool version_trusted(const file_version& v, const timespec& now) {
  const int64_t age = nanoseconds(now) - nanoseconds(v.ctime);
  return age <= -1000000000 || age >= 1000000000;
}

unique_fd open_drop_dir(const site& where) {
  return unique_fd(::open(where.drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

scan_result scan_folder(const site& where, unique_fd dir, poll_memory& memory) {
  scan_result result;
  unique_dir listing(fdopendir(dir.fd));
  if (!listing) {
    result.folder_error = errno;
    return result;
  }
  const int fd = std::exchange(dir.fd, -1);  // the listing owns it now

  ++memory.scans;
  timespec began{};
  (void)clock_gettime(CLOCK_REALTIME, &began);
  memory.scan_began = nanoseconds(began);
  std::vector<due_file> due;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing.get());
    // A listing cut short by an error says nothing about the files it did not reach.
    if (!entry) {
      if (errno == 0) forget_gone(memory);
      if (errno == 0) forget_unremoved(where, fd, memory);
      break;
    }
    scan_entry(where, fd, entry, memory, due, result);
  }
  decide_holds(where, memory);
  // A refused file stays, and nothing of it runs.
  std::erase_if(due, [&](const due_file& f) {
    const auto it = memory.files.find(f.name);
    return it != memory.files.end() && it->second.hold && it->second.hold->refused;
  });
  save_reports(where, memory);
  announce_due(where, due, memory, result);
  return result;
}

void report_events(const deployment& d, const std::string& prefix) {
  for (const event& e : d.events) report(e.level, prefix + ": " + e.text);
}

bool file_replaced(int dir_fd, const due_file& f) {
  return replaced_since(dir_fd, f.name, f.read, f.trusted, f.stored_hash, f.content_hash);
}

bool due_there_before(const due_file& f, const timespec& asked) {
  const auto by = [&](const timespec& t) {
    return t.tv_sec < asked.tv_sec || (t.tv_sec == asked.tv_sec && t.tv_nsec <= asked.tv_nsec);
  };
  return by(f.first_seen) || by(f.read.st_ctim);
}

int64_t file_deployed(poll_memory& memory, due_file& f, deploy_end how) {
  memory.held.erase(f.name);
  memory.holds_changed = true;
  const auto it = memory.files.find(f.name);
  if (it == memory.files.end() ||
      compare_versions(it->second.version, f.version) == version_change::other)
    return 0;
  seen_file& seen = it->second;
  switch (how) {
    case deploy_end::removed:
      if (!seen.reported.empty()) memory.reports_changed = true;
      memory.files.erase(it);
      return 0;
    case deploy_end::left:
      seen.later.reset();
      return 0;
    case deploy_end::retry: {
      due_run& later = later_of(seen);
      later.retry = f.retry;
      later.attempt = std::move(f.attempt);
      int64_t at = 0;
      if (later.retry) note_retry(*later.retry, at);
      return at;
    }
    case deploy_end::launched:
      seen.later.reset();
      seen.state = file_state::launched;
      return 0;
    case deploy_end::cancelled:
      seen.later.reset();
      seen.state = file_state::cancelled;
      return 0;
  }
  return 0;
}

due_run& later_of(seen_file& seen) {
  if (!seen.later) seen.later = std::make_unique<due_run>();
  return *seen.later;
}

kept_run& attempt_of(seen_file& seen) {
  return later_of(seen).attempt;
}

const launch_retry* retry_of(const seen_file& seen) {
  return seen.later && seen.later->retry ? &*seen.later->retry : nullptr;
}

std::string_view run_name(const seen_file& seen) {
  return seen.later ? std::string_view(seen.later->attempt.name) : std::string_view();
}

bool there_before(const seen_file* seen, const struct stat& st, const timespec& asked) {
  const auto by = [&](const timespec& t) {
    return t.tv_sec < asked.tv_sec || (t.tv_sec == asked.tv_sec && t.tv_nsec <= asked.tv_nsec);
  };
  // A chmod since moves only the change time: the same version, first listed back then.
  if (seen && compare_versions(seen->version, version_of(st)) != version_change::other &&
      by(seen->first_seen))
    return true;
  // Not listed yet: its change time tells when it came (a rename into the folder moves it).
  return by(st.st_ctim);
}

unremoved_file unremoved_now(const std::string& name, const struct stat& st, uint64_t content,
                             kept_run& run, const std::string& why) {
  run.record.set(CANNOT_REMOVE_FIELD, why);
  unremoved_file u;
  u.version = {.file = name,
               .version = file_version_text(st),
               .content = content,
               .description = "",
               .run = run.name,
               .reason = why};
  u.run = run;
  u.said = true;
  return u;
}

unremoved_file* unremoved_version(poll_memory& memory, const std::string& name,
                                  const struct stat& st, std::string_view content) {
  for (unremoved_file& u : memory.unremoved) {
    if (u.version.file != name || !is_cancelled_version(u.version, st, content)) continue;
    // Known by its content in a record written before the version was kept: by its version
    // from now on, so that another version in its place is seen as such.
    if (u.version.version.empty()) {
      u.version.version = file_version_text(st);
      u.version.content = content_hash(content);
    }
    return &u;
  }
  return nullptr;
}

void load_reports(const site& where, poll_memory& memory) {
  if (!memory.state || !memory.state->runs.valid()) return;
  if (read_reported(memory.state->dir.fd, memory.kept, memory.first_sights) != EBADMSG) return;
  const std::string to = move_aside(memory.state->dir.fd, memory.state->dir.fd, REPORTED_FILE);
  report(priority::warning, where.state_dir + "reported: damaged; " +
                                (to.empty() ? "not moved" : "moved to " + where.state_dir + to) +
                                "; the files it named may be reported again");
  memory.reports_changed = true;
}

scan_result check_files(const site& where, poll_memory& memory) {
  unique_fd dir = open_drop_dir(where);
  if (!dir.valid()) {
    scan_result result;
    result.folder_error = errno;
    return result;
  }
  // The listing closes its descriptor; the runs keep one of their own.
  unique_fd kept(fcntl(dir.fd, F_DUPFD_CLOEXEC, 0));
  scan_result result = scan_folder(where, std::move(dir), memory);
  run_table runs;
  for (due_file& f : result.due) add_run(runs, std::move(f), kept.fd);
  result.due.clear();
  run_to_end(runs, where, memory, result);
  return result;
}

// mktime stats the zone file at every call, and the service asks this twice a wake: the
// exact start is taken only of the files that can start first, once per date.
time_t next_start(const poll_memory& memory, time_t now, const std::string** file) {
  // A file that surely starts after now starts by this; one whose fields lie farther ahead
  // starts after it.
  int64_t horizon = INT64_MAX;
  for (const auto& [name, seen] : memory.files) {
    if (!waits(seen)) continue;
    const int64_t reading = utc_start_of(seen.due);
    if (reading - ZONE_SPREAD > now) horizon = std::min(horizon, reading + ZONE_SPREAD);
  }
  time_t soonest = 0;
  std::optional<std::pair<due_key, time_t>> last;
  for (const auto& [name, seen] : memory.files) {
    if (!waits(seen)) continue;
    const int64_t reading = utc_start_of(seen.due);
    if (reading + ZONE_SPREAD <= now || reading - ZONE_SPREAD > horizon) continue;
    if (!last || !(last->first == seen.due)) last.emplace(seen.due, start_of(seen.due));
    const time_t at = last->second;
    if (at <= now || (soonest != 0 && at >= soonest)) continue;
    soonest = at;
    if (file) *file = &name;
  }
  return soonest;
}

size_t waiting_files(const poll_memory& memory) {
  return static_cast<size_t>(std::count_if(
      memory.files.begin(), memory.files.end(),
      [&](const auto& kv) { return waits(kv.second) && memory.held.count(kv.first) == 0; }));
}
