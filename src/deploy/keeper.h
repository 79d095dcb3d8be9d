// The keeper of one command: a forked process of the service, the child subreaper of its
// command, that relays its output as safe lines and ends whatever the command leaves behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "deploy/command.h"
#include "fd.h"
#include "site.h"

/// A relayed line holds at most this many bytes of the program's text, as escaped.
inline constexpr size_t RELAY_LINE_MAX = 4096;
/// Written after the piece of a line that was cut; the rest follows on the next line.
inline constexpr const char* RELAY_CUT_MARK = " [cut]";
/// Relayed text that one of our streams has not taken yet; lines past it are dropped.
inline constexpr size_t RELAY_QUEUE_MAX = size_t{64} * 1024;

/// The relay's lines of a stream's bytes, given in any pieces: appends to out each line that
/// the bytes end, escaped by line_safe() and cut at RELAY_LINE_MAX bytes (a cut piece ends in
/// RELAY_CUT_MARK, the rest follows as a line of its own), each after prefix and ended by a
/// line feed, one carriage return before its line feed left out. A line not ended yet waits in
/// partial; a long one is cut as it comes.
void relay_bytes(std::string& partial, std::string_view bytes, std::string_view prefix,
                 std::string& out);

/// The stream's end: what waits in partial goes to out as relay_bytes writes a line, and
/// partial is emptied.
void relay_rest(std::string& partial, std::string_view prefix, std::string& out);

/// One of our streams as the relay writes to it, never waiting: a file takes every line at
/// once; a stream without room keeps RELAY_QUEUE_MAX bytes of whole lines for later and drops
/// what does not fit.
struct relay_sink {
  int fd = -1;
  unique_fd own;         // a non-blocking description of our stream of our own, when it opened
  bool socket = false;   // the journal's stream: sent with MSG_DONTWAIT instead
  bool guarded = false;  // only the shared, blocking description: written when poll says so
  bool journal = false;
  bool full = false;   // the last write found no room: not tried again before the next read
  std::string queued;  // whole lines the stream has not taken yet
};

/// Sets the sink up to write to our stream fd (a file, a pipe, a terminal or a socket).
void open_relay_sink(relay_sink& s, int fd);

/// What the keeper does with one read of a command's stream: relay_bytes() of bytes into
/// lines queued on the sink, then written out as far as the stream takes them now; each
/// line the sink could not keep counts in dropped.
void relay_into(relay_sink& to, std::string& partial, std::string_view bytes,
                std::string_view prefix, long& dropped);

/// The stream's end: relay_rest() of partial queued on the sink (written by the next flush).
void relay_end_into(relay_sink& to, std::string& partial, std::string_view prefix, long& dropped);

/// Writes what the sink's stream takes now; a stream gone for good drops what it was given.
void flush_relay(relay_sink& s, long& dropped);

/// The most bytes of a command's last line that its keeper tells, as escaped() writes it.
inline constexpr size_t LAST_LINE_MAX = 200;

/// What a keeper keeps of the lines its command wrote on its two streams (0: output, 1: error)
/// as the bytes come: the last line that is not blank and, asked to, the output's lines for
/// the playbook's recap (keep_recap_line()). A long line's start alone is kept.
struct last_line_watch {
  std::string partial[2];              // the start of each stream's line not ended yet
  bool long_line[2] = {false, false};  // that line passed what is kept of it
  std::string last;                    // the last line ended, as the command wrote it
  bool recap = false;                  // keep the output's lines for its recap
  std::string recap_lines;
  size_t tail_max = 0;          // keep the last this many bytes of escaped lines
  std::string tail_partial[2];  // as relay_bytes() keeps them
  std::string tail;             // the lines, relayed as the relay writes them
};

/// The tail as it is written: the last whole lines of the watch's within tail_max bytes.
std::string tail_text(const last_line_watch& w);

/// Takes in bytes the command wrote on stream (0 or 1).
void watch_bytes(last_line_watch& w, int stream, std::string_view bytes);

/// The stream's end: a line not ended yet counts as its last.
void watch_end(last_line_watch& w, int stream);

