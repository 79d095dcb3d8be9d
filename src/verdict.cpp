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
  return "in " + span_text(static_cast<int64_t>(start) - now);
}

}  // namespace

checked checked_from_plan(const std::string& path, exp_record record, const deployment_plan& plan,
                          const site& where) {
  checked c;
  c.path = shown(path);
  c.record = std::move(record);
  c.start = start_time(c.record);
  c.due = plan.due;
  c.refused = plan.refused || plan.blocked;
  c.content_reports = plan.content_reports;
  c.host_reports = plan.host_reports;
  c.unchecked = plan.unchecked;
  // What nothing runs for needs no warning of what it would run without; nor does a file
  // without a source that waits for out.bin, which builds nothing.
  const bool waits_for_binary = plan.build && !c.record.file;
  if (!plan.refused && !waits_for_binary) {
    if (std::optional<remark> r = dir_remark(c.record, where, plan.build)) {
      if (r->kind == remark_kind::unchecked) {
        c.unchecked.push_back(r->text);
      } else {
        c.host_warnings.push_back(std::move(*r));
      }
    }
  }
  return c;
}

namespace {

// The service's own plan decides, from what this user can see of the host.
checked verdict_of(const std::string& path, exp_record record, const site& where, time_t now) {
  const deployment_plan plan = plan_for(record, where, now, fact_finder::checker);
  return checked_from_plan(path, std::move(record), plan, where);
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
  for (const plan_report& r : reports) {
    const remark_kind kind = r.warning ? remark_kind::warning : remark_kind::problem;
    out.push_back({r.code, r.line, r.text, kind});
  }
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
  out.insert(out.end(), c.host_warnings.begin(), c.host_warnings.end());
  for (const std::string& u : c.unchecked)
    out.push_back({"unchecked", 0, u, remark_kind::unchecked});
  return out;
}

std::string finding_text(const remark& r) {
  return (r.kind == remark_kind::warning ? "warning: " : "") + r.text;
}

std::string finding_line(const checked& c, const remark& r) {
  return at_line(c.path, r.line) + finding_text(r) + "\n";
}

void append_findings(const checked& c, const std::vector<remark>& findings, said_once& said,
                     std::string& out) {
  for (const remark& r : findings) {
    if (r.kind == remark_kind::unchecked) {
      // The same fact of the host for every file: once is enough.
      if (std::find(said.unchecked.begin(), said.unchecked.end(), r.text) != said.unchecked.end())
        continue;
      said.unchecked.push_back(r.text);
    }
    out += finding_line(c, r);
  }
}

void print_findings(const checked& c, const std::vector<remark>& findings, said_once& said,
                    FILE* err) {
  std::string text;
  append_findings(c, findings, said, text);
  put(err, text);
}

check_status findings_status(const std::vector<remark>& findings) {
  for (const remark& r : findings) {
    // Not a finding: only what this user could not see.
    if (r.kind != remark_kind::unchecked) return check_status::noticed;
  }
  return check_status::clean;
}

check_status report_findings(const checked& c, time_t now, said_once& said, FILE* err) {
  const std::vector<remark> found = findings(c, now);
  print_findings(c, found, said, err);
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
  c.st = got.st;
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
