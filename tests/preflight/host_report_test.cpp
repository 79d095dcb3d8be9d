// The host check's report: the lines and the summary agree, and JSON that no byte can abuse.
#include "preflight/host_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "support/capture.h"

namespace {

std::string printed(const host_report& r, bool json) {
  FILE* f = std::tmpfile();
  if (json) {
    print_host_report_json(r, f);
  } else {
    print_host_report(r, site{}, f);
  }
  return zul_test::drained(f);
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
  some.checks.push_back({finding_state::ok, "docker", "/usr/bin/docker", ""});
  const nlohmann::json doc = nlohmann::json::parse(printed(some, true));
  EXPECT_EQ(doc["format"], 1);
  EXPECT_TRUE(doc["checks"][0]["advice"].is_null());  // null, never an empty text
  EXPECT_EQ(doc["problems"], 1);
  EXPECT_EQ(doc["nodes"][2]["probed"], false);
  EXPECT_FALSE(doc["nodes"][2].contains("reason"));
  EXPECT_EQ(doc["nodes_not_probed"], "stopped by SIGINT");
}

// Beside its fresh probe, a node shows the ledger's word, reached or not; JSON has it, or null.
TEST(HostReport, NodesShowTheLedgersWordBesideTheProbe) {
  host_report r = folder_report();
  r.nodes = {node("10.0.0.1", true, true), node("10.0.0.2", true, false, "refused"),
             node("10.0.0.3", true, true)};
  r.nodes[0].ledger = "unreachable, failed its last 2 operations (last: push, refused, 2 h ago)";
  r.nodes[1].ledger = "node, failed its last operation (last: push, exit status 1, 2 h ago)";
  const std::string text = printed(r, false);
  EXPECT_NE(text.find("ok      node 10.0.0.1: reached; the ledger says unreachable, failed its "
                      "last 2 operations (last: push, refused, 2 h ago)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("used by exp 7 \"A\" (toflash/a.exp); the ledger says node, failed its last "
                      "operation (last: push, exit status 1, 2 h ago); nothing takes"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("node 10.0.0.3"), std::string::npos) << text;
  const nlohmann::json doc = nlohmann::json::parse(printed(r, true));
  EXPECT_EQ(doc["nodes"][1]["ledger"], r.nodes[1].ledger);
  EXPECT_TRUE(doc["nodes"][2]["ledger"].is_null());
}

// Every control byte, DEL, and every character beyond ASCII comes out as \uXXXX; the text
// reads back the same, and the document holds printable ASCII and line feeds only.
TEST(HostReport, JsonWritesEveryControlAndNonAsciiCharacterAsAnEscape) {
  const struct {
    const char* subject;
    const char* written;
    const char* read_back;  // the subject when the document is parsed
  } cases[] = {
      {"line\nfeed\ttab\rcr\bbs\fff", "line\\u000afeed\\u0009tab\\u000dcr\\u0008bs\\u000cff",
       nullptr},
      {"esc\x1b[2J", "esc\\u001b[2J", nullptr},
      {"nul\x01 del\x7f", "nul\\u0001 del\\u007f", nullptr},
      {"c1 \xc2\x85\xc2\x9b", "c1 \\u0085\\u009b", nullptr},
      {"turn \xe2\x80\xae", "turn \\u202e", nullptr},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\\u00e9 \\ud83d\\ude00", nullptr},
      {"bad \xff", "bad \\ufffd", "bad \xef\xbf\xbd"},
      {"back\\n slash\\\\ quote\"", "back\\\\n slash\\\\\\\\ quote\\\"", nullptr},
  };
  for (const auto& c : cases) {
    host_report r;
    r.checks.push_back({finding_state::ok, c.subject, "", ""});
    const std::string json = printed(r, true);
    EXPECT_NE(json.find(std::string("\"subject\": \"") + c.written + "\""), std::string::npos)
        << json;
    for (char ch : json)
      EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << static_cast<int>(ch) << json;
    const nlohmann::json doc = nlohmann::json::parse(json);
    EXPECT_EQ(doc["checks"][0]["subject"], c.read_back ? c.read_back : c.subject);
  }
}

// The epoch of an RFC 3339 time in UTC with Z, or -1 for any other text.
time_t utc_time_of(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (end == nullptr || *end != '\0' || text.size() != 20) return -1;
  return timegm(&tm);
}

// The text shows the start in the zone of zul-check's environment; the document in UTC, as
// every JSON document of zul-check does, whatever the zone.
TEST(HostReport, JsonStartIsRfc3339InUtc) {
  const char* old = std::getenv("TZ");
  const std::string kept = old ? old : "";
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  host_report r = folder_report();
  r.exps[0].due = false;
  r.exps[0].start = 1558362600;  // 2019-05-20 14:30 UTC
  const nlohmann::json doc = nlohmann::json::parse(printed(r, true));
  const std::string text = printed(r, false);
  if (old) {
    setenv("TZ", kept.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  const std::string start = doc["experiments"][0]["start"].get<std::string>();
  EXPECT_EQ(start, "2019-05-20T14:30:00Z");
  EXPECT_EQ(utc_time_of(start), 1558362600) << start;
  EXPECT_EQ(doc["format"], 1);
  EXPECT_NE(text.find("starts 2019-05-20 16:30 CEST"), std::string::npos) << text;
}

}  // namespace
