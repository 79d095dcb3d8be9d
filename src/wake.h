// The service's one wait: a poll over a timer, the changes it watches, its signals and the
// ends of its playbooks, until the nearest deadline.
#pragma once

#include <signal.h>
#include <sys/poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fd.h"

/// What a descriptor in the wait stands for.
enum class wake_source : uint8_t { timer, changes, signals, child_end, requests };

/// What one wait heard.
struct wake {
  bool deadline = false;   // the timer ran out
  bool clock_set = false;  // the clock was set or the zone changed: due times have moved
  bool folder = false;     // something changed in the drop folder
  bool rescan = false;     // changes were lost, or the folder itself moved or went
  bool look_now = false;   // SIGHUP
  int stop_signal = 0;     // SIGTERM or SIGINT
  bool child_end = false;  // a watched process ended
  bool requests = false;   // a cancel request may have come
};

/// The descriptors the wait owns. changes is invalid when inotify could not be had; the
/// service then scans every interval and no sooner.
struct wake_sources {
  unique_fd timer;    // CLOCK_REALTIME, armed at the next deadline, told of clock settings
  unique_fd changes;  // inotify: the drop folder, the zone file, a test's clock file
  unique_fd signals;  // SIGTERM, SIGINT and SIGHUP, held for it
  int folder_watch = -1;
  int etc_watch = -1;   // /etc, for a new /etc/localtime put in place of the old
  int zone_watch = -1;  // the zone file /etc/localtime leads to
  int step_watch = -1;
  int changes_error = 0;  // why inotify could not be had
  unique_fd requests;     // inotify of the cancel requests' folder alone, which the pushes
                          // listen to as well
};

/// Holds SIGTERM, SIGINT and SIGHUP from now on and opens the timer, the signals'
/// descriptor and the watches of the zone and of step_file (empty: none). Gives 0 or the
/// errno of the timer or the signals (whose dispositions then stay as they were); a missing
/// inotify is only noted in changes_error.
int open_wake_sources(wake_sources& sources, const std::string& step_file);

/// Watches the folder open at dir_fd instead of the one watched before (a replaced folder
/// must be watched too); gives 0 or the errno.
int watch_folder(wake_sources& sources, int dir_fd);

/// Watches the cancel requests' folder open at dir_fd; gives 0 or the errno.
int watch_requests(wake_sources& sources, int dir_fd);

/// Reads what the requests' watch has to say; true when anything came.
bool drain_requests(const wake_sources& sources);

/// Arms the timer at the host clock's millisecond at (now or past: at once).
void arm_timer(const wake_sources& sources, int64_t at);

/// The descriptors of one wait, each with what it stands for.
struct wait_list {
  std::vector<pollfd> fds;
  std::vector<wake_source> sources;
};

/// Adds fd to the list; a negative fd is left out.
void listen(wait_list& list, int fd, wake_source source);

/// Waits until a descriptor of the list is ready, or timeout_ms at most, and gives what
/// they said.
wake wait_for(const wait_list& list, wake_sources& sources, int timeout_ms);
