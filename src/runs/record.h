// The files the service keeps of each deployment attempt, and their one text format.
//
// The state folder (site::state_dir, /var/lib/zul/ on a host) holds:
//   lock       root's 0600 file, flocked by the one service that uses the folder
//   service    the running service: pid, start_time, boot_id, drop_dir, drop_dev, drop_ino
//   reported   the versions of the drop folder's files already reported at first sight, so
//              that a restart reports nothing again: "reported=DEV INO SIZE MTIME_NS CONTENT
//              REPORT" lines (decimal; CONTENT and REPORT hashes of the file's content and of
//              the line said), only of files still in the drop folder
//   runs/NAME/ one folder per deployment attempt, NAME = YYYYMMDDTHHMMSSZ-exp_N in UTC at the
//              start message, "-2", "-3"... after it when two start in one second; in it
//     record       written by the service alone, only when the state changes
//     description  the description file's content as it was deployed, mode 0600
//     lock         0600; flocked by the playbook's keeper for as long as it lives
//     keeper       written by the keeper before it starts the playbook: pid, start_time, boot_id
//     end          written by the keeper when the playbook ends: ended, status or signal,
//                  duration_s, time_limit=1 when the keeper ended it at its time limit (the
//                  duration, none when not positive, plus the site's run grace), recap_kept=1
//                  and recap_line (repeated: the lines of its standard output from the last
//                  one that begins a recap block on, at most 64 KiB), from which the service
//                  takes the record's recap; a keeper of an older version writes neither
//     build.log, playbook.log, stop-playbook.log, push-NNN.log (NNN the node's place in the
//                  record's node fields, from 000, only for a push that failed): root:zul
//                  0640, the tail of that step's output, escaped lines as the relay writes
//                  them, at most 64 KiB (4 KiB a push), each written by the step's keeper
//                  at its end
//   served     the cancel requests served that no run's record names (cancel_request), so
//              that a request that stays is never served again: "request=NAME" lines, only
//              of requests still in requests/
//   aside/     files found corrupt or foreign, moved there with a suffix, never trusted
//
// Format of record, keeper, end, service and reported: lines "key=value\n"; the first line is
// "format=1"; one field per line; a key that a list needs repeats, in order; unknown keys are
// skipped (a later version may add some). Values are written as the service's messages
// escape them: each control byte, DEL, '"', '\', C1 control and byte that is not UTF-8 as \xHH,
// so that no value holds a line feed; a reader turns each \xHH back into its byte. Every file
// is written whole: a temporary file of its own, fsync, rename, fsync of the folder.
//
// No file of these but reported (which has a bound of its own) is larger than RUN_FILE_MAX,
// the one bound of all their readers, which a description file's bound keeps too: the record's
// writer cuts the values that only tell (the name, the build's and the cancel's outcomes, the
// addresses and reasons of a pair) when the record would pass it, the longest first, each cut
// one ending in "[cut]"; what the service acts on (run, drop_dir, file, node, ...) is bounded
// by the validation and the site and never cut. A pair "ADDRESS<TAB>REASON" splits at its
// last tab: the reasons hold no raw tab (written as the messages escape it), an address may.
//
// Fields of record (absent when not known yet; times RFC 3339 in UTC with Z, to the second):
//   run, exp_id, name, file (the description file's name), drop_dir (absolute),
//   start (the scheduled start), announced (the start message), launched, lateness_s
//   (seconds from start to the start message), seconds (the experiment's length, for the
//   playbook), build (none, ok, "exit status N", "killed by signal N", "no out.bin",
//   "not started"), node (repeated: an address in the inventory), left_out (repeated:
//   "ADDRESS<TAB>REASON"), failed_push (repeated: "ADDRESS<TAB>REASON", the reason how
//   the push ended, then ": " and the last line of its output when it wrote one), keeper_pid,
//   keeper_start (the keeper's start time in clock ticks after boot, /proc/PID/stat field 22),
//   boot_id, state, ended, exit_status or signal, duration_s (seconds, with a fraction),
//   recap (repeated, once the playbook ended, when its keeper kept one: "ADDRESS<TAB>ok=N
//   changed=N unreachable=N failed=N" per node of the record in the recap block that ends
//   its output, or one "no recap");
//   a cancel of the launched run adds cancel_request (the request's name), cancel_requested
//   (its time), cancel_playbook ("playbook ran T, its end took T", or why it did not end),
//   stop_playbook ("stop playbook status N", "no stop playbook", "stop playbook ended at its
//   limit after T", ...), freed (repeated, one per node of the inventory once its result is known,
//   in its order: "ADDRESS<TAB>RESULT", RESULT one of "set free", "free: no exp_N folder",
//   "skipped: also used by run NAME", "failed: WHY"), cancelled (the time it was over),
//   cancel_cut=1 (a service's end cut the cancel short: what is not recorded was not done, or not
//   known to be); a cancel of a waiting file, or of a run during its pushes, adds cancel_request
//   (repeated: each request that cancelled it), file_version ("DEV INO SIZE MTIME_NS" of the
//   version cancelled), content_hash (its content's, decimal) and removing=1 until the file is
//   gone, with cannot_remove (why) while it could not be removed: that version never deploys, and a
//   restart removes it if it still is that version (for a record without file_version,
//   when it still holds the description kept).
// States: building, pushing, launching (written before the file is removed), launched, ended,
//   stopped (a stop came during the pushes; the file stays), "not launched" (the inventory
//   could not be written; a retry is the same run), "launch failed" (the playbook could not
//   be started), lost (the keeper went without an end), overran (its keeper ended the playbook
//   at its time limit), cancelling (a cancel is stopping the launched run: a restart does not
//   take it up again but records it cancelled, cancel_cut=1, and says so once), cancelled.
//   Read and written only as run_state; any other spelling is a later version's: the service
//   says so at its start and leaves the run as it is, retention keeps it, the view shows it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text.h"  // rfc3339_utc(), the times utc_seconds() reads

