// Fuzz target: the due key a plan keeps for a waiting file, asked later in another zone and at
// another time, against the full due test on the record (the date read again and converted).
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string_view>

#include "deploy/facts.h"
#include "deploy/plan.h"
#include "deploy/schedule.h"
#include "exp/reader.h"
#include "exp/record.h"
#include "require.h"
#include "site.h"

namespace {

// A zone ahead of UTC, one behind by a half hour, and both hemispheres' summers: the due
// test's shortcut rests on bounds of every zone's offset and daylight saving.
const char* const zones[] = {"UTC", "Europe/Paris", "Australia/Sydney", "America/St_Johns"};

void use_zone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

/// The date's fields as UTC by timegm, for times around the shortcut's 26-hour margin.
time_t fields_as_utc(const exp_record& record) {
  std::tm fields = read_date(record.date ? std::string_view(*record.date) : "").fields;
  fields.tm_isdst = 0;
  return timegm(&fields);
}

/// The kept key, asked in the zone in force, agrees with the record's start there at every
/// time near the start, near the shortcut's margin and far from both.
void check_in_zone(const due_key& kept, const exp_record& record) {
  const time_t start = start_time(record);
  require(start_of(kept) == start, "the kept key gives another start");
  const time_t as_utc = fields_as_utc(record);
  const time_t now = std::time(nullptr);
  constexpr time_t hour = 3600;
  const time_t bases[] = {start, as_utc, as_utc - 26 * hour, as_utc - 14 * hour,
                          as_utc + 12 * hour};
  for (const time_t base : bases) {
    for (const time_t delta : {-3601, -3600, -61, -1, 0, 1, 60, 3599, 3600}) {
      const time_t when = base + delta;
      require(falls_due(kept, when) == (start <= when), "the kept key disagrees near its start");
    }
  }
  for (const time_t when : {time_t{0}, now, now + time_t{400} * 86400}) {
    require(falls_due(kept, when) == (start <= when), "the kept key disagrees far from its start");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const site where;
  const exp_record record = parse_description({reinterpret_cast<const char*>(data), size});
  // Planned in each zone at the time of the run, as the poller plans a file it first sees
  // (the facts do not touch the key), then asked in each zone.
  due_key kept[std::size(zones)];
  for (size_t z = 0; z < std::size(zones); ++z) {
    use_zone(zones[z]);
    const time_t now = std::time(nullptr);
    const deployment_plan plan =
        plan_deployment(record, host_facts{}, where, now, falls_due(due_key_of(record), now));
    require(plan.due == (start_time(record) <= now), "the plan's due test");
    kept[z] = plan.key;
  }
  for (const char* asked_in : zones) {
    use_zone(asked_in);
    for (const due_key& key : kept) check_in_zone(key, record);
  }
  return 0;
}
