// The host check's report: the lines and the summary agree, and the JSON document.
#include "preflight/host_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace {

std::string printed(const host_report& r, bool json) {
  FILE* f = std::tmpfile();
  if (json) {
    print_host_report_json(r, f);
  } else {
    print_host_report(r, site{}, f);
  }
  std::fflush(f);
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  std::fclose(f);
  return s;
}

node_finding node(const char* address, bool probed, bool reached, const char* reason = "") {
  node_finding n;
  n.address = address;
  n.users = {0};
  n.probed = probed;
  n.reached = reached;
  if (probed && !reached) {
    n.reason = reason;
    n.said = "ssh: connect to host " + n.address + " port 22: Connection refused";
    n.advice = "nothing takes ssh connections there: is the node's sshd running?";
  }
  return n;
}

host_report folder_report() {
  host_report r;
  r.folder = "toflash/";
  exp_finding e;
  e.path = "toflash/a.exp";
  e.read = true;
  e.exp_id = 7;
  e.name = "A";
  e.due = true;
  r.exps.push_back(e);
  return r;
}

// Whatever stopped the probes, a node not probed has no line and is no problem; the summary
// counts it apart from the reached and the unreachable ones.
TEST(HostReport, NodesNotProbedHaveNoLineAndTheSummaryCountsThem) {
  host_report none = folder_report();
  none.nodes = {node("10.0.0.1", false, false), node("10.0.0.2", false, false)};
  none.not_probed = "ssh cannot run as medrult here (see above)";
  const std::string text = printed(none, false);
  EXPECT_EQ(text.find("node 10.0.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\nnodes: 2 of the waiting experiments, not probed: ssh cannot run as "
                      "medrult here (see above)\nready\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(problem_count(none), 0);

  host_report some = folder_report();
  some.nodes = {node("10.0.0.1", true, true), node("10.0.0.2", true, false, "refused"),
                node("10.0.0.3", false, false)};
  some.not_probed = "stopped by SIGINT";
  const std::string lines = printed(some, false);
  EXPECT_NE(lines.find("wrong   node 10.0.0.2: refused ("), std::string::npos) << lines;
  EXPECT_EQ(lines.find("node 10.0.0.3"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\nnodes: 3 of the waiting experiments, 1 reached, 1 unreachable (1 "
                       "refused), 1 not probed: stopped by SIGINT\nnot ready: 1 problem\n"),
            std::string::npos)
      << lines;
  const nlohmann::json doc = nlohmann::json::parse(printed(some, true));
  EXPECT_EQ(doc["problems"], 1);
  EXPECT_EQ(doc["nodes"][2]["probed"], false);
  EXPECT_FALSE(doc["nodes"][2].contains("reason"));
  EXPECT_EQ(doc["nodes_not_probed"], "stopped by SIGINT");
}

}  // namespace
