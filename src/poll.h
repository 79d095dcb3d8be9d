// The drop-folder poller: one scan hands every description file to the deployment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cancel/request.h"
#include "deploy/execute.h"
#include "deploy/occupancy.h"
#include "deploy/plan.h"
#include "deploy/schedule.h"
#include "exp/record.h"
#include "fd.h"
#include "runs/cancelled.h"
#include "runs/reported.h"
#include "runs/run.h"
#include "runs/state.h"
#include "site.h"

/// Which version of a file was seen: a changed, replaced or touched file is another version.
struct file_version {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};  // a modification time set back, or a reused inode, still changes it
};

/// How a listed version differs from the one remembered.
enum class version_change {
  none,
  change_time,  // only the change time moved (mode, owner, xattr, links, a touch to the same
                // time): the content tells whether it is another version
  other,        // another inode, size or modification time: another version
};

/// Compares the version remembered with the one listed now.
version_change compare_versions(const file_version& seen, const file_version& now);

/// True when the version's change time lies at least 1 s before now (or 1 s after it, a
/// skewed clock's): a write in the same second, on a file system that keeps whole seconds,
/// cannot hide behind it, nor one stamped a tick ahead of the clock that now comes from.
bool version_trusted(const file_version& v, const timespec& now);

/// A deployment whose pushes ran and whose inventory could not be written: its launch is tried
/// again, alone, after a pause.
struct launch_retry {
  int failed_pushes = 0;  // for the launch line
  int tries = 0;          // failed writes so far
  int64_t next = 0;       // monotonic milliseconds of the next try
  int error = 0;          // the errno last reported
};

/// What only a due or cancelled version needs, held out of line.
struct due_run {
  std::optional<launch_retry> retry;
  kept_run attempt;  // this version's run, kept while its launch is tried again
};

/// Where a remembered version of a file stands; poll.cpp's version_rules say what a version
/// listed anew does from each state.
enum class file_state : uint8_t {
  unread,      // not read yet: the next scan that finds it settled reads it
  waiting,     // read and checked: waits for its start, a host fact or a launch retry
  refused,     // its content refuses it: nothing to do until it changes
  unreadable,  // it could not be read (reported): nothing to do until it changes
  launched,    // launched, but it could not be removed: final for its version
  cancelled,   // cancelled, but it could not be removed: final for its version
};

/// A waiting version's hold on its nodes, for the occupancy decision.
struct file_hold {
  occupancy hold;           // nodes by the poll's numbers; a due one's window moves to now
  bool due = false;         // when it was read last
  bool accepted = false;    // the last decision let it have its nodes
  bool refused = false;     // the last decision refused it: it does not deploy
  int64_t first_sight = 0;  // ns: when the scan that first read it began, kept across restarts
  std::string path;         // as shown
  std::string label;        // "<path> (exp N)", as its lines begin
};

/// What the poller remembers of a listed file from one scan to the next: its version, when
/// it falls due, and enough to make each report once.
struct seen_file {
  file_version version;
  due_key due;           // from its plan: when it falls due
  uint64_t content = 0;  // a hash of the content read: metadata alone makes no version
  file_state state = file_state::unread;
  bool trusted = false;  // its change time was old enough when it was read
  bool stored_hash =
      false;  // content is the byte-wise hash the state folder keeps, not the quick one
  std::vector<uint64_t> reported;   // hashes of the reports made for this version
  std::unique_ptr<due_run> later;   // only once it falls due or is cancelled: most files wait
  unsigned long scan = 0;           // the last scan that listed the file
  timespec first_seen{};            // when this version was first listed (the file clock)
  std::unique_ptr<file_hold> hold;  // once read and waiting
};

/// What the version keeps once due; made (empty) if it has none yet.
due_run& later_of(seen_file& seen);

/// The run of the version's deployment; an empty one (not recorded) is made if it has none.
kept_run& attempt_of(seen_file& seen);

/// The version's launch retry, or null when none is scheduled.
const launch_retry* retry_of(const seen_file& seen);

/// The name of the version's run below runs/; empty when it has none.
std::string_view run_name(const seen_file& seen);

/// True when the file version (its seen memory, if any, and its metadata st) was there at
/// asked: first listed by then, or changed last by then. A file handed in after a cancel
/// request is another experiment, which that request does not touch.
bool there_before(const seen_file* seen, const struct stat& st, const timespec& asked);

/// A playbook the scan launched, for the service to watch until it ends.
struct started_playbook {
  pid_t pid = -1;
  std::string label;    // "<path> (exp N)", as the launch was reported
  std::string name;     // the experiment's name, quoted for messages
  int64_t started = 0;  // monotonic milliseconds
  int64_t seconds = 0;  // the experiment's duration: the playbook's time limit counts from it
  unique_fd channel;    // its keeper's: it says there whether it ended it at its time limit
  kept_run attempt;     // its record, ended when the playbook ends
};

/// A deployment cancelled during its pushes, for the requests that asked for it.
struct cancelled_push {
  std::vector<std::string> requests;
  std::string line;       // what was done, as reported
  bool ok = true;         // the file removed and its run recorded
  bool recorded = false;  // its run's record names the requests
};

