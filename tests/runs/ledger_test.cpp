// Tests of the node ledger: each outcome's class, the host's own faults told from the node's,
// what clears a node, its files' bound and a damaged file.
#include "runs/ledger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "check_nodes.h"
#include "options.h"
#include "support/capture.h"
#include "support/sandbox.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;
using zul_test::sandbox;

// Builds by hand the end of a command that never ran, so that classes are tested without ssh. What
// value means depends on kind: an exit status for exited, a signal number for signalled, where 9
// comes out as "killed by signal 9 (SIGKILL)". The text in failure is the reason expected for a
// command that did not start.
command_end ended_as(end_kind kind, int value, std::string failure = "") {
  command_end end;
  end.kind = kind;
  end.value = value;
  end.failure = std::move(failure);
  return end;
}

command_end exited(int status) {
  return ended_as(end_kind::exited, status);
}

// A node's entry after failures in a row of one class, last touched at touched.
ledger_entry entry(const std::string& node, int failures, node_class klass, int64_t touched) {
  ledger_entry e;
  e.node = node;
  e.failures = failures;
  e.klass = klass;
  // With no failures there is no time of a last one, so it stays 0 while touched is still set.
  e.last_failure = failures > 0 ? touched : 0;
  e.touched = touched;
  return e;
}

// What ssh and runuser write for each fault, and the class it gets on one node.
TEST(LedgerClass, EachOutcomeHasItsClass) {
  // Its value says nothing: the seconds in the expected reason, "no end after 30 s, ended", come
  // from the limit given to classify_outcome() below.
  const command_end hung = ended_as(end_kind::ended, 0);
  const command_end unstarted = ended_as(end_kind::not_run, 0, "runuser: not found");
  const command_end killed = ended_as(end_kind::signalled, 9);
  // Exit status 255 is ssh's own error, so in those rows the output decides the class. Some
  // outputs share a phrase on purpose: "Permission denied" is the operator's after a login but the
  // host's after "Load key", and "Host key verification failed." also ends the output of a changed
  // key. Matching the phrase alone would fail one row of each pair.
  struct row {
    command_end end;
    const char* output;
    node_class want;
    const char* reason;
  } const rows[] = {
      {exited(0), "", node_class::ok, ""},
      {exited(255), "Host key verification failed.\n", node_class::operator_, "host key unknown"},
      {exited(255),
       "@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@\nHost key verification failed.\n",
       node_class::operator_, "host key changed"},
      {exited(255), "pi@10.0.0.7: Permission denied (publickey).\n", node_class::operator_,
       "permission denied"},
      {exited(255), "Load key \"/home/medrult/.ssh/id_ed25519\": Permission denied\n",
       node_class::host, "exit status 255"},
      {exited(255), "ssh: connect to host 10.0.0.7 port 22: Connection refused\n",
       node_class::unreachable, "refused"},
      {exited(255), "ssh: connect to host 10.0.0.7 port 22: Connection timed out\n",
       node_class::unreachable, "timeout"},
      {exited(255), "ssh: connect to host 10.0.0.7 port 22: No route to host\n",
       node_class::unreachable, "exit status 255"},
      {exited(255), "", node_class::unreachable, "exit status 255"},
      {hung, "", node_class::hung, "no end after 30 s, ended"},
      {exited(1), "mkdir: cannot create directory 'exp_4': No space left on device\n",
       node_class::node,
       "exit status 1: mkdir: cannot create directory 'exp_4': No space left on device"},
      {exited(1), "runuser: user medrult does not exist\n", node_class::host, "exit status 1"},
      {exited(127), "bash: line 1: ssh: command not found\n", node_class::host, "exit status 127"},
      {unstarted, "", node_class::host, "runuser: not found"},
      {killed, "", node_class::host, "killed by signal 9 (SIGKILL)"},
  };
  for (const row& r : rows) {
    // The same node and limit serve each row, so a difference in class or reason can come only
    // from the end and the output.
    const node_outcome o = classify_outcome("10.0.0.7", r.end, r.output, 30);
    SCOPED_TRACE(r.output);
    EXPECT_EQ(o.success, r.want == node_class::ok);
    // Compared as words so that a failed row prints the class's name and not an enum's bytes.
    EXPECT_EQ(class_word(o.klass), class_word(r.want));
    EXPECT_EQ(o.reason, r.reason);
  }
}

