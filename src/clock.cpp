// Readings of the real-time clock: the host's, and the schedule's, which a test may shift.
#include "clock.h"

int64_t host_clock_ms() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

int64_t schedule_ms(const site& where) {
  return host_clock_ms() + where.clock_offset_ms;
}

time_t schedule_time(const site& where) {
  const int64_t ms = schedule_ms(where);
  // Rounded down, so that a start is never taken before its second.
  return static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
}
