// zul-check --host: the nodes of the waiting experiments, and whether ssh reaches each.
#include "preflight/reach.h"

#include <map>
#include <utility>

#include "deploy/capture.h"
#include "deploy/commands.h"
#include "deploy/quote.h"
#include "text.h"

namespace {

std::string reach_advice(const std::string& reason, const std::string& address, const site& where) {
  const std::string as = "runuser -l " + where.operator_user + " -c ";
  const std::string target = where.node_user + "@" + address;
  if (reason == "host key unknown")
    return "compare its host key and accept it: " + as + shell_quote("ssh " + target + " true");
  if (reason == "host key changed") {
    return "the node's host key is not the one in " + where.operator_user +
           "'s known_hosts: find out why before replacing it";
  }
  if (reason == "permission denied") {
    return "let " + where.node_user + " accept " + where.operator_user + "'s key: " + as +
           shell_quote("ssh-copy-id " + target);
  }
  if (reason == "refused")
    return "nothing takes ssh connections there: is the node's sshd running?";
  if (reason == "timeout") return "the node does not answer: is it up and on the network?";
  if (reason == "name not resolved") return "correct the address in the description files";
  return "";
}

// ssh's last line, cut where its escaped form reaches SAID_MAX bytes.
std::string said_of(std::string_view text) {
  const std::string line = last_line(text);
  return line.substr(0, line_safe_prefix(line, SAID_MAX));
}

void settle_probe(node_finding& n, const captured& c, const site& where) {
  if (cut_short(c.end)) return;
  n.probed = true;
  n.key_added = holds(c.text, "Permanently added");
  if (succeeded(c)) {
    n.reached = true;
    return;
  }
  n.said = said_of(c.text);
  if (c.end.kind == end_kind::ended) {
    n.reason = "timeout";
    n.said = end_text(c.end, where);
  } else {
    n.reason = ssh_failure_reason(c.text);
    if (n.said.empty()) n.said = end_text(c.end, where);
  }
  n.advice = reach_advice(n.reason, n.address, where);
}

}  // namespace

// One entry per address as written: the pushes use it so, and two spellings of one host can
// fare differently (an address with a final dot is a name to resolve).
std::vector<node_finding> distinct_nodes(const std::vector<exp_finding>& exps) {
  std::vector<node_finding> nodes;
  std::map<std::string, size_t> by_address;
  for (size_t e = 0; e < exps.size(); ++e) {
    for (const std::string& address : exps[e].addresses) {
      auto [at, added] = by_address.try_emplace(address, nodes.size());
      if (added) {
        nodes.emplace_back();
        nodes.back().address = address;
      }
      std::vector<size_t>& users = nodes[at->second].users;
      if (users.empty() || users.back() != e) users.push_back(e);
    }
  }
  return nodes;
}

// The push's own ssh with the command true: it writes nothing on the node.
int probe_nodes(std::vector<node_finding>& nodes, const site& where) {
  std::vector<command> cmds;
  cmds.reserve(nodes.size());
  for (const node_finding& n : nodes) cmds.push_back(node_command(n.address, "true", where));
  const captured_batch batch = run_captured(std::move(cmds), probe_limits(where));
  for (size_t i = 0; i < nodes.size(); ++i) settle_probe(nodes[i], batch.got[i], where);
  return batch.stop_signal;
}