// A playbook's recap: unreachable above 0 is the node's ssh, failed above 0 a task on it.
TEST(LedgerClass, RecapLinesHaveTheirClass) {
  // Three outcomes come from five lines: "no recap" has no tab to split an address from its
  // counts, and the last line has a tab but no counts after it. Both are passed over without an
  // outcome.
  const std::vector<node_outcome> got = recap_outcomes(
      {"10.0.0.1\tok=3 changed=1 unreachable=0 failed=0",
       "10.0.0.2\tok=0 changed=0 unreachable=1 failed=0",
       "10.0.0.3\tok=2 changed=0 unreachable=0 failed=1", "no recap", "10.0.0.4\tsomething else"});
  // Stops the test here, as the lines below index got[0] to got[2].
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].success);
  EXPECT_EQ(got[1].klass, node_class::unreachable);
  EXPECT_EQ(got[1].reason, "recap: unreachable=1");
  EXPECT_EQ(got[2].klass, node_class::node);
  EXPECT_EQ(got[2].reason, "recap: failed=1");
}

// The reason kept is the last line, escaped within its room.
TEST(LedgerClass, ReasonIsCutToItsRoom) {
  // The first line is 500 characters and must not show in the reason at all. The last has no line
  // feed and begins with a raw escape byte, which must come out as the four characters \x1b, so
  // that printing the reason cannot clear a terminal.
  const node_outcome o = classify_outcome("n1", exited(3), std::string(500, 'x') + "\n\x1b[2J", 30);
  EXPECT_EQ(o.klass, node_class::node);
  EXPECT_LE(o.reason.size(), LEDGER_REASON_MAX);
  EXPECT_EQ(o.reason, "exit status 3: \\x1b[2J") << "the last line, escaped";
}

// The same failure on every node of one operation on three nodes or more is the host's; on
// two, or with one node faring otherwise, each keeps its own class.
TEST(LedgerClass, SameFailureEverywhereIsTheHosts) {
  const std::string unknown = "Host key verification failed.\n";
  // Runs one operation over nodes n0, n1 and so on and returns their classes, each followed by a
  // space. The output "ok" is a mark for success, turned into status 0 with no output; any other
  // text is given as ssh's output with status 255.
  const auto op = [&](std::vector<const char*> outputs) {
    std::vector<node_outcome> v;
    for (size_t k = 0; k < outputs.size(); ++k) {
      const bool ok = std::string(outputs[k]) == "ok";
      v.push_back(classify_outcome("n" + std::to_string(k), exited(ok ? 0 : 255),
                                   ok ? "" : outputs[k], 30));
    }
    // Works on the whole operation in place, so each node must have its own class first. Three
    // unknown host keys go in as operator and come out as host.
    classify_operation(v);
    std::string classes;
    for (const node_outcome& o : v) classes += std::string(class_word(o.klass)) + " ";
    return classes;
  };
  const char* u = unknown.c_str();
  EXPECT_EQ(op({u, u, u}), "host host host ");
  EXPECT_EQ(op({u, u}), "operator operator ");
  // Three nodes are enough for the rule, but the one success shows that the host itself can reach
  // a node, so the two failures stay the operator's.
  EXPECT_EQ(op({u, u, "ok"}), "operator operator ok ");
  // The third node fails too, but in another way, which is enough to keep the classes apart.
  EXPECT_EQ(op({u, u, "Connection refused"}), "operator operator unreachable ");
}

