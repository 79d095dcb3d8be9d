// Fuzz target: the date reading, the start time in several time zones, and the duration on
// arbitrary texts.
#include "deploy/schedule.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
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

/// The shortcut for plainly later dates must agree with the full conversion, also around
/// the start itself and at the margins of the zones' offsets.
void check_due(const exp_record& record, time_t now) {
  const time_t start = start_time(record);
  for (time_t when : {time_t{0}, now, now + time_t{400} * 86400, now + time_t{800} * 86400}) {
    require(is_due(due_key_of(record), when) == (start <= when),
            "is_due disagrees with start_time");
  }
  for (int64_t hours : {0, 1, 14, 26, 27}) {
    for (int64_t delta : {-1, 0, 1}) {
      const time_t when = start - static_cast<time_t>(hours * 3600 + delta);
      require(is_due(due_key_of(record), when) == (start <= when),
              "is_due disagrees near the start");
    }
  }
}

/// The duration of a text of digits, a colon and digits, read by hand: each part of at most
/// four digits, either or both empty; absent for any other text.
std::optional<int64_t> plain_duration(std::string_view text) {
  const size_t colon = text.find(':');
  int64_t parts[2] = {0, 0};
  const std::string_view texts[2] = {text.substr(0, colon),
                                     colon == std::string_view::npos ? "" : text.substr(colon + 1)};
  for (int i = 0; i < 2; ++i) {
    if (texts[i].size() > 4) return std::nullopt;
    for (const char c : texts[i]) {
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  return parts[0] * 3600 + parts[1] * 60;
}

void check_duration(const exp_record& record) {
  const int32_t seconds = process_time(record);
  constexpr int32_t max = std::numeric_limits<int32_t>::max();
  constexpr int32_t min = std::numeric_limits<int32_t>::min();
  // Whole minutes, unless clamped; neither limit is a whole number of minutes.
  require(seconds % 60 == 0 || seconds == max || seconds == min, "duration not in minutes");
  if (const auto plain = plain_duration(*record.time))
    require(seconds == *plain, "a plain hours:minutes duration misread");
}

// The due test's shortcut assumes bounds on every zone's offset and daylight saving: a zone
// ahead of UTC, one behind by a half hour, and both hemispheres' summers.
const char* const zones[] = {"UTC", "Europe/Paris", "Australia/Sydney", "America/St_Johns"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_reading(text);
  exp_record record;
  record.date = std::string(text);
  record.time = std::string(text);
  const time_t now = std::time(nullptr);
  for (const char* zone : zones) {
    setenv("TZ", zone, 1);
    tzset();
    check_due(record, now);
  }
  check_duration(record);
  return 0;
}
