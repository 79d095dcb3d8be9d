// zul-check --host: what the host check finds, shared by the requirements, the reach and the
// report.
#include "preflight/findings.h"

#include <sstream>

#include "text.h"

// Holds what the rest of the check shares: the words for states, the count of problems, the limits
// and end texts of the commands it runs, and small searches in their output. The count decides
// both the exit status and the closing line of the report, and a skipped finding does not add to
// it. The functions keep no state between calls.
const char* state_name(finding_state s) {
  switch (s) {
    case finding_state::ok:
      return "ok";
    case finding_state::missing:
      return "missing";
    case finding_state::wrong:
      return "wrong";
    case finding_state::skipped:
      return "skipped";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new state lacks its case.
  return "";
}

bool is_problem(finding_state s) {
  return s == finding_state::missing || s == finding_state::wrong;
}

int problem_count(const host_report& r) {
  int n = 0;
  for (const finding& f : r.checks) n += is_problem(f.st);
  for (const exp_finding& e : r.exps) n += is_problem(e.st);
  // Only a finished probe can count: of 5 nodes with 3 probed and 2 reached, this adds 1.
  for (const node_finding& node : r.nodes) n += node.probed && !node.reached;
  return n;
}

batch_limits probe_limits(const site& where) {
  return {.parallel = where.push_parallel,
          .deadline = where.push_deadline,
          .kill_grace = 0,  // a probe has nothing to finish, and ^C must end it at once
          .stop_ends_running = true};
}

bool cut_short(const command_end& end) {
  // A command that was not run but has a failure text failed by itself, so it is not taken for a
  // stop.
  return end.kind == end_kind::stopped || (end.kind == end_kind::not_run && end.failure.empty());
}

std::string end_text(const command_end& end, const site& where) {
  return command_end_text(end, where.push_deadline);
}

namespace {

// Trims line ends only, so indentation stays, and drops lines left empty: "a \r\n\r\n b" gives "a"
// and " b".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || is_c_space(line.back()))) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::string last_line(std::string_view text) {
  const std::vector<std::string> lines = lines_of(text);
  return lines.empty() ? "" : lines.back();
}

std::string first_line(std::string_view text) {
  const std::vector<std::string> lines = lines_of(text);
  return lines.empty() ? "" : lines.front();
}

bool holds(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}