// What each later outcome does to a node that failed twice before with each class.
TEST(LedgerApply, WhatClearsANode) {
  // A probe that succeeds shows only that the node answers, so it clears unreachable and hung but
  // leaves the 2 failures of class node or operator. A push that succeeds clears those as well,
  // and one that fails makes 2 into 3.
  struct row {
    node_class before;
    const char* operation;
    bool success;
    int failures_after;
  } const rows[] = {
      {node_class::unreachable, "probe", true, 0}, {node_class::hung, "probe", true, 0},
      {node_class::node, "probe", true, 2},        {node_class::operator_, "probe", true, 2},
      {node_class::node, "push", true, 0},         {node_class::operator_, "push", true, 0},
      {node_class::node, "push", false, 3},
  };
  for (const row& r : rows) {
    ledger_entry e = entry("n", 2, r.before, 100);
    const node_outcome o = classify_outcome("n", exited(r.success ? 0 : 1), "", 30);
    apply_outcome(e, o, r.operation, "run-1", 200);
    SCOPED_TRACE(std::string(class_word(r.before)) + " then " + r.operation);
    EXPECT_EQ(e.failures, r.failures_after);
    // A cleared node is ok, and a success that clears nothing keeps the class from before. A
    // failure takes the new outcome's class, which is node here because exit status 1 comes with
    // no output.
    EXPECT_EQ(e.klass, r.failures_after == 0 ? node_class::ok
                       : r.success           ? r.before
                                             : node_class::node);
    // The operation and the time are taken over even when a successful probe leaves the failures
    // standing.
    EXPECT_EQ(e.operation, r.operation);
    EXPECT_EQ(e.touched, 200);
  }
  // The host's fault leaves the node as it was.
  ledger_entry e = entry("n", 1, node_class::unreachable, 5);
  // Exit status 127 has class host, as in the table of classes above, so neither the count nor the
  // time 300 reaches the entry.
  apply_outcome(e, classify_outcome("n", exited(127), "", 30), "push", "run-2", 300);
  EXPECT_EQ(e.failures, 1);
  EXPECT_EQ(e.touched, 5);
}

// A node's address becomes a file name, so a slash must not lead into another folder and ".." must
// not name the parent; one escaped dot is enough for that. The percent sign is escaped too, as
// %25, or an address holding "%3a" could not be told from one holding a colon.
TEST(LedgerFile, NamesAndTextsGoBothWays) {
  EXPECT_EQ(ledger_name("fe80::1%eth0"), "fe80%3a%3a1%25eth0");
  EXPECT_EQ(ledger_name("10.0.0.7"), "10.0.0.7");
  EXPECT_EQ(ledger_name(".."), "%2e.");
  EXPECT_EQ(ledger_name("a/b\n"), "a%2fb%0a");
  ledger_entry e = entry("fe80::1%eth0", 3, node_class::node, 20);
  e.last_success = 10;
  // Taken from classify_outcome() because the ledger holds reasons already escaped; one with a raw
  // escape byte in it would not read back.
  e.reason = classify_outcome("n", exited(1), "a=b\x1b\n", 30).reason;
  e.operation = "rename";
  e.run = "20270104T150000Z-4";
  ledger_entry back;
  ASSERT_TRUE(parse_ledger(ledger_text(e), back));
  // The entry read back is compared by writing it again, so a field lost or changed on the way
  // shows as a difference in the text.
  EXPECT_EQ(ledger_text(back), ledger_text(e));
  // A count below zero is refused, and so is a text that names no node.
  EXPECT_FALSE(parse_ledger("format=1\nnode=x\nfailures=-1\n", back));
  EXPECT_FALSE(parse_ledger("format=1\nfailures=1\n", back));
  EXPECT_FALSE(parse_ledger("format=1\nnode=x\nreason=\\x1b\n", back)) << "not escaped";
}

// Gives each test a state folder of its own and one ledger that holds outcomes between note() and
// write_ledger(). The folder nodes/ is not made here: a test that puts files there before the
// first write has to create it.
struct Ledger : ::testing::Test {
  sandbox box;
  unique_fd state;
  node_ledger l;
  // Uses box, so it must stay declared after it: members are initialised in the order of their
  // declaration.
  std::string nodes = box.where.state_dir + "nodes/";

