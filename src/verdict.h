// One description file as the service would see it: its record, the plan's verdict, and
// what zul-check says of it. Shared by the file view and the queue view.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/plan.h"
#include "exp/record.h"
#include "site.h"
#include "warnings.h"

enum class check_status { clean = 0, noticed = 1, unreadable = 2 };

/// One description file as the service would see it.
struct checked {
  std::string path;
  exp_record record;
  time_t start = 0;
  bool due = false;
  bool refused = false;   // the service would not deploy it as things are
  bool settling = false;  // modified too recently: the service leaves it for a later scan
  std::vector<plan_report> content_reports;  // the plan's, in the service's words
  std::vector<plan_report> host_reports;     // what the host's state does to it
  std::vector<remark> host_warnings;         // zul-check's own on the host: a missing dir
  std::vector<std::string> unchecked;        // facts this user could not check
  struct stat st {};                         // the file as read: its version and change time
};

/// "<start> (due)" or "<start> (in 2 h 5 min)".
std::string start_line(const checked& c, time_t now);

/// Opens, reads and checks the file; gives nothing, with the service's sentence for it in
/// error, when it cannot be read.
std::optional<checked> read_checked(const std::string& path, const site& where, time_t now,
                                    std::string& error);

/// read_checked(), writing the sentence on err.
std::optional<checked> read_checked(const std::string& path, const site& where, time_t now,
                                    FILE* err);

/// The file as the service sees it, from a plan already made for it as it stands at now.
checked checked_from_plan(const std::string& path, exp_record record, const deployment_plan& plan,
                          const site& where);

/// Everything zul-check says of the file, in the order it prints it: the plan's content
/// reports and zul-check's own problems, the host's, the warnings, what it could not check.
std::vector<remark> findings(const checked& c, time_t now);

/// "warning: " for a warning, and the text.
std::string finding_text(const remark& r);

/// "FILE:LINE: " (or "FILE: ") and finding_text(), with a line feed.
std::string finding_line(const checked& c, const remark& r);

/// What a run of zul-check said it could not check: each such text is said once per run.
struct said_once {
  std::vector<std::string> unchecked;
};

/// Appends the findings to out, each as finding_line() gives it, but an unchecked text said
/// before in this run.
void append_findings(const checked& c, const std::vector<remark>& findings, said_once& said,
                     std::string& out);

/// Writes the findings on err as append_findings() gives them, in one write.
void print_findings(const checked& c, const std::vector<remark>& findings, said_once& said,
                    FILE* err);

/// noticed when a finding is a problem or a warning, else clean.
check_status findings_status(const std::vector<remark>& findings);

/// Writes the file's findings on err as print_findings() does; gives noticed when there was a
/// problem or a warning.
check_status report_findings(const checked& c, time_t now, said_once& said, FILE* err);

/// Writes the blank line between the outputs of two paths.
void separate(FILE* out, bool& printed);