/// The version of the format, the first line of every file.
inline constexpr int RUN_FORMAT = 1;

/// The most bytes of a run file that the service, its retention and the view read; the
/// writers keep within it.
inline constexpr size_t RUN_FILE_MAX = size_t{1} << 20;

/// The end of a value that was cut to keep its record within RUN_FILE_MAX.
inline constexpr std::string_view CUT_MARK = "[cut]";

/// A run's state. Its record spells each as the comment gives (the spellings of format 1,
/// never changed); a spelling not among them is a later version's, and is never acted on.
enum class run_state {
  building,       // "building"
  pushing,        // "pushing"
  launching,      // "launching"
  launched,       // "launched"
  ended,          // "ended"
  stopped,        // "stopped"
  not_launched,   // "not launched"
  launch_failed,  // "launch failed"
  lost,           // "lost"
  overran,        // "overran"
  cancelling,     // "cancelling"
  cancelled,      // "cancelled"
};

/// The record's spelling of a state.
std::string_view state_spelling(run_state state);

/// The state a spelling names, or nothing for one this version does not know.
std::optional<run_state> parse_run_state(std::string_view spelling);

/// True for a state after which the run does nothing more on its nodes (but a lost one's
/// playbook, which may still run).
bool final_state(run_state state);

/// The record's field of the time its run freed its nodes: when it first reached a final state.
inline constexpr const char* FREE_FIELD = "free";

/// The record's mark of a cancelled waiting file not yet removed.
inline constexpr const char* REMOVING_FIELD = "removing";

/// One file's fields in their order; a key may repeat.
struct kv_fields {
  std::vector<std::pair<std::string, std::string>> items;  // values decoded

  /// The first value of key, or nothing.
  std::optional<std::string> get(std::string_view key) const;
  /// Every value of key, in order.
  std::vector<std::string> all(std::string_view key) const;
  /// Adds a field at the end.
  void add(std::string key, std::string value);
  /// Replaces the first value of key, or adds it.
  void set(std::string_view key, std::string value);
  /// Drops every value of key.
  void drop(std::string_view key);
};

/// The file's text: "format=1", then each field, its value escaped.
std::string kv_text(const kv_fields& fields);

/// kv_text() of a run's record, within limit bytes (tests alone give another than
/// RUN_FILE_MAX): when the text would pass it, the longest values that only tell are cut to a
/// common length, each ending in CUT_MARK.
std::string record_text(const kv_fields& fields, size_t limit = RUN_FILE_MAX);

/// A pair's value: the address, a tab, the reason with any tab in it written as \x09.
std::string address_pair(std::string_view address, std::string_view reason);

/// A pair's address and reason, split at its last tab; nothing without a tab.
std::optional<std::pair<std::string, std::string>> split_pair(std::string_view value);

/// The fields of a file's text, or nothing when its first line is not "format=1" or a line
/// lacks its '=' or its line feed (cut short).
std::optional<kv_fields> parse_kv(std::string_view text);

/// The state a record holds: nothing when it holds none, or one this version does not know.
std::optional<run_state> record_state(const kv_fields& record);

/// Sets the record's state, as its spelling.
void set_record_state(kv_fields& record, run_state state);

/// A value as written: escaped() of the service's messages.
std::string kv_escape(std::string_view value);

/// A value as read: each \xHH turned back into its byte.
std::string kv_unescape(std::string_view value);

/// The seconds of a time as rfc3339_utc() writes it, or nothing.
std::optional<int64_t> utc_seconds(std::string_view text);

/// Writes content whole into name below the folder open at dir_fd with the mode: a temporary
/// file of its own, fsync, rename, fsync of the folder. Gives 0 or the errno.
int write_whole(int dir_fd, const std::string& name, std::string_view content, int mode);

/// What write_whole_kept gives a file: the mode and owner of the regular file already at the
/// name (an operator may have set them); a new file gets mode under the umask, as open() does.
int write_whole_kept(int dir_fd, const std::string& name, std::string_view content, int mode);

/// The text of one of these files, name below the folder open at dir_fd, never through a link
/// and never waiting on a pipe put there; none when it cannot be read or is larger than
/// RUN_FILE_MAX. Given st, the file's status goes there, and only a regular file is read.
std::optional<std::string> read_small(int dir_fd, const std::string& name,
                                      struct stat* st = nullptr);

/// The same file's fields; none when it cannot be read or is not in the format.
std::optional<kv_fields> read_fields(int dir_fd, const std::string& name,
                                     struct stat* st = nullptr);