/// The last line as the keeper tells it: escaped(), cut to at most LAST_LINE_MAX bytes.
std::string told_last_line(const last_line_watch& w);

struct keeper_setup {
  int kill_grace = PUSH_KILL_GRACE;  // seconds from SIGTERM to SIGKILL
  // The same for what is left once the command's main process has ended by itself.
  int leftover_grace = LEFTOVER_KILL_GRACE;
  int kill_wait = KEEPER_KILL_WAIT;  // seconds after SIGKILL before giving up on what is left
  bool detached = false;        // runs on when the service goes (a playbook), else that ends it
  bool discard_output = false;  // the command's standard output goes nowhere
  // Milliseconds after the command's start at which it is ended as at a deadline, whoever
  // watches or not (a playbook's time limit); 0: none.
  int64_t time_limit_ms = 0;
  // With cmd.output_fd: the most bytes of the command's standard output that the file takes.
  // The keeper then moves that output into the file itself, counting, and ends the command
  // once the file holds them; 0: the command writes into the file directly, unbounded.
  int64_t output_limit = 0;
  int run_dir = -1;   // a run's folder: the keeper writes its keeper and end files there
  int run_lock = -1;  // the run's flocked lock file, held for the keeper's life
};

/// The service's side of a keeper.
struct keeper {
  pid_t pid = -1;
  unique_fd pidfd;    // the keeper's, readable once it has ended; invalid on an old kernel
  unique_fd channel;  // requests to the keeper, what it says back
};

/// What a keeper said of its command, and how the keeper itself ended.
struct kept_end {
  bool told = false;         // it said how its command ended (not so when it was killed)
  int start_error = 0;       // the errno with which the command could not be started
  int status = 0;            // the command's wait status; else the keeper's own
  bool at_deadline = false;  // it was ended because the service asked
  bool at_limit = false;     // it was ended at its time limit
  int left = 0;              // processes that outlived SIGKILL and the wait after it
  int64_t ran_ms = -1;       // told: the command's main process's running time
  // Told: the last line that is not blank of the command's relayed output, as
  // told_last_line() gives it; empty when it wrote none, its output went to a file, or the
  // keeper is of a version that did not tell it.
  std::string last_line;
};

/// Forks a keeper for cmd: it becomes the child subreaper, keeps only the descriptors it
/// needs, resets its signals, names itself zul-keeper and starts the command, feeding it
/// cmd.input. Without cmd.output_fd it relays the command's standard output and error as
/// escaped lines: under journald, given cmd.journal_id, to a journal stream of its own under
/// that identifier, at debug; else to ours, with our priority prefixes in journal mode (its
/// standard error alone when cmd.errors_relayed, its output going to cmd.output_fd).
/// When the command's main process ends it ends all that is left below it (SIGTERM, then
/// SIGKILL after leftover_grace, or after kill_grace when it was ended, then at most
/// kill_wait more), and exits with the command's status. Gives 0 or the errno.
int start_keeper(const command& cmd, const keeper_setup& setup, keeper& k);

/// Waits at most timeout_ms for the keeper to say whether its command started: gives 0, the
/// errno of the start, or ETIMEDOUT.
int keeper_started(keeper& k, int timeout_ms);

/// Asks the keeper to end its command and all below it now, as at a deadline; 0 or errno.
int end_kept_command(const keeper& k);

/// Sends sig to the keeper itself through its pidfd; 0 or the errno.
int signal_keeper(const keeper& k, int sig);

/// Takes in, without waiting, what a keeper said on its channel (one collected by another
/// wait than collect_keeper's): true when it said how its command ended.
bool heard_end(int channel, kept_end& end);

/// Takes the end of a keeper that another wait collected (waitpid(-1)) with its status:
/// what it said, as collect_keeper gives it.
void take_collected_keeper(keeper& k, int status, kept_end& end);

/// Collects the keeper once it has ended (with block, waiting for that): true, with what it
/// said in end; false while it runs.
bool collect_keeper(keeper& k, bool block, kept_end& end);

/// Ends the process as the signal ends a program (default action, unblocked), so that its
/// parent sees that signal; exits 128 + sig should the signal not end it.
[[noreturn]] void end_by_signal(int sig);