  Ledger() {
    fs::create_directories(box.where.state_dir);
    // The folder has to exist before this open, as O_DIRECTORY does not create it.
    state = unique_fd(::open(box.where.state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  // Notes one outcome without output, so the status alone sets the class: 0 is ok, 1 is node and
  // 255 is unreachable. The outcome stays in l until write_ledger().
  void note(const std::string& address, int status, int64_t now,
            const std::string& operation = "push") {
    note_outcomes(l, state.fd, box.where, {classify_outcome(address, exited(status), "", 30)},
                  operation, "run", now);
  }

  // Reads from the folder and not from l, so outcomes not yet written do not show. Sorting gives
  // the tests an order they can index.
  std::vector<ledger_entry> read() const {
    std::vector<ledger_entry> out;
    EXPECT_EQ(read_ledger(box.where.state_dir, out), 0);
    sort_worst_first(out);
    return out;
  }
};

// Outcomes of one wake are written once at its end, in the order they came; a node written in
// two spellings is one file.
TEST_F(Ledger, OneWriteAWakeInOrder) {
  note("10.0.0.7", 1, 100);
  note("10.0.0.7.", 1, 101);
  EXPECT_FALSE(fs::exists(nodes + "10.0.0.7")) << "nothing written before the wake's end";
  write_ledger(l, state.fd);
  // The second wake starts from two failures on file. The success at 102 clears them and the
  // failure at 104 counts as the first, so 1 is left; were the success applied last it would be 0,
  // and were it lost, 3.
  note("10.0.0.7", 0, 102);
  note("10.0.0.8", 1, 103);
  note("10.0.0.7", 1, 104);
  write_ledger(l, state.fd);
  const std::vector<ledger_entry> got = read();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].node, "10.0.0.7");
  EXPECT_EQ(got[0].failures, 1);
  EXPECT_EQ(got[0].last_success, 102);
  EXPECT_EQ(got[0].last_failure, 104);
  EXPECT_EQ(got[1].node, "10.0.0.8");
  // No temporary file is left beside the nodes' files.
  EXPECT_FALSE(fs::exists(nodes + ".new"));
}

// Beyond the bound the least recently touched go first, however many came in one wake.
TEST_F(Ledger, TheBoundTakesTheLeastRecentlyTouched) {
  for (int k = 0; k < 5; ++k) {
    note("n" + std::to_string(k), 1, 100 + k);
    write_ledger(l, state.fd, 4);
    // The files are written within moments of each other, so their ages are set apart by hand, n0
    // the oldest at 100 and n4 the youngest at 96, in the same order as their touched times. It
    // must follow the write, which makes the file anew.
    zul_test::set_age(nodes + "n" + std::to_string(k), 100 - k);
  }
  note("n5", 1, 200);
  note("n6", 1, 201);
  // Writing n4 above already pushed out n0. Now two nodes come in at once on top of four, so n1
  // and n2 must both go in this one write.
  write_ledger(l, state.fd, 4);
  std::vector<std::string> left;
  for (const ledger_entry& e : read()) left.push_back(e.node);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"n3", "n4", "n5", "n6"}));
}

