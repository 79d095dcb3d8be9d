// When an experiment starts and how long it lasts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "exp/record.h"

/// The fields a date text gave, in the layout YYYY-MM-DDTHH:MM.
struct date_reading {
  std::tm fields{};       // broken-down local time; unread fields stay 0, tm_isdst -1
  size_t consumed = 0;    // bytes of the text used up when the reading stopped
  bool complete = false;  // true when the minute was read
  int read_fields = 0;    // how many of the five numbers were read
};

/// Reads a date the same on every C library: blanks before numbers skipped, no sign, year of
/// at most four digits and the others of at most two, stopping early where one more digit
/// would pass the field's maximum; a number out of range ends the reading and stays 0.
date_reading read_date(std::string_view text);

/// The experiment's start in calendar seconds, in local time with daylight saving decided
/// by the system; an absent date reads as an empty one (due at once).
time_t start_time(const exp_record& record);

/// True when the record has a date that reads as a time at all; without one the experiment
/// starts at the next scan, and start_time() gives no time worth showing.
bool date_readable(const exp_record& record);

/// True when the record's date gives at least a year, a month and a day; a shorter reading
/// ("15/01/2027" gives only year 15) is no date its writer meant.
bool date_gives_day(const exp_record& record);

/// The fields of a file's date that the due test needs, kept by the poller in place of the
/// text or a std::tm: 6 bytes.
struct due_key {
  int16_t year = 0;  // as std::tm counts: from 1900
  uint8_t mon = 0;   // 0 to 11
  uint8_t mday = 0;  // 0 to 31
  uint8_t hour = 0;
  uint8_t min = 0;
  bool operator==(const due_key&) const = default;
};

/// The record's due key; an absent date gives the key of an empty one (due at once).
due_key due_key_of(const exp_record& record);

/// True when the start the key gives is now or past, decided in the zone in force now (the
/// zone and the clock may have changed since the key was taken). Prints nothing.
bool is_due(const due_key& key, time_t now);

/// The start the key gives, in the zone in force now: the service's next wake-up.
time_t start_of(const due_key& key);

/// No zone is more than 14 hours from UTC, nor does daylight saving move a clock by more
/// than 2: a start lies within this many seconds of its fields read as UTC.
inline constexpr int64_t ZONE_SPREAD = int64_t{26} * 3600;

/// The key's fields read as UTC, by plain arithmetic (no zone file is looked at): the start
/// lies within ZONE_SPREAD of it in any zone.
int64_t utc_start_of(const due_key& key);

/// Writes the start message on standard output and flushes it; gives 0 or the errno of the
/// failed write.
int print_start_message(const exp_record& record);

/// 1 while the start lies in the future at now; else prints the start message and gives 0,
/// with the errno of a failed print in *print_error when given.
int check_date(const exp_record& record, time_t now, int* print_error);

/// check_date at the current time.
int check_date(const exp_record& record);

/// The duration in seconds: hours before the first ':', minutes after it; a missing part
/// counts as 0, and the result clamps to the 32-bit range.
int32_t process_time(const exp_record& record);
