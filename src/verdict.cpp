// One description file as the service would see it: its record, the plan's verdict, and
// what zul-check says of it.
#include "verdict.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/facts.h"
#include "deploy/plan.h"
#include "deploy/schedule.h"
#include "exp/description_file.h"
#include "exp/reader.h"
#include "text.h"
#include "warnings.h"

namespace {

std::string time_until(time_t start, time_t now) {
  const long long left = static_cast<long long>(start) - now;
  return "in " + std::to_string(left / 86400) + " d " + std::to_string(left % 86400 / 3600) +
         " h " + std::to_string(left % 3600 / 60) + " min";
}

// The service's own plan decides, from what this user can see of the host.
void take_verdict(checked& c, const site& where, time_t now) {
  const deployment_plan plan = plan_for(c.record, where, now, fact_finder::checker);
  c.due = plan.due;
  c.refused = plan.refused || plan.blocked;
  c.content_reports = plan.content_reports;
  c.host_notes = plan.host_reports;
  c.unchecked = plan.unchecked;
}

checked verdict_of(const std::string& path, exp_record record, const site& where, time_t now) {
  checked c;
  c.path = shown(path);
  c.record = std::move(record);
  c.start = start_time(c.record);
  take_verdict(c, where, now);
  return c;
}

std::string starts_at(time_t start, time_t now) {
  return start <= now ? "due at once" : "starts " + format_local(start, "%Y-%m-%d %H:%M %Z");
}

bool same_minute(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min;
}

// A complete date can still mean another time than it shows: text after the minute is
// ignored, and a day past its month's end (or a clock change) moves it.
std::string complete_date_warning(const std::string& date, const date_reading& reading,
                                  time_t start) {
  std::tm local{};
  localtime_r(&start, &local);
  const bool moved = !same_minute(local, reading.fields);
  const bool trailing = reading.consumed < date.size();
  if (!moved && !trailing) return "";
  std::string w = "date " + quoted(date) + " is " + format_local(start, "%Y-%m-%d %H:%M %Z");
  if (trailing) w += "; " + quoted(date.substr(reading.consumed)) + " after the minute ignored";
  return w;
}

// A date that gives no day is a problem of its own (date_remark).
std::string date_warning(const exp_record& r, time_t start, time_t now) {
  if (!date_gives_day(r)) return "";
  const date_reading reading = read_date(*r.date);
  if (reading.complete) return complete_date_warning(*r.date, reading, start);
  const std::string read = r.date->substr(0, reading.consumed);
  return "date read only up to '" + escaped(read) + "'; " + starts_at(start, now);
}

// Where the clock is set back, the times of the hour before repeat: the conversion takes one
// of the two, and a scheduler may have meant the other.
std::string repeated_time_warning(const exp_record& r, time_t start) {
  if (!r.date) return "";
  std::tm local{};
  localtime_r(&start, &local);
  for (const time_t shift : {-1800, 1800, -3600, 3600, -7200, 7200}) {
    const time_t other = start + shift;
    std::tm twin{};
    localtime_r(&other, &twin);
    if (!same_minute(local, twin)) continue;
    const char* layout = "%Y-%m-%d %H:%M %Z (UTC%z)";
    return "date " + quoted(*r.date) + " occurs twice, as the clock is set back; the service " +
           "takes the " + (other < start ? "later, " : "earlier, ") + format_local(start, layout) +
           ", not " + format_local(other, layout);
  }
  return "";
}

std::vector<std::string> warnings(const checked& c, time_t now) {
  const exp_record& r = c.record;
  std::vector<std::string> out;
  if (std::string w = date_warning(r, c.start, now); !w.empty()) out.push_back(w);
  if (std::string w = repeated_time_warning(r, c.start); !w.empty()) out.push_back(w);
  if (!r.time) out.push_back("no time; the duration is 0 s");
  if (!r.exp_id_given) out.push_back("no exp_id; the experiment is number 0");
  for (const reader_note& n : r.ignored) out.push_back(n.text);
  if (r.ignored_more > 0)
    out.push_back(std::to_string(r.ignored_more) + " more passed-over items; ignored");
  return out;
}

// As the service sees it at a scan, to the second; a time in the future counts as old.
bool still_settling(const struct stat& st, time_t now) {
  const long long age = static_cast<long long>(now) - st.st_mtim.tv_sec;
  return age >= 0 && age < SETTLE_SECONDS;
}

}  // namespace

std::string start_line(const checked& c, time_t now) {
  // Without a date that reads as one, the start is not a time but the next scan.
  if (c.due && !date_gives_day(c.record)) return "at the next scan, no date being readable (due)";
  std::string when = c.due ? "due" : time_until(c.start, now);
  return format_local(c.start, "%Y-%m-%d %H:%M:%S %Z") + " (" + when + ")";
}

namespace {

/// "FILE:LINE: " in GNU's format, or "FILE: " for a message tied to no line.
std::string at_line(const std::string& path, int32_t line) {
  return line > 0 ? path + ":" + std::to_string(line) + ": " : path + ": ";
}

/// What zul-check alone says of the file: its problems first, then its warnings.
std::vector<remark> own_remarks(const checked& c, time_t now) {
  std::vector<remark> out;
  if (auto d = date_remark(c.record, c.start, now, c.due && !c.refused)) out.push_back(*d);
  for (remark& m : misreadings(c.record, c.start, now)) out.push_back(std::move(m));
  std::stable_partition(out.begin(), out.end(), [](const remark& m) { return m.problem; });
  return out;
}

}  // namespace

/// Writes the file's problems and warnings on err; gives noticed when there was any.
int report_findings(const checked& c, time_t now, FILE* err) {
  int result = clean;
  for (const std::string& report : c.content_reports) {
    put(err, c.path + ": " + report + "\n");
    result = noticed;
  }
  const std::vector<remark> remarks = own_remarks(c, now);
  for (const remark& m : remarks) {
    if (!m.problem) continue;
    put(err, at_line(c.path, m.line) + m.text + "\n");
    result = noticed;
  }
  for (const std::string& note : c.host_notes) {
    put(err, c.path + ": " + note + "\n");
    result = noticed;
  }
  for (const std::string& w : warnings(c, now)) {
    put(err, c.path + ": warning: " + w + "\n");
    result = noticed;
  }
  for (const remark& m : remarks) {
    if (m.problem) continue;
    put(err, at_line(c.path, m.line) + "warning: " + m.text + "\n");
    result = noticed;
  }
  // Not a finding: only what this user could not see.
  for (const std::string& u : c.unchecked) put(err, c.path + ": " + u + "\n");
  return result;
}

std::optional<checked> read_checked(const std::string& path, const site& where, time_t now,
                                    FILE* err) {
  // A link given by name is checked as the file it names; a FIFO neither blocks nor counts.
  std::string content;
  file_read got = read_file(AT_FDCWD, path, true, content);
  if (got.error != 0) {
    put(err, unreadable_text(shown(path), got.error) + "\n");
    return std::nullopt;
  }
  checked c = verdict_of(path, std::move(*got.record), where, now);
  c.settling = still_settling(got.st, now);
  return c;
}

/// Writes the blank line between the outputs of two paths.
void separate(FILE* out, bool& printed) {
  if (printed) put(out, "\n");
  printed = true;
}
