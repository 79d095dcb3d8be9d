// When an experiment starts and how long it lasts.
#include "deploy/schedule.h"

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <limits>

#include "report.h"
#include "text.h"

namespace {

/// One number of the date layout: its bounds, its digit budget and where it is stored.
struct date_field {
  int min;
  int max;
  int digits;
  int std::tm::*slot;
  int offset;  // subtracted before storing, as std::tm counts years from 1900, months from 0
};

constexpr date_field date_fields[] = {
    {0, 9999, 4, &std::tm::tm_year, 1900}, {1, 12, 2, &std::tm::tm_mon, 1},
    {1, 31, 2, &std::tm::tm_mday, 0},      {0, 23, 2, &std::tm::tm_hour, 0},
    {0, 59, 2, &std::tm::tm_min, 0},
};
// The literal that follows each field but the last.
constexpr char date_separators[] = {'-', '-', 'T', ':'};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

/// Reads one number at pos; gives false, leaving pos alone, when it has no digit or is out
/// of range.
bool read_field(std::string_view text, size_t& pos, const date_field& field, int& value) {
  size_t i = pos;
  while (i < text.size() && is_c_space(text[i])) ++i;
  if (i >= text.size() || !is_digit(text[i])) return false;
  int n = 0;
  // Stop where one more digit would pass the maximum, so "30:00" reads hour 3.
  for (int used = 0;
       i < text.size() && is_digit(text[i]) && used < field.digits && n * 10 <= field.max;
       ++used, ++i) {
    n = n * 10 + (text[i] - '0');
  }
  if (n < field.min || n > field.max) return false;
  value = n;
  pos = i;
  return true;
}

/// Local calendar time of a reading; the system decides daylight saving (tm_isdst -1).
time_t convert_reading(const date_reading& reading) {
  std::tm fields = reading.fields;
  return std::mktime(&fields);
}

date_reading read_record_date(const exp_record& record) {
  return read_date(record.date ? std::string_view(*record.date) : std::string_view());
}

/// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

/// The fields read as UTC, by plain arithmetic: no zone file is looked at.
int64_t utc_reading(const std::tm& t) {
  const int64_t days = days_from_civil(t.tm_year + int64_t{1900}, t.tm_mon + 1, 1) + t.tm_mday - 1;
  return days * 86400 + int64_t{t.tm_hour} * 3600 + int64_t{t.tm_min} * 60;
}

/// True when the date lies more than a day after now in every time zone. Such a file only
/// waits, so mktime (which stats the zone file on every call) is spared for it.
bool is_plainly_future(const date_reading& reading, time_t now) {
  return utc_reading(reading.fields) - ZONE_SPREAD > now;
}

}  // namespace

date_reading read_date(std::string_view text) {
  date_reading reading;
  reading.fields.tm_isdst = -1;
  size_t pos = 0;
  for (size_t k = 0; k < std::size(date_fields); ++k) {
    const date_field& field = date_fields[k];
    int value = 0;
    if (!read_field(text, pos, field, value)) break;
    reading.fields.*field.slot = value - field.offset;
    reading.consumed = pos;
    ++reading.read_fields;
    if (k == std::size(date_separators)) {
      reading.complete = true;
      break;
    }
    if (pos >= text.size() || text[pos] != date_separators[k]) break;
    reading.consumed = ++pos;
  }
  return reading;
}

time_t start_time(const exp_record& record) {
  return convert_reading(read_record_date(record));
}

bool date_readable(const exp_record& record) {
  return record.date && read_date(*record.date).consumed > 0;
}

bool date_gives_day(const exp_record& record) {
  return record.date && read_date(*record.date).read_fields >= 3;
}

static_assert(sizeof(due_key) == 6, "the poller keeps one per waiting file");

due_key due_key_of(const exp_record& record) {
  const std::tm& t = read_record_date(record).fields;
  return {.year = static_cast<int16_t>(t.tm_year),
          .mon = static_cast<uint8_t>(t.tm_mon),
          .mday = static_cast<uint8_t>(t.tm_mday),
          .hour = static_cast<uint8_t>(t.tm_hour),
          .min = static_cast<uint8_t>(t.tm_min)};
}

namespace {

date_reading reading_of(const due_key& key) {
  date_reading reading;
  reading.fields.tm_year = key.year;
  reading.fields.tm_mon = key.mon;
  reading.fields.tm_mday = key.mday;
  reading.fields.tm_hour = key.hour;
  reading.fields.tm_min = key.min;
  reading.fields.tm_isdst = -1;
  return reading;
}

}  // namespace

bool is_due(const due_key& key, time_t now) {
  const date_reading reading = reading_of(key);
  if (is_plainly_future(reading, now)) return false;
  return convert_reading(reading) <= now;
}

time_t start_of(const due_key& key) {
  return convert_reading(reading_of(key));
}

int64_t utc_start_of(const due_key& key) {
  return utc_reading(reading_of(key).fields);
}

int print_start_message(const exp_record& record) {
  // The name goes to a terminal and the journal: escape sequences in it must not act there.
  const std::string name = terminal_safe(record.name ? *record.name : std::string());
  std::fputs(journal_prefix(1, priority::info).c_str(), stdout);
  errno = 0;
  std::printf("Starting deployment of \"[%d] %s\" ...\n", static_cast<int>(record.exp_id),
              name.c_str());
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
  const int err = failed ? (errno != 0 ? errno : EIO) : 0;
  // The start goes on regardless; a later message gets its own chance.
  std::clearerr(stdout);
  return err;
}

int check_date(const exp_record& record, time_t now, int* print_error) {
  if (!is_due(due_key_of(record), now)) return 1;
  const int err = print_start_message(record);
  if (print_error) *print_error = err;
  return 0;
}

int check_date(const exp_record& record) {
  return check_date(record, std::time(nullptr), nullptr);
}

int32_t process_time(const exp_record& record) {
  std::string_view time = record.time ? std::string_view(*record.time) : std::string_view();
  size_t colon = time.find(':');
  int64_t hours = read_decimal(time.substr(0, colon));
  int64_t minutes = colon == std::string_view::npos ? 0 : read_decimal(time.substr(colon + 1));
  int64_t seconds = hours * 3600 + minutes * 60;
  if (seconds > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (seconds < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(seconds);
}