/// A file that falls due, handed up by the scan that printed its start message (or that
/// found its launch due to be tried again): all a run needs of it, the version read included.
struct due_file {
  std::string name;
  struct stat read {};
  exp_record record;
  deployment_plan plan;
  std::string prefix;  // "<path> (exp N)"
  bool first_sight = false;
  file_version version;   // as the memory knew it when it was read
  timespec first_seen{};  // when that version was first listed (the file clock)
  uint64_t content_hash = 0;
  bool trusted = false;
  bool stored_hash = false;
  std::string content;                // what its run records as its description
  deployment d;                       // as its start message left it
  std::optional<launch_retry> retry;  // with a launch tried again: no start message, no push
  kept_run attempt;                   // its run
};

/// What one scan gives back; the errors and the stop end the service.
struct scan_result {
  int folder_error = 0;       // the folder cannot be opened or listed (its errno)
  int lock_error = 0;         // the lock could not follow a replaced folder (errno of flock)
  std::vector<due_file> due;  // the files that fall due, for the runs
  // Only the road of a scan that steps its runs itself (check_files) fills these.
  int stop_signal = 0;  // a stop signal that came during the pushes: the unlaunched wait
  std::vector<started_playbook> launches;
  int started = 0;         // experiments whose start message this scan printed
  int64_t settled_at = 0;  // host clock ms at which the first file still settling has settled
  int64_t retry_at = 0;    // host clock ms of the first launch to be tried again
  std::vector<cancelled_push> cancelled;
};

/// A cancelled version whose file could not be removed: it never deploys while it stays, and
/// its record says removing=1 until it is gone.
struct unremoved_file {
  cancelled_version version;
  kept_run run;
  bool said = false;  // its line was said since this start
};

/// Hashes an entry name as it is listed, without a copy into a string.
struct name_hash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

/// Memory of the files in the drop folder, keyed by entry name (a listed name is found as it
/// stands); entries of gone files are dropped after a complete listing.
struct poll_memory {
  std::unordered_map<std::string, seen_file, name_hash, std::equal_to<>> files;
  unsigned long scans = 0;
  std::string read_buffer;        // the text of the file being read, kept to spare an allocation
  state_folder* state = nullptr;  // where runs are recorded; none for a scan that records none
  kept_reports kept;              // what an earlier instance reported, until a listing takes it
  bool reports_changed = false;   // the state folder's reported file is to be written again
  std::vector<unremoved_file> unremoved;    // cancelled versions whose files stay
  std::set<std::string, std::less<>> held;  // files a run holds: the scan leaves them alone
  kept_first_sights first_sights;  // when an earlier instance first read versions, until taken
  std::vector<run_holding> runs;   // the runs' holds, which the service gives before each scan
  int64_t scan_began = 0;          // ns of the real-time clock: the first sight of what it reads
  bool holds_changed = false;      // a hold came, went or moved: decided again at the scan's end
  size_t refused = 0;              // files the last decision refused
  std::unordered_map<std::string, uint32_t> node_numbers;  // by node_key
  std::vector<std::string> node_names;                     // by number: the spelling met first
};

/// How a run ended for its file, which it hands back to the memory.
enum class deploy_end : uint8_t {
  removed,    // launched or cancelled, and the file removed: forgotten
  left,       // the file stays as it is (replaced since it was read, a stop): read anew
  retry,      // its launch is tried again: the retry and the run are kept for then
  launched,   // launched, and the file could not be removed: final for its version
  cancelled,  // cancelled, and the file could not be removed: final for its version
};

/// The run of f is over: the memory takes its file back, as how says, unless another version
/// is there now. Gives the host clock ms of a retry (how: retry), or 0.
int64_t file_deployed(poll_memory& memory, due_file& f, deploy_end how);

/// True when f's file (name below dir_fd) is another version than the one read: replaced,
/// rewritten, or gone for something else.
bool file_replaced(int dir_fd, const due_file& f);

/// True when f's version was there at asked (see there_before).
bool due_there_before(const due_file& f, const timespec& asked);

/// Reports the deployment's events, each after prefix.
void report_events(const deployment& d, const std::string& prefix);

/// A test's hook, called after a run cancelled during its pushes is recorded and before its
/// file is removed; the service never sets it.
inline void (*cancel_removal_hook)() = nullptr;

/// The cancelled version read as st (its content's hash content) whose removal failed (why):
/// its run's record says so, and it was said already.
unremoved_file unremoved_now(const std::string& name, const struct stat& st, uint64_t content,
                             kept_run& run, const std::string& why);

/// The cancelled version that the file read (its metadata, its content) is, or none.
unremoved_file* unremoved_version(poll_memory& memory, const std::string& name,
                                  const struct stat& st, std::string_view content);

/// Reads what an earlier instance reported at first sight from the state folder, so that it
/// is not reported again; a damaged file is moved aside, said once.
void load_reports(const site& where, poll_memory& memory);

/// The drop folder, opened as every scan opens it; invalid with errno set when it cannot be.
unique_fd open_drop_dir(const site& where);

/// One scan of the folder open at dir (its listing takes it over) at the schedule's time: the
/// files that fall due have their start message said and go into due, held by the memory
/// (see file_deployed) for the runs the caller makes of them.
scan_result scan_folder(const site& where, unique_fd dir, poll_memory& memory);

/// Opens the drop folder and scans it, holding no lock, then steps the runs of the due files
/// to their end in a wait of its own (a road for tests; the service steps them in its wait).
scan_result check_files(const site& where, poll_memory& memory);

/// The earliest start after now among the files read and waiting, in the zone in force now;
/// 0 when none waits. *file (when given) gets its entry name.
time_t next_start(const poll_memory& memory, time_t now, const std::string** file = nullptr);

/// The number of files read and waiting for their start.
size_t waiting_files(const poll_memory& memory);
