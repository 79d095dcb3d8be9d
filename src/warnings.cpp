// zul-check's own warnings: what a description file says that the service reads otherwise
// than its writer most likely meant.
#include "warnings.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "deploy/schedule.h"
#include "text.h"

namespace {

// An hour's slack: a file written for "now" and dropped a little late is no slip.
constexpr time_t PAST_SLACK = 3600;

std::string two_digits(long long n) {
  return (n < 10 ? "0" : "") + std::to_string(n);
}

/// "1 h 30 min" for 5400 seconds; the sign, if any, before the hours.
std::string hours_and_minutes(int32_t seconds) {
  const long long magnitude = std::llabs(static_cast<long long>(seconds));
  return (seconds < 0 ? "-" : "") + std::to_string(magnitude / 3600) + " h " +
         two_digits(magnitude % 3600 / 60) + " min";
}

std::string plural(long long n, const char* unit) {
  return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

/// How long ago a time at least an hour past was, in its largest whole unit.
std::string age(time_t seconds) {
  // The Gregorian year's mean length: counted in years of 365 days, leap days add up.
  constexpr time_t year = 31556952;
  if (seconds >= year) return plural(seconds / year, "year");
  const long long days = seconds / 86400;
  if (days >= 1) return plural(days, "day");
  return plural(seconds / 3600, "hour");
}

bool is_arm_but_for_case(std::string_view arch) {
  if (arch.size() != 3 || arch == "arm") return false;
  return std::equal(arch.begin(), arch.end(), "arm",
                    [](char a, char b) { return (a | 0x20) == b; });
}

}  // namespace

std::string duration_shown(int32_t seconds) {
  return std::to_string(seconds) + " s (" + hours_and_minutes(seconds) + ")";
}

std::optional<remark> duration_remark(const exp_record& record) {
  if (!record.time) return std::nullopt;
  const std::string& time = *record.time;
  const bool colon = time.find(':') != std::string::npos;
  if (colon && time.find_first_not_of("0123456789:") == std::string::npos) return std::nullopt;
  return remark{"time-format", record.lines.time,
                "time " + quoted(time) + " is read as " + hours_and_minutes(process_time(record)) +
                    "; write HH:MM",
                false};
}

std::vector<remark> list_remarks(const exp_record& record) {
  std::vector<remark> out;
  for (const unopened_list& u : record.unopened) {
    std::string text = "nodes list does not begin with '[' after the colon and one space, so ";
    text += u.first_element.empty() ? "no element is read from it"
                                    : "its first element is read as " + quoted(u.first_element);
    out.push_back({"nodes-bracket", u.line, text + "; write nodes: [SENSOR@ADDRESS, ...]", false});
  }
  return out;
}

std::optional<remark> arch_remark(const exp_record& record) {
  if (!record.arch || !is_arm_but_for_case(*record.arch)) return std::nullopt;
  return remark{"arch-case", record.lines.arch,
                "arch " + quoted(*record.arch) + " never builds: only arch arm is built", false};
}

std::optional<remark> past_start_remark(const exp_record& record, time_t start, time_t now) {
  if (!date_gives_day(record) || start >= now - PAST_SLACK) return std::nullopt;
  return remark{"start-past", record.lines.date,
                "its start, " + format_local(start, "%Y-%m-%d %H:%M %Z") + ", passed " +
                    age(now - start) + " ago: it deploys at the next scan",
                false};
}

std::optional<remark> date_remark(const exp_record& record, time_t start, time_t now,
                                  bool deploys) {
  // A file that deploys now has the plan's own sentence for it.
  if (deploys || date_gives_day(record)) return std::nullopt;
  std::string text;
  if (!record.date) {
    text = "no date: due at once";
  } else {
    const std::string read = record.date->substr(0, read_date(*record.date).consumed);
    text = "date " + quoted(*record.date) + " gives no day";
    if (!read.empty()) text += ", being read only up to '" + escaped(read) + "'";
    text += start <= now ? "; due at once" : "; starts " + format_local(start, "%Y-%m-%d %H:%M %Z");
  }
  return remark{"date-unreadable", record.lines.date, text, true};
}

std::vector<remark> misreadings(const exp_record& record, time_t start, time_t now) {
  std::vector<remark> out = list_remarks(record);
  for (const std::optional<remark>& r :
       {duration_remark(record), arch_remark(record), past_start_remark(record, start, now)}) {
    if (r) out.push_back(*r);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const remark& a, const remark& b) { return a.line < b.line; });
  return out;
}
