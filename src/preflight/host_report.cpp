// zul-check --host: the report of what the host check found, as text lines or one JSON document.
#include "preflight/host_report.h"

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json_text.h"
#include "text.h"

namespace {

// Turns a finished host_report into output, without checking anything itself. The text form builds
// its lines from a state, a subject, a detail and an advice, and closes with the nodes' summary
// and the verdict; the JSON form builds one document from the same fields. Both take their verdict
// from problem_count, so they agree on whether the host is ready. The node findings point at
// experiments by index, so both forms need the nodes and the experiments of the same report.
std::string exp_label(const exp_finding& e) {
  if (!e.read) return shown(e.path);
  return "exp " + std::to_string(e.exp_id) + " " + ::quoted(e.name) + " (" + shown(e.path) + ")";
}

// A due file that needs a build and pushes to one node gives "due, built first, 1 node". A file
// that could not be read gives no detail, since its fields hold only defaults.
std::string exp_detail(const exp_finding& e) {
  if (!e.read) return "";
  const size_t n = e.addresses.size();
  std::string text =
      e.due ? "due" : "starts " + (e.start ? format_local(*e.start, "%Y-%m-%d %H:%M %Z") : "");
  if (e.build) text += ", built first";
  return text + ", " + std::to_string(n) + (n == 1 ? " node" : " nodes");
}

std::string line_of(finding_state st, const std::string& subject, const std::string& detail,
                    const std::string& advice) {
  std::string line = state_name(st);
  // The longest states, "missing" and "skipped", have seven letters, so eight columns leave at
  // least one space before the subject. The experiments' reports are indented by the same eight.
  line.resize(8, ' ');
  line += subject;
  if (!detail.empty()) line += ": " + detail;
  if (!advice.empty()) line += "; " + advice;
  return line + "\n";
}

// The indices in users refer to exps as distinct_nodes saw it; reordering the experiments in
// between would name the wrong files.
std::string users_text(const node_finding& n, const std::vector<exp_finding>& exps) {
  std::string text = "used by ";
  for (size_t i = 0; i < n.users.size(); ++i) text += (i ? ", " : "") + exp_label(exps[n.users[i]]);
  return text;
}

void print_node(const node_finding& n, const host_report& r, const site& where, FILE* out) {
  const std::string subject = "node " + shown(n.address);
  const std::string ledger = n.ledger.empty() ? "" : "; the ledger says " + n.ledger;
  // A reached node gets a line only when there is something to tell: a host key that was added, or
  // a failure in the ledger. Otherwise it shows only in the summary's count.
  if (n.reached && n.key_added) {
    put(out, line_of(finding_state::ok, subject,
                     "reached; ssh added its host key to " + where.operator_user +
                         "'s known_hosts, as that account's ssh configuration says" + ledger,
                     ""));
  } else if (n.reached && !ledger.empty()) {
    put(out, line_of(finding_state::ok, subject, "reached" + ledger, ""));
  } else if (n.probed && !n.reached) {
    const std::string detail =
        n.reason + " (" + shown(n.said) + "); " + users_text(n, r.exps) + ledger;
    put(out, line_of(finding_state::wrong, subject, detail, n.advice));
  }
}

// The counts agree with the lines: a node not probed to its end is neither reached nor
// unreachable, and has no line of its own.
std::string nodes_summary(const host_report& r) {
  const size_t total = r.nodes.size();
  std::string line = "nodes: " + std::to_string(total) + " of the waiting experiments";
  // A map keeps the reasons in alphabetical order, so the same findings give the same line
  // whatever order the nodes come in.
  std::map<std::string, int> reasons;
  int reached = 0, unreachable = 0;
  for (const node_finding& n : r.nodes) {
    if (n.reached) {
      ++reached;
    } else if (n.probed) {
      ++unreachable;
      ++reasons[n.reason];
    }
  }
  // With five nodes, two reached, two timed out and one cut short, this is 1, and the line reads
  // "2 reached, 2 unreachable (2 timeout), 1 not probed", followed by the cause.
  const size_t not_probed = total - static_cast<size_t>(reached + unreachable);
  // This also holds for a folder without nodes when ssh cannot run: 0 equals 0 and the cause is
  // given. Without a cause, such a folder falls through to "0 reached, 0 unreachable".
  if (not_probed == total && !r.not_probed.empty())
    return line + ", not probed: " + r.not_probed + "\n";
  line +=
      ", " + std::to_string(reached) + " reached, " + std::to_string(unreachable) + " unreachable";
  std::string why;
  for (const auto& [reason, count] : reasons) {
    why += (why.empty() ? "" : ", ") + std::to_string(count) + " " + reason;
  }
  if (!why.empty()) line += " (" + why + ")";
  if (not_probed > 0) {
    line += ", " + std::to_string(not_probed) + " not probed";
    if (!r.not_probed.empty()) line += ": " + r.not_probed;
  }
  return line + "\n";
}

}  // namespace

