// zul-check's own warnings: what a description file says that the service reads otherwise
// than its writer most likely meant, each tied to the line it stands on.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "exp/record.h"
#include "site.h"

enum class remark_kind {
  problem,    // the file does something else than it says, or is refused or held
  warning,    // the file is read otherwise than it most likely means
  unchecked,  // a fact this user could not check: not a finding
};

/// One thing zul-check says of a file: the plan's sentences and its own.
struct remark {
  std::string code;  // short and stable: the JSON output names it
  int32_t line = 0;  // the physical line it stands on, from 1; 0 for none
  std::string text;  // what it was read as, and what to write
  remark_kind kind = remark_kind::warning;
};

/// A duration as people say it, "1 h 30 min"; a negative one with its sign, "-30 min".
std::string duration_words(int32_t seconds);

/// A duration in seconds as "5400 s (1 h 30 min)", "-1800 s (-30 min)".
std::string duration_shown(int32_t seconds);

/// A "time" value without ':' or with characters other than digits and ':' (such as "90",
/// read as 90 hours, or "1h30", read as one hour).
std::optional<remark> duration_remark(const exp_record& record);

/// Each "nodes" line whose list does not open with '[', with its first element as read.
std::vector<remark> list_remarks(const exp_record& record);

/// An arch that is "arm" but for case: it never builds.
std::optional<remark> arch_remark(const exp_record& record);

/// A readable start that passed more than an hour before now: it deploys at the next scan
/// when deploys says the plan deploys it, else it is due at once.
std::optional<remark> past_start_remark(const exp_record& record, time_t start, time_t now,
                                        bool deploys);

/// A date that gives no day (absent, or read only up to its year or month): a problem, since
/// its writer meant another time. Nothing when deploys, the plan deploying the file now:
/// the plan says so itself.
std::optional<remark> date_remark(const exp_record& record, time_t start, time_t now, bool deploys);

/// A dir that names no folder below the files root, as a warning: the service still deploys it,
/// with a build that fails (when builds) and a playbook without out.bin; as unchecked when this
/// user cannot tell.
std::optional<remark> dir_remark(const exp_record& record, const site& where, bool builds);

/// What zul-check alone says of the record: the date problem, then the warnings on dates,
/// the duration, the list, the architecture, missing keys and passed-over content.
std::vector<remark> checker_remarks(const exp_record& record, time_t start, time_t now,
                                    bool deploys);
