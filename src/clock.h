// Readings of the real-time clock: the host's, and the schedule's, which a test may shift.
#pragma once

#include <cstdint>
#include <ctime>

#include "site.h"

/// Milliseconds since the epoch on the host's clock, unshifted: what file times compare with.
int64_t host_clock_ms();

/// Milliseconds since the epoch on the schedule's clock: the host's plus the site's offset.
int64_t schedule_ms(const site& where);

/// The schedule's clock in whole seconds: the "now" of the due test.
time_t schedule_time(const site& where);
