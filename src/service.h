// The service: one step collects ended children and scans the drop folder; the loop repeats
// it after an interval.
#pragma once

#include "poll.h"
#include "site.h"

/// The text of the fatal message for a drop folder that cannot be opened.
inline constexpr const char* FOLDER_FATAL = "Dossier toflash non trouvable";

/// What ends the service; all 0 while it goes on.
struct service_end {
  int folder_error = 0;  // the drop folder cannot be opened (its errno)
  int lock_error = 0;    // its lock cannot be taken (errno of flock; EWOULDBLOCK: held)
  int stop_signal = 0;   // a stop signal came during pushes
};

/// True when the end says the service goes on.
inline bool goes_on(const service_end& e) {
  return e.folder_error == 0 && e.lock_error == 0 && e.stop_signal == 0;
}

/// Opens the drop folder and takes its lock into memory.lock.
service_end start_service(const site& where, poll_memory& memory);

/// One step: reports the playbooks that ended, then scans the folder once.
service_end service_step(const site& where, poll_memory& memory);

/// Steps until something ends the service, sleeping interval seconds after each step.
service_end run_service(const site& where, poll_memory& memory, int interval);

/// Says why the service ends, in its message formats, and gives its exit status; a stop
/// signal is not said here, the caller ends by it.
int report_end(const site& where, const service_end& end);
