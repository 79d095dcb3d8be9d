// The service: one step collects ended children and scans the drop folder; the loop repeats
// it after an interval.
#include "service.h"

#include <cerrno>
#include <ctime>
#include <utility>

#include "lock.h"
#include "report.h"

namespace {

void sleep_seconds(int seconds) {
  timespec left{seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

service_end start_service(const site& where, poll_memory& memory) {
  folder_lock lock = lock_drop_dir(where);
  service_end end;
  if (!lock.folder.valid()) {
    end.folder_error = lock.error;
  } else if (lock.error != 0) {
    end.lock_error = lock.error;
  } else {
    memory.lock = std::move(lock.folder);
  }
  return end;
}

service_end service_step(const site& where, poll_memory& memory) {
  reap_launches(memory);
  service_end end;
  end.folder_error = check_files(where, memory);
  end.lock_error = memory.lock_error;
  end.stop_signal = memory.stop_signal;
  return end;
}

service_end run_service(const site& where, poll_memory& memory, int interval) {
  for (;;) {
    const service_end end = service_step(where, memory);
    if (!goes_on(end)) return end;
    sleep_seconds(interval);
  }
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
  return 0;
}
