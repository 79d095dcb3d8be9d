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
  c.host_reports = plan.host_reports;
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

void add_reports(const std::vector<plan_report>& reports, std::vector<remark>& out) {
  for (const plan_report& r : reports)
    out.push_back({r.code, r.line, r.text, remark_kind::problem});
}

}  // namespace

std::vector<remark> findings(const checked& c, time_t now) {
  std::vector<remark> own = checker_remarks(c.record, c.start, now, c.due && !c.refused);
  std::vector<remark> out;
  add_reports(c.content_reports, out);
  for (const remark& r : own) {
    if (r.kind == remark_kind::problem) out.push_back(r);
  }
  add_reports(c.host_reports, out);
  for (const remark& r : own) {
    if (r.kind != remark_kind::problem) out.push_back(r);
  }
  for (const std::string& u : c.unchecked)
    out.push_back({"unchecked", 0, u, remark_kind::unchecked});
  return out;
}

std::string finding_line(const checked& c, const remark& r) {
  const char* label = r.kind == remark_kind::warning ? "warning: " : "";
  return at_line(c.path, r.line) + label + r.text + "\n";
}

check_status findings_status(const std::vector<remark>& findings) {
  for (const remark& r : findings) {
    // Not a finding: only what this user could not see.
    if (r.kind != remark_kind::unchecked) return check_status::noticed;
  }
  return check_status::clean;
}

check_status report_findings(const checked& c, time_t now, FILE* err) {
  const std::vector<remark> found = findings(c, now);
  for (const remark& r : found) put(err, finding_line(c, r));
  return findings_status(found);
}

std::optional<checked> read_checked(const std::string& path, const site& where, time_t now,
                                    std::string& error) {
  // A link given by name is checked as the file it names; a FIFO neither blocks nor counts.
  std::string content;
  file_read got = read_file(AT_FDCWD, path, true, content);
  if (got.error != 0) {
    error = unreadable_text(shown(path), got.error);
    return std::nullopt;
  }
  checked c = verdict_of(path, std::move(*got.record), where, now);
  // File times are the host's: the host's clock decides, whatever now the view is for.
  timespec clock{};
  c.settling = clock_gettime(CLOCK_REALTIME, &clock) == 0 && still_settling(got.st.st_mtim, clock);
  return c;
}

std::optional<checked> read_checked(const std::string& path, const site& where, time_t now,
                                    FILE* err) {
  std::string error;
  std::optional<checked> c = read_checked(path, where, now, error);
  if (!c) put(err, error + "\n");
  return c;
}

/// Writes the blank line between the outputs of two paths.
void separate(FILE* out, bool& printed) {
  if (printed) put(out, "\n");
  printed = true;
}
