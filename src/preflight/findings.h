// zul-check --host: what the host check finds, shared by the requirements, the reach and the
// report.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/batch.h"
#include "site.h"

/// How a requirement, an experiment or a node was found.
enum class finding_state { ok, missing, wrong, skipped };

/// "ok", "missing", "wrong" or "skipped".
const char* state_name(finding_state s);

/// True for missing and wrong: what makes the host not ready.
bool is_problem(finding_state s);

/// One requirement of the host and what was found of it.
struct finding {
  finding_state st = finding_state::ok;
  std::string subject;
  std::string detail;
  std::string advice;  // what to do about it; empty when nothing
};

/// One waiting experiment and the plan's verdict on it.
struct exp_finding {
  std::string path;
  finding_state st = finding_state::ok;
  bool read = false;
  int32_t exp_id = 0;
  std::string name;
  bool due = false;
  std::optional<time_t> start;  // absent when no date reads as one: due at once
  bool build = false;
  std::vector<std::string> addresses;  // the nodes it would push to, in table order
  std::vector<std::string> reports;
};

/// One distinct node address of the waiting experiments, and whether ssh reached it.
struct node_finding {
  std::string address;
  std::vector<size_t> users;  // indices of the experiments that use it
  bool probed = false;
  bool reached = false;
  bool key_added = false;  // the operator's ssh configuration added its host key
  std::string reason;      // why it was not reached
  std::string said;        // ssh's last line, or how the probe ended
  std::string advice;      // what to do about it; empty when nothing
  std::string ledger;      // the node ledger's word on it; empty when it holds no failure
};

/// Everything the host check found.
struct host_report {
  std::vector<finding> checks;
  std::optional<std::string> folder;
  std::vector<exp_finding> exps;
  std::vector<node_finding> nodes;
  std::string not_probed;  // why nodes were not probed; empty when all were
  int stop_signal = 0;     // the signal that stopped the check, or 0
};

/// The problems of the report: requirements and experiments missing or wrong, nodes probed
/// and not reached.
int problem_count(const host_report& r);

/// The batch limits of the check's commands: those of the pushes, but a stop (^C, SIGTERM,
/// SIGHUP) ends the running ones at once, without a grace.
batch_limits probe_limits(const site& where);

/// True when the command did not run to its end because the check was stopped.
bool cut_short(const command_end& end);

/// How a command of the check ended, in the check's words.
std::string end_text(const command_end& end, const site& where);

/// The last line of a command's output that holds more than spaces, without them; or "".
std::string last_line(std::string_view text);

/// The first such line, or "".
std::string first_line(std::string_view text);

/// True when what occurs in text.
bool holds(std::string_view text, std::string_view what);
