// Fuzz target: the date reading, the start time and the duration on arbitrary texts.
#include "deploy/schedule.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "exp/record.h"
#include "require.h"

namespace {

bool same_fields(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec &&
         a.tm_isdst == b.tm_isdst;
}

void check_reading(std::string_view text) {
  const date_reading r = read_date(text);
  require(r.consumed <= text.size(), "consumed past the text");
  const std::tm& f = r.fields;
  require(f.tm_year == 0 || (f.tm_year >= -1900 && f.tm_year <= 9999 - 1900), "year range");
  require(f.tm_mon >= 0 && f.tm_mon <= 11, "month range");
  require(f.tm_mday >= 0 && f.tm_mday <= 31, "day range");
  require(f.tm_hour >= 0 && f.tm_hour <= 23, "hour range");
  require(f.tm_min >= 0 && f.tm_min <= 59, "minute range");
  require(f.tm_sec == 0 && f.tm_isdst == -1, "seconds or daylight flag set");
  // What follows the consumed bytes cannot have changed the reading.
  const date_reading prefix = read_date(text.substr(0, r.consumed));
  require(same_fields(prefix.fields, f) && prefix.complete == r.complete,
          "the reading depends on bytes past consumed");
}

/// The shortcut for plainly later dates must agree with the full conversion.
void check_due(const exp_record& record, time_t now) {
  require(is_due(record, now) == (start_time(record) <= now), "is_due disagrees with start_time");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_reading(text);
  exp_record record;
  record.date = std::string(text);
  record.time = std::string(text);
  const time_t now = std::time(nullptr);
  for (time_t when : {time_t{0}, now, now + 400 * 86400, now + 800 * 86400})
    check_due(record, when);
  // Overflow here is caught by the sanitizers.
  (void)process_time(record);
  return 0;
}