// A damaged file, one not root's and a link are moved aside with one warning each, and the
// node starts anew; the reader leaves them out and counts them.
TEST_F(Ledger, DamagedFilesGoAside) {
  fs::create_directories(nodes);
  zul_test::write_file(nodes + "a", "format=1\nnode=a\nfailures=x\n");
  // The text itself is sound, so only the owner set by the chown below can make this file count as
  // damaged. That chown needs the test to run as root.
  zul_test::write_file(nodes + "b", ledger_text(entry("b", 5, node_class::node, 1)));
  ASSERT_EQ(chown((nodes + "b").c_str(), zul_test::NOBODY, zul_test::NOBODY), 0);
  // One byte over the bound on a ledger file's size.
  zul_test::write_file(nodes + "c", std::string(LEDGER_FILE_MAX + 1, 'x'));
  fs::create_symlink("/etc/passwd", nodes + "d");
  std::vector<ledger_entry> out;
  size_t damaged = 0;
  // Damaged files do not make the read fail: it still returns 0 and reports them only through the
  // count.
  ASSERT_EQ(read_ledger(box.where.state_dir, out, &damaged), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(damaged, 4u);
  const zul_test::output got = zul_test::capture([&] {
    for (const char* n : {"a", "b", "c", "d"}) note(n, 1, 100);
    write_ledger(l, state.fd);
  });
  for (const char* n : {"a", "b", "c", "d"}) {
    EXPECT_NE(got.err.find("nodes/" + std::string(n) + ": damaged; moved to"), std::string::npos)
        << got.err;
  }
  // For b this shows that the 5 failures in the refused file were not carried over, or it would
  // have 6.
  for (const ledger_entry& e : read()) EXPECT_EQ(e.failures, 1) << e.node;
  EXPECT_EQ(read().size(), 4u);
  EXPECT_TRUE(fs::exists(box.where.state_dir + "aside"));
}

// zul-check --nodes: worst first, as text and as JSON, a damaged file counted apart.
TEST_F(Ledger, ViewListsWorstFirst) {
  // The real time, as view_nodes() is given none and prints ages: 60 seconds back shows as "1 min
  // ago" and 3600 as "1 h ago".
  const int64_t now = std::time(nullptr);
  note("10.0.0.1", 0, now);
  for (int k = 0; k < 3; ++k) note("10.0.0.2", 255, now - 60);
  note("10.0.0.3", 1, now - 3600);
  write_ledger(l, state.fd);
  // Put there after the write, so that the view is what meets it.
  zul_test::write_file(nodes + "junk", "not a ledger\n");
  int status = -1;
  zul_test::output seen =
      zul_test::capture([&] { status = view_nodes(box.where, false, stdout, stderr); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(seen.out,
            "10.0.0.2  unreachable  failures 3  last failure 1 min ago (exit status 255)  "
            "last success never  last push in run run\n"
            "10.0.0.3  node  failures 1  last failure 1 h ago (exit status 1)  last success never"
            "  last push in run run\n"
            "10.0.0.1  ok  failures 0  last success 0 s ago  last push in run run\n");
  EXPECT_EQ(seen.err, "zul-check: 1 damaged file in " + nodes + " left out\n");
  seen = zul_test::capture([&] { status = view_nodes(box.where, true, stdout, stderr); });
  const nlohmann::json doc = nlohmann::json::parse(seen.out);
  ASSERT_EQ(doc["nodes"].size(), 3u);
  EXPECT_EQ(doc["nodes"][0]["node"], "10.0.0.2");
  EXPECT_EQ(doc["nodes"][0]["class"], "unreachable");
  EXPECT_EQ(doc["nodes"][0]["failures"], 3);
  EXPECT_EQ(doc["nodes"][2]["last_failure"], nullptr);
  EXPECT_EQ(doc["nodes"][2]["last_success"], rfc3339_utc(now));
  EXPECT_EQ(doc["damaged"], 1);
}

// --nodes takes --json alone; --forget-node one address alone.
TEST(LedgerOptions, NodesAndForgetNodeGoAlone) {
  // After "--" an argument is no longer an option, so the last row is accepted with nodes false.
  struct row {
    std::vector<std::string> args;
    bool ok;
    bool nodes;
    std::string forget;
  } const rows[] = {
      {{"--nodes"}, true, true, ""},
      {{"--json", "--nodes"}, true, true, ""},
      {{"--nodes", "a.exp"}, false, false, ""},
      {{"--nodes", "--runs"}, false, false, ""},
      {{"--forget-node", "10.0.0.7"}, true, false, "10.0.0.7"},
      {{"--forget-node=fe80::1%eth0"}, true, false, "fe80::1%eth0"},
      {{"--forget-node"}, false, false, ""},
      {{"--forget-node", "a", "b"}, false, false, ""},
      {{"--forget-node", "a/b"}, false, false, ""},
      {{"--", "--nodes"}, true, false, ""},
  };
  for (const row& r : rows) {
    const check_command got = parse_check_arguments(r.args);
    const std::string shown = ::testing::PrintToString(r.args);
    EXPECT_EQ(got.action == command_action::run, r.ok) << shown << got.error;
    // The nodes flag is looked at only in accepted rows, since a refused command line may have set
    // it before the error was met.
    EXPECT_EQ(r.ok && got.nodes, r.nodes) << shown;
    // Compared in refused rows too: no address may be left in forget_node after an error.
    EXPECT_EQ(got.forget_node, r.forget) << shown;
  }
}

}  // namespace
