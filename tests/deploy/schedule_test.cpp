// Tests of the start time, the due test, the start message and the duration.
#include "deploy/schedule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/capture.h"

namespace {

/// Sets TZ for one test and puts back what was there before.
struct zone_fixture : ::testing::Test {
  // Empty when TZ was not set. TearDown must then unset it, because an empty TZ means UTC and not
  // the system's zone.
  std::optional<std::string> saved;

  void use_zone(const char* zone) {
    ASSERT_EQ(setenv("TZ", zone, 1), 0);
    // The C library keeps the zone it last read, so a change of TZ has to be announced before
    // local times are converted.
    tzset();
  }
  void SetUp() override {
    // Copied into a string because the pointer from getenv may dangle once setenv replaces the
    // value.
    if (const char* tz = std::getenv("TZ")) saved = tz;
  }
  void TearDown() override {
    if (saved) {
      setenv("TZ", saved->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
};

exp_record dated(std::optional<std::string> date) {
  exp_record r;
  r.exp_id = 7;
  r.name = "demo";
  r.date = std::move(date);
  return r;
}

// Gives the expected value through mktime in the zone set at that moment, so use_zone must come
// first. The year counts from 1900 and the month from 0; -1 lets mktime find out whether summer
// time applies.
time_t local_time(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

int current_utc_year() {
  time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  return utc.tm_year + 1900;
}

using ScheduleDate = zone_fixture;

TEST_F(ScheduleDate, ReadsTheLayoutAndItsEdgeCases) {
  struct row {
    const char* date;
    int year, month, day, hour, minute;  // when it is due, in local time
    // How many characters were read before the reading stopped. Another digit joins a field only
    // while ten times the value so far stays within the maximum: minute 60 stops at 6, hour 30 at
    // 3, day 40 at 4. Month 13 passes that test, as 10 is within 12, but is then refused whole, so
    // only the 5 characters of "2019-" count.
    size_t consumed;
    // True once a minute has been read, even if text follows it or only its first digit was taken.
    bool complete;
  };
  const row rows[] = {
      {"2019-05-20T14:30", 2019, 5, 20, 14, 30, 16, true},
      {"2019-05-20", 2019, 5, 20, 0, 0, 10, false},
      {"2019-05-20T14", 2019, 5, 20, 14, 0, 13, false},
      {"2019-05-20T14:30:59", 2019, 5, 20, 14, 30, 16, true},
      {"2019-02-31T10:00", 2019, 3, 3, 10, 0, 16, true},
      {"2019-13-20T10:00", 2018, 12, 31, 0, 0, 5, false},
      {"2019-05-20T14:60", 2019, 5, 20, 14, 6, 15, true},
      {"2019-05-20T30:00", 2019, 5, 20, 3, 0, 12, false},
      {"2019-05-40T10:00", 2019, 5, 4, 0, 0, 9, false},
      {"2019- 05-20T 14: 30", 2019, 5, 20, 14, 30, 19, true},
      {"+2019-05-20T14:30", 1899, 12, 31, 0, 0, 0, false},
      {"", 1899, 12, 31, 0, 0, 0, false},
      {"\t 2019-1-2T3:4", 2019, 1, 2, 3, 4, 14, true},
      {"20190-05-20T14:30", 2018, 12, 31, 0, 0, 4, false},
      {"2019-05-20T14:005", 2019, 5, 20, 14, 0, 16, true},
      {"2019-05-00T10:00", 2019, 4, 30, 0, 0, 8, false},
      {"2019-05-20T24:00", 2019, 5, 20, 0, 0, 11, false},
      {"2019-05-20T-1:30", 2019, 5, 20, 0, 0, 11, false},
      {"2019-05-20 14:30", 2019, 5, 20, 0, 0, 10, false},
      {"2019-05-20t14:30", 2019, 5, 20, 0, 0, 10, false},
  };
  use_zone("Europe/Paris");
  for (const row& r : rows) {
    SCOPED_TRACE(r.date);
    date_reading reading = read_date(r.date);
    EXPECT_EQ(reading.consumed, r.consumed);
    EXPECT_EQ(reading.complete, r.complete);
    EXPECT_EQ(reading.fields.tm_isdst, -1);
    // Fields never read stay zero and mktime carries them over. Day 0 of January 2019 is 31
    // December 2018, day 0 of May is 30 April, and with nothing read at all the start is 31
    // December 1899. In the same way 31 February becomes 3 March.
    EXPECT_EQ(start_time(dated(r.date)), local_time(r.year, r.month, r.day, r.hour, r.minute));
  }
}

TEST_F(ScheduleDate, LeavesUnreadFieldsZero) {
  // The refused month ends the reading, so the valid day and time behind it are not used either.
  // 119 is 2019 - 1900.
  date_reading reading = read_date("2019-13-20T10:00");
  EXPECT_EQ(reading.fields.tm_year, 119);
  EXPECT_EQ(reading.fields.tm_mon, 0);
  EXPECT_EQ(reading.fields.tm_mday, 0);
  EXPECT_EQ(reading.fields.tm_hour, 0);
  EXPECT_EQ(reading.fields.tm_min, 0);
  EXPECT_EQ(reading.fields.tm_sec, 0);
}

TEST_F(ScheduleDate, FollowsTheWallClockInEveryZone) {
  struct row {
    const char* zone;
    const char* date;
    // The expected seconds are fixed numbers here, independent of mktime. The first and last rows
    // carry the same text and differ by 7200, the two hours Paris is ahead of UTC in May.
    time_t utc;
  };
  const row rows[] = {
      {"Europe/Paris", "2019-05-20T14:30", 1558355400},      // summer: 12:30 UTC
      {"Europe/Paris", "2019-01-20T14:30", 1547991000},      // winter: 13:30 UTC
      {"Australia/Sydney", "2019-12-20T14:30", 1576812600},  // summer there: 03:30 UTC
      {"UTC", "2019-05-20T14:30", 1558362600},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.zone) + " " + r.date);
    use_zone(r.zone);
    EXPECT_EQ(start_time(dated(r.date)), r.utc);
  }
}

using ScheduleDue = zone_fixture;

TEST_F(ScheduleDue, IsDueFromTheStartSecondOn) {
  use_zone("Europe/Paris");
  exp_record r = dated("2019-05-20T14:30");
  time_t start = start_time(r);
  EXPECT_FALSE(is_due(due_key_of(r), start - 1));
  EXPECT_TRUE(is_due(due_key_of(r), start));
  EXPECT_TRUE(is_due(due_key_of(r), start + 1));
}

TEST_F(ScheduleDue, MissingOrUnreadableDateIsDueAtOnce) {
  use_zone("UTC");
  time_t now = std::time(nullptr);
  // The last text holds a good date, but the leading plus stops the reading at the first
  // character, so it counts as the end of 1899 and is long past.
  for (const char* date : {"", "soon", "+2019-05-20T14:30"}) {
    SCOPED_TRACE(date);
    EXPECT_TRUE(is_due(due_key_of(dated(date)), now));
  }
  EXPECT_TRUE(is_due(due_key_of(dated(std::nullopt)), now));
  EXPECT_EQ(start_time(dated(std::nullopt)), start_time(dated("")));
}

// Far-future dates skip the conversion; the answer must match the converted start anyway,
// also right at the boundary and in the zones farthest from UTC.
// Dates more than a day ahead skip the zone conversion: that shortcut must never change the
// answer, in the zones farthest ahead of and behind UTC, near its margin and far beyond.
TEST_F(ScheduleDue, PlainlyFutureShortcutAgreesWithTheConversion) {
  int year = current_utc_year();
  // The second and third texts start earlier than they look: a year alone, or one with month 13,
  // leaves the day at zero and so falls on 31 December of the year before.
  std::vector<std::string> dates = {
      std::to_string(year + 1) + "-01-01T00:00",
      std::to_string(year + 2),
      std::to_string(year + 3) + "-13",
      "2100-06-01T12:00",
      "9999-12-31T23:59",
  };
  const time_t today = std::time(nullptr);
  // 25 and 27 hours lie close to the shortcut's margin, the others well to either side. The texts
  // are written in UTC but read in each zone. In Kiritimati, 14 hours ahead, the text for 12 hours
  // from now was already due 2 hours ago.
  for (int hours : {0, 12, 25, 27, 48}) {
    const time_t t = today + time_t{hours} * 3600;
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M", &utc);
    dates.emplace_back(text);
  }
  for (const char* zone : {"Pacific/Kiritimati", "Pacific/Pago_Pago", "Europe/Paris", "UTC"}) {
    use_zone(zone);
    for (const std::string& date : dates) {
      SCOPED_TRACE(std::string(zone) + " " + date);
      exp_record r = dated(date);
      time_t start = start_time(r);
      // The converted start is the reference. The last two values pin the boundary: one second
      // before the start is not due, the start itself is.
      for (time_t now :
           {today, start - time_t{30} * 3600, start - time_t{12} * 3600, start - 1, start}) {
        EXPECT_EQ(is_due(due_key_of(r), now), start <= now) << "now " << now;
      }
    }
  }
}

// No zone is set, because the dates lie so far from the present that no offset could change the
// outcome.
TEST(ScheduleCheckDate, PrintsTheStartMessageOnlyWhenDue) {
  struct row {
    std::optional<std::string> date;
    std::optional<std::string> name;
    int result;
    const char* output;
  };
  // Escaping goes by character, not by byte: c2 9b is a control character and both its bytes are
  // escaped, while the sharp s, c3 9f, passes although 9f alone lies in the same range. A lone ff
  // is not UTF-8. Some literals are split because a hex escape would otherwise swallow the digits
  // or the e after it.
  const row rows[] = {
      {"2019-05-20T14:30", "demo", 0, "Starting deployment of \"[7] demo\" ...\n"},
      {std::nullopt, "demo", 0, "Starting deployment of \"[7] demo\" ...\n"},
      {"2019-05-20T14:30", std::nullopt, 0, "Starting deployment of \"[7] \" ...\n"},
      {"9999-12-31T23:59", "demo", 1, ""},
      // Bytes a terminal would act on arrive as \xHH; UTF-8 and quote marks as they are.
      {"2019-05-20T14:30", "N\x1b[31mRED\x1b]0;title\a", 0,
       "Starting deployment of \"[7] N\\x1b[31mRED\\x1b]0;title\\x07\" ...\n"},
      {"2019-05-20T14:30",
       "a\rb\xc2\x9b"
       "1m\xff",
       0, "Starting deployment of \"[7] a\\x0db\\xc2\\x9b1m\\xff\" ...\n"},
      {"2019-05-20T14:30",
       "Stra\xc3\x9f"
       "e \xe2\x82\xac \\ \"q\"",
       0,
       "Starting deployment of \"[7] Stra\xc3\x9f"
       "e \xe2\x82\xac \\ \"q\"\" ...\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.date.value_or("(none)"));
    exp_record record = dated(r.date);
    record.name = r.name;
    // Starts at a value no row expects, so it must come from check_date.
    int result = -1;
    EXPECT_EQ(zul_test::capture([&] { result = check_date(record); }).out, r.output);
    EXPECT_EQ(result, r.result);
  }
}

TEST(ScheduleDuration, ReadsHoursAndMinutes) {
  constexpr int32_t max = std::numeric_limits<int32_t>::max();
  constexpr int32_t min = std::numeric_limits<int32_t>::min();
  struct row {
    std::optional<std::string> time;
    int32_t seconds;
  };
  // The result is hours times 3600 plus minutes times 60, and a third part is ignored. A minus
  // belongs to its own number: -1:30 is -3600 + 1800 = -1800. 596523:14 gives 2147483640, just
  // below the maximum of 2147483647; one minute more would be 2147483700, so the result is held at
  // the limit.
  const row rows[] = {
      {"01:30", 5400},
      {"1:5", 3900},
      {"00:45", 2700},
      {"2:30:15", 9000},
      {"1:xx", 3600},
      {"-1:30", -1800},
      {"2", 7200},
      {":30", 1800},
      {"1:", 3600},
      {"", 0},
      {std::nullopt, 0},
      {" 1: 30", 5400},
      {"0000000001:0000000030", 5400},  // longer texts are read whole
      {"596523:14", 2147483640},
      {"596523:15", max},
      {"-596523:-15", min},
      {"99999999999:99999999999", max},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.time.value_or("(none)"));
    exp_record record;
    record.time = r.time;
    EXPECT_EQ(process_time(record), r.seconds);
  }
}

}  // namespace
