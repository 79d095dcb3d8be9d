// The service: its state (the folder's lock, the files it remembers, the playbooks that run)
// and its one wait; each wake reports the playbooks that ended and, when asked to, scans.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cancel/request.h"
#include "cancel/stop.h"
#include "fd.h"
#include "poll.h"
#include "run_table.h"
#include "runs/state.h"
#include "site.h"
#include "wake.h"

/// The text of the fatal message for a drop folder that cannot be opened.
inline constexpr const char* FOLDER_FATAL = "Dossier toflash non trouvable";

/// A playbook that runs, remembered until its process is collected, to report its end.
struct running_playbook {
  std::string label;     // "<path> (exp N)", as the launch was reported
  std::string name;      // the experiment's name, quoted for messages
  int64_t started = 0;   // monotonic milliseconds
  unique_fd pidfd;       // readable at its end; invalid when none could be had
  int64_t seconds = 0;   // the experiment's duration, that its time limit adds the grace to
  unique_fd channel;     // its keeper's, which says whether it was ended at that limit
  kept_run attempt;      // its record
  bool adopted = false;  // started by an earlier instance: not a child, its end file tells
};

/// Everything the service holds between two wakes.
struct service {
  site where;
  unique_fd lock;  // the lock file this instance holds (see lock.h)
  state_folder state;
  poll_memory files;
  std::map<pid_t, running_playbook> playbooks;  // started and not yet collected
  std::vector<run_stop> stops;                  // launched runs that a cancel is stopping
  wake_sources wake;
  int64_t scan_started = 0;     // monotonic ms of the last scan's start
  int64_t scan_ended = 0;       // and of its end: the interval counts from there
  int64_t settled_at = 0;       // host clock ms when a file seen settling has settled, or 0
  int64_t retry_at = 0;         // host clock ms when a launch is tried again, or 0
  bool folder_changed = false;  // since the last scan began
  int64_t base_offset_ms = 0;   // the site's clock offset before a test's clock step
  unique_fd requests_dir;       // the state folder's requests/, invalid when none is safe
  std::map<std::string, open_request> requests;  // being answered, by name
  std::set<std::string> served;        // requests served, across restarts: never served again
  std::set<std::string> served_file;   // those the served file holds (no run's record names them)
  std::set<std::string> served_aside;  // served requests said to be stuck, since this start
  int64_t prune_at = 0;                // monotonic ms when ended runs past their keeping go next
  run_table runs;                      // the runs being deployed
  std::string status_said;             // the status line last sent
  int64_t status_sent = 0;             // monotonic ms when it was sent
  bool scope_said = false;             // a keeper could not be given a scope of its own
};

/// What ends the service; all 0 while it goes on.
struct service_end {
  int folder_error = 0;     // the drop folder cannot be opened (its errno)
  int lock_error = 0;       // its lock cannot be taken (errno of flock; EWOULDBLOCK: held)
  int stop_signal = 0;      // SIGTERM or SIGINT: the caller ends by it
  bool state_held = false;  // another instance holds the state folder's lock
};

/// True when the end says the service goes on.
inline bool goes_on(const service_end& e) {
  return e.folder_error == 0 && e.lock_error == 0 && e.stop_signal == 0 && !e.state_held;
}

/// Takes the folder's lock, opens the wait's descriptors and lists the folder once; then
/// tells the service manager that it is ready.
service_end start_service(service& s);

/// One step: reports the playbooks that ended, scans once, then steps the runs the scan made
/// to their end (their launch, a cancel, a retry for later), waiting for them.
service_end service_step(service& s);

/// Waits and scans until something ends the service; says STOPPING=1 then.
service_end run_service(service& s);

/// The one writer of a playbook's end: its run's record says it ended (overran, when its keeper
/// ended it at its time limit), then it is reported once, as the experiment label and name
/// (quoted) of seconds' duration ran for e.duration_s.
void report_playbook_end(service& s, kept_run& r, const std::string& label, const std::string& name,
                         int64_t seconds, const playbook_end& e);

/// The report of a playbook its keeper ended at its time limit: how far past its duration
/// (seconds, none when not positive) it ran.
std::string overran_text(const std::string& label, const std::string& name, int64_t duration,
                         int64_t ran_s);

/// The one status line for the service manager: files waiting, the next start, playbooks.
std::string status_line(const service& s);

/// Says why the service ends, in its message formats, and gives its exit status; a stop
/// signal is not said here, the caller ends by it.
int report_end(const site& where, const service_end& end);