void print_host_report(const host_report& r, const site& where, FILE* out) {
  for (const finding& f : r.checks) put(out, line_of(f.st, f.subject, f.detail, f.advice));
  for (const exp_finding& e : r.exps) {
    put(out, line_of(e.st, exp_label(e), exp_detail(e), ""));
    for (const std::string& report : e.reports) put(out, "        " + report + "\n");
  }
  for (const node_finding& n : r.nodes) print_node(n, r, where, out);
  // Without a folder no nodes were looked for, and a count of 0 would read as a result.
  if (r.folder) put(out, nodes_summary(r));
  const int problems = problem_count(r);
  put(out, problems == 0 ? std::string("ready\n")
                         : "not ready: " + std::to_string(problems) +
                               (problems == 1 ? " problem\n" : " problems\n"));
}

namespace {

// What is not known, or not there, is null in every document, never an empty text.
nlohmann::json text_or_null(const std::string& text) {
  return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

nlohmann::json json_of(const finding& f) {
  return {{"state", state_name(f.st)},
          {"subject", f.subject},
          {"detail", text_or_null(f.detail)},
          {"advice", text_or_null(f.advice)}};
}

nlohmann::json json_of(const exp_finding& e) {
  nlohmann::json j = {{"file", e.path}, {"state", state_name(e.st)}, {"reports", e.reports}};
  // An unread file ends here, so that its default exp_id of 0 and its empty node list do not pass
  // for values read from it.
  if (!e.read) return j;
  j.update({{"exp_id", e.exp_id},
            {"name", text_or_null(e.name)},
            {"due", e.due},
            {"start", e.start ? nlohmann::json(rfc3339_utc(*e.start)) : nlohmann::json()},
            {"build", e.build},
            {"nodes", e.addresses}});
  return j;
}

nlohmann::json json_of(const node_finding& n, const host_report& r) {
  nlohmann::json users = nlohmann::json::array();
  for (size_t u : n.users)
    users.push_back({{"file", r.exps[u].path}, {"exp_id", r.exps[u].exp_id}});
  nlohmann::json j = {
      {"address", n.address}, {"probed", n.probed}, {"reached", n.reached}, {"experiments", users}};
  // The keys for the failure exist only on a node that was probed and not reached; a reader must
  // test "probed" and "reached" before looking for them.
  if (n.probed && !n.reached)
    j.update({{"reason", text_or_null(n.reason)}, {"ssh", text_or_null(n.said)}});
  // Present only when true, and also set on a node that was not reached, where the text form does
  // not mention it.
  if (n.key_added) j["host_key_added"] = true;
  j["ledger"] = text_or_null(n.ledger);
  return j;
}

}  // namespace

void print_host_report_json(const host_report& r, FILE* out) {
  nlohmann::json doc = {
      {"format", 1}, {"ready", problem_count(r) == 0}, {"problems", problem_count(r)}};
  // Each list starts as an explicit array, because a default json value is null: an empty list is
  // then written as [] and not as null.
  doc["checks"] = nlohmann::json::array();
  for (const finding& f : r.checks) doc["checks"].push_back(json_of(f));
  doc["folder"] = r.folder ? nlohmann::json(*r.folder) : nlohmann::json();
  doc["experiments"] = nlohmann::json::array();
  for (const exp_finding& e : r.exps) doc["experiments"].push_back(json_of(e));
  doc["nodes"] = nlohmann::json::array();
  for (const node_finding& n : r.nodes) doc["nodes"].push_back(json_of(n, r));
  if (!r.not_probed.empty()) doc["nodes_not_probed"] = r.not_probed;
  put(out, json_text(doc) + "\n");
}
