// Table tests of the deployment's plan and the commands composed from it: nothing run.
#include "deploy/plan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "deploy/commands.h"
#include "deploy/schedule.h"
#include "runs/ledger.h"
#include "text.h"

namespace {

using strings = std::vector<std::string>;

// The baseline the tests alter: a ten minute duration, and two good nodes at positions 0 and 1,
// which is why pushes of {0, 1} mean that every node is served.
exp_record record_with(const std::string& arch, bool with_file) {
  exp_record r;
  r.exp_id = 7;
  r.exp_id_given = true;
  r.name = "Greenhouse";
  r.date = "2019-05-20T14:30";
  r.time = "00:10";
  if (with_file) r.file = "sampler";
  r.arch = arch;
  r.dir = "exp7";
  r.nodes = {{"10.0.0.1", {"t", "h"}}, {"10.0.0.2", {"l"}}};
  return r;
}

// A binary that is not there gets ENOENT as its error. Both inside facts start as yes, so a test
// about links has to overturn one itself.
host_facts facts(fact binary, fact inventory, int inventory_error = 0) {
  host_facts f;
  f.binary = {binary, binary == fact::yes ? 0 : ENOENT};
  f.inventory = {inventory, inventory_error};
  f.dir_inside = {fact::yes, 0};
  f.binary_inside = {fact::yes, 0};
  return f;
}

// Only the two folders are replaced. The user and the playbook path in the expected launch command
// come from the defaults of site.
site test_site() {
  site s;
  s.files_root = "/srv/files/";
  s.inventory_dir = "/srv/ansible/";
  return s;
}

// One row: the input, then what the plan must say. Refused stands for a fault in the description,
// blocked for one on the host, and unchecked for facts that could not be learnt.
struct plan_case {
  const char* name;
  exp_record record;
  host_facts known;
  bool due;
  // Expected.
  bool runs;
  bool refused;
  bool blocked;
  bool build;
  // Positions in the record's nodes, not a renumbering of the nodes that are kept.
  std::vector<int> pushes;
  size_t content_reports;
  size_t host_reports;
  size_t unchecked;
};

TEST(Plan, Decisions) {
  exp_record bad_node = record_with("x86", true);
  bad_node.nodes.push_back({"10.0.0.9 ansible_connection=local", {"x"}});
  // A good node after the bad one at 2, so the expected {0, 1, 3} shows that positions are kept
  // when a node is left out.
  bad_node.nodes.push_back({"10.0.0.3", {"u"}});
  exp_record bad_dir = record_with("x86", true);
  bad_dir.dir = "/etc";
  // Two faults in one record, so its row expects two content reports: a refused dir does not stop
  // the nodes from being checked.
  exp_record bad_dir_and_node = bad_node;
  bad_dir_and_node.dir = "../up";
  exp_record cut = record_with("x86", true);
  cut.elements_left_out = 3;

  // No binary but a writable inventory folder, so arm with a file builds. Arm without a file still
  // asks for the build, yet has nothing to compile and is blocked with one host report. The
  // spelling matters: "ARM" does not build. A missing inventory folder blocks only a due plan, and
  // an unknown fact does not block but is counted as unchecked.
  const host_facts ready = facts(fact::no, fact::yes);
  // One row a case.
  // clang-format off
  const plan_case cases[] = {
      {"arm without binary builds", record_with("arm", true), ready, true,
       true, false, false, true, {0, 1}, 0, 0, 0},
      {"arm with binary does not", record_with("arm", true), facts(fact::yes, fact::yes), true,
       true, false, false, false, {0, 1}, 0, 0, 0},
      {"ARM never builds", record_with("ARM", true), ready, true,
       true, false, false, false, {0, 1}, 0, 0, 0},
      {"arm without file and binary", record_with("arm", false), ready, true,
       false, false, true, true, {0, 1}, 0, 1, 0},
      {"arm without file, binary there", record_with("arm", false), facts(fact::yes, fact::yes),
       true, true, false, false, false, {0, 1}, 0, 0, 0},
      {"not due runs nothing", record_with("x86", true), ready, false,
       false, false, false, false, {0, 1}, 0, 0, 0},
      {"waiting, arm without file reported", record_with("arm", false), ready, false,
       false, false, true, true, {0, 1}, 0, 1, 0},
      {"refused dir", bad_dir, ready, true,
       false, true, false, false, {0, 1}, 1, 0, 0},
      {"refused dir, waiting", bad_dir, ready, false,
       false, true, false, false, {0, 1}, 1, 0, 0},
      {"bad node left out", bad_node, ready, true,
       true, false, false, false, {0, 1, 3}, 1, 0, 0},
      {"refused and a node left out", bad_dir_and_node, ready, false,
       false, true, false, false, {0, 1, 3}, 2, 0, 0},
      {"capacity cut", cut, ready, true,
       true, false, false, false, {0, 1}, 1, 0, 0},
      {"inventory folder missing", record_with("x86", true), facts(fact::no, fact::no, ENOENT),
       true, false, false, true, false, {0, 1}, 0, 1, 0},
      {"inventory folder unknown", record_with("x86", true), facts(fact::no, fact::unknown, EPERM),
       true, true, false, false, false, {0, 1}, 0, 0, 1},
      {"inventory not looked at while waiting", record_with("x86", true),
       facts(fact::no, fact::no, ENOENT), false, false, false, false, false, {0, 1}, 0, 0, 0},
      {"binary unknown", record_with("arm", false), facts(fact::unknown, fact::yes, 0), true,
       true, false, false, false, {0, 1}, 0, 0, 1},
  };
  // clang-format on
  const site where = test_site();
  for (const plan_case& c : cases) {
    SCOPED_TRACE(c.name);
    const time_t start = start_time(c.record);
    // The clock agrees with the flag: a waiting row is planned one second before its start, a due
    // row exactly at it.
    const deployment_plan p =
        plan_deployment(c.record, c.known, where, c.due ? start : start - 1, c.due);
    EXPECT_EQ(p.due, c.due);
    // In these rows a plan runs just when it is due, not refused and not blocked.
    EXPECT_EQ(plan_runs(p), c.runs);
    EXPECT_EQ(p.refused, c.refused);
    EXPECT_EQ(p.blocked, c.blocked);
    EXPECT_EQ(p.build, c.build);
    EXPECT_EQ(p.pushes, c.pushes);
    EXPECT_EQ(p.content_reports.size(), c.content_reports)
        << testing::PrintToString(p.content_reports);
    EXPECT_EQ(p.host_reports.size(), c.host_reports) << testing::PrintToString(p.host_reports);
    EXPECT_EQ(p.unchecked.size(), c.unchecked) << testing::PrintToString(p.unchecked);
  }
}

TEST(Plan, WhatRunsWhenDue) {
  exp_record r = record_with("x86", true);
  // A leading dash could be taken for an option by a command given this address, so the node is
  // left out while the two good ones still run.
  r.nodes.push_back({"-oProxyCommand=x", {"y"}});
  const site where = test_site();
  const deployment_plan p =
      plan_deployment(r, facts(fact::no, fact::yes), where, start_time(r), true);
  ASSERT_TRUE(plan_runs(p));
  EXPECT_EQ(p.left_out, 1);
  // Each entry is the address, a tab and the reason, in one string.
  EXPECT_EQ(p.left_out_why,
            std::vector<std::string>{"-oProxyCommand=x\tnode address \"-oProxyCommand=x\" is not a "
                                     "host name or IP address"});
  EXPECT_EQ(p.seconds, 600);
  EXPECT_EQ(p.inventory_path, "/srv/ansible/exp_7.hosts");
  // The group name is the exp_id behind "exp_", the same name the launch passes as servernames.
  // The node left out must not appear here, or the playbook would reach it.
  EXPECT_EQ(p.inventory, "[exp_7]\n10.0.0.1 ansible_user=pi\n10.0.0.2 ansible_user=pi\n");
  // Two layers of quoting in one argument: single quotes for the login shell that runs the -c
  // string, and double quotes within them for ansible's key=value list. The "00:10" of the record
  // arrives as 600 seconds.
  EXPECT_EQ(launch_command(r, p.seconds, where).argv,
            (strings{"runuser", "-l", "medrult", "-c",
                     std::string("ansible-playbook '/etc/ansible/roles/test.yml' -i "
                                 "'/srv/ansible/exp_7.hosts' --extra-vars 'servernames=exp_7 "
                                 "exp_duration=600 binary_dir=\"exp7\"'")}));
}

TEST(Plan, UnknownFactsSayWhatCouldNotBeChecked) {
  const site where = test_site();
  const exp_record r = record_with("arm", false);
  host_facts f = facts(fact::no, fact::yes);
  // With this record, arm and no file, a binary known to be missing would block the plan. An
  // unknown one must not, as the checks at the end confirm.
  f.binary = {fact::unknown, EACCES};
  f.inventory = {fact::unknown, EPERM};
  const deployment_plan p = plan_deployment(r, f, where, start_time(r), true);
  // The two errors are worded differently: EACCES as the system's own text, EPERM on the inventory
  // folder as a hint that only root can tell.
  EXPECT_EQ(p.unchecked,
            (strings{"could not check /srv/files/exp7/out.bin: Permission denied; it decides "
                     "whether the experiment is built",
                     "could not check the inventory folder /srv/ansible/: only root can tell "
                     "whether the service may write there"}));
  EXPECT_FALSE(p.refused);
  EXPECT_FALSE(p.blocked);
}

// Where dir or out.bin lead outside the files root, nothing runs while they do.
TEST(Plan, LinksOutOfTheFilesRootBlockWhenDue) {
  const site where = test_site();
  const exp_record r = record_with("x86", true);
  host_facts f = facts(fact::no, fact::yes);
  f.dir_inside = {fact::no, 0};
  deployment_plan p = plan_deployment(r, f, where, start_time(r), true);
  EXPECT_TRUE(p.blocked);
  using reports = std::vector<plan_report>;
  // The three values are the code, the text and a line of 0, as the fault lies on the host and not
  // on a line of the description.
  EXPECT_EQ(p.host_reports, (reports{{"dir-outside",
                                      "dir \"exp7\" leads outside the files root /srv/files/; "
                                      "nothing runs while it does, and the file stays",
                                      0}}));
  // Fresh facts put dir back inside the root, so the report that follows can come only from the
  // binary.
  f = facts(fact::yes, fact::yes);
  f.binary_inside = {fact::no, 0};
  p = plan_deployment(r, f, where, start_time(r), true);
  EXPECT_TRUE(p.blocked);
  EXPECT_EQ(p.host_reports,
            (reports{{"binary-outside",
                      "out.bin in \"exp7\" is not a regular file inside the files root "
                      "/srv/files/; nothing runs while it does, and the file stays",
                      0}}));
  // Not yet due: looked at when it is.
  EXPECT_FALSE(plan_deployment(r, f, where, start_time(r) - 1, false).blocked);
}

TEST(Plan, ExpIdOutOfRangeIsReported) {
  exp_record r = record_with("x86", true);
  // The largest 32-bit value is itself a valid exp_id, so the number alone does not show that a
  // larger one was read. The flag set beside it is what brings the report.
  r.exp_id = 2147483647;
  r.exp_id_out_of_range = true;
  r.lines.exp_id = 3;
  // The plan is not due, which shows that faults in the description are reported while the file
  // waits.
  const deployment_plan p = plan_deployment(r, facts(fact::no, fact::yes), test_site(), 0, false);
  // The 3 is the line set in lines.exp_id above. The report is a warning only: the plan is not
  // refused.
  EXPECT_EQ(p.content_reports,
            (std::vector<plan_report>{{"exp_id-range",
                                       "exp_id is outside the 32-bit range and read as "
                                       "2147483647; another such file would share its inventory",
                                       3, true}}));
  EXPECT_FALSE(p.refused);
}

TEST(Plan, NodeKeysIgnoreCaseAndOneFinalDot) {
  EXPECT_EQ(node_key("Node1.Lab."), node_key("node1.lab"));
  EXPECT_EQ(node_key("10.0.0.1."), node_key("10.0.0.1"));
  // Just one final dot is dropped; with two, one remains and the keys differ.
  EXPECT_NE(node_key("10.0.0.1.."), node_key("10.0.0.1"));
  EXPECT_NE(node_key("10.0.0.1"), node_key("10.0.0.11"));
}

// Addresses are compared by their value and not their spelling, so both forms of fe80::1 share a
// key. An IPv4 address mapped into IPv6 keeps a key apart from the plain one.
TEST(Plan, NodeKeysMakeIpLiteralsCanonical) {
  struct spelling {
    const char* a;
    const char* b;
    bool same;
  };
  const spelling cases[] = {
      {"fe80::1", "FE80:0:0:0:0:0:0:1", true},
      {"::1", "0:0::0:1", true},
      {"2001:db8::1", "2001:0DB8:0000::0001", true},
      {"fe80::1%eth0", "fe80:0::1%eth0", true},
      // A zone names an interface: another zone, or its case changed, is another one.
      {"fe80::1%eth0", "fe80::1%eth1", false},
      {"fe80::1%eth0", "fe80::1%ETH0", false},
      {"fe80::1%eth0", "fe80::1", false},
      {"10.0.0.1", "10.0.0.1.", true},
      // Not a literal inet_pton takes: a name, compared as one.
      {"10.0.0.1", "10.0.0.01", false},
      // A name and an address of one node are not known to be one.
      {"localhost", "127.0.0.1", false},
      {"::ffff:10.0.0.1", "10.0.0.1", false},
  };
  for (const spelling& c : cases) {
    // Comparing the equality with the expected flag checks the rows that must differ as strictly
    // as those that must match.
    EXPECT_EQ(node_key(c.a) == node_key(c.b), c.same) << c.a << " / " << c.b;
  }
  // The address is lowered and shortened, but the zone after the % keeps its case.
  EXPECT_EQ(node_key("FE80::0001%Eth0"), "fe80::1%Eth0");
  EXPECT_EQ(node_key("Node1.Lab."), "node1.lab");
}

// At its start, a node whose last operations failed often and lately is left out as a refused
// address is, while another still deploys; one that needs the operator, a fault too few or too
// old, and a file whose every node would go, deploy as before, each named.
TEST(PlanQuarantine, LeftOutAtTheStartWhileAnotherDeploys) {
  // Read once and used for both the ages of the failures and the plan's clock, so the "ago" text
  // expected below cannot shift by a second.
  const int64_t now = std::time(nullptr);
  // Builds a ledger entry whose last failure lies the given number of seconds back. Reason and
  // operation are fixed, as the expected text names them.
  const auto failing = [&](const char* node, int failures, node_class klass, int64_t ago) {
    ledger_entry e;
    e.node = node;
    e.failures = failures;
    e.klass = klass;
    e.reason = "refused";
    e.operation = "push";
    e.last_failure = now - ago;
    return std::make_pair(int32_t{3}, e);
  };
  // The rows step around the rule: three failures put a node out and two do not, two hours ago
  // counts as lately and eight days ago does not. The operator class is never left out, even at
  // nine failures, and a plan not yet due only reports.
  struct row {
    const char* name;
    std::pair<int32_t, ledger_entry> first;
    bool due;
    std::vector<int> pushes;
    const char* code;
  } const rows[] = {
      {"three, lately",
       failing("10.0.0.1", 3, node_class::unreachable, 7200),
       true,
       {1},
       "node-quarantined"},
      {"hung", failing("10.0.0.1", 4, node_class::hung, 60), true, {1}, "node-quarantined"},
      {"failed on the node",
       failing("10.0.0.1", 3, node_class::node, 60),
       true,
       {1},
       "node-quarantined"},
      {"not due yet", failing("10.0.0.1", 3, node_class::node, 60), false, {0, 1}, "node-failing"},
      {"two", failing("10.0.0.1", 2, node_class::unreachable, 60), true, {0, 1}, "node-failing"},
      {"for the operator",
       failing("10.0.0.1", 9, node_class::operator_, 60),
       true,
       {0, 1},
       "node-failing"},
      {"eight days ago",
       failing("10.0.0.1", 3, node_class::node, int64_t{8} * 86400),
       true,
       {0, 1},
       "node-failing"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    host_facts known = facts(fact::yes, fact::yes);
    known.failing = {r.first};
    const deployment_plan plan =
        plan_deployment(record_with("x86", true), known, test_site(), now, r.due);
    EXPECT_EQ(plan.pushes, r.pushes);
    // Stops here if there is no report, since the next lines read the first one.
    ASSERT_EQ(plan.host_reports.size(), 1u);
    EXPECT_EQ(plan.host_reports[0].code, r.code);
    EXPECT_TRUE(plan.host_reports[0].warning);
    // One push left of two means the first node was quarantined. The left_out count and its reason
    // are derived from this, so a row states the outcome once.
    const bool out = r.pushes.size() == 1;
    EXPECT_EQ(plan.left_out, out ? 1 : 0);
    EXPECT_EQ(plan.left_out_why,
              out ? strings{"10.0.0.1\tquarantined: failed its last " +
                            std::to_string(r.first.second.failures) +
                            " operations (last: push, refused, " +
                            span_text(now - r.first.second.last_failure) + " ago)"}
                  : strings{});
    EXPECT_EQ(plan.inventory.find("10.0.0.1 ") != std::string::npos, r.due && !out);
  }
  // Both nodes quarantined: both deploy, each named.
  host_facts both = facts(fact::yes, fact::yes);
  // Both entries carry the same leading 3, so failing has to keep pairs with equal first values:
  // two reports are expected below.
  both.failing = {failing("10.0.0.1", 3, node_class::node, 60),
                  failing("10.0.0.2", 3, node_class::node, 60)};
  const deployment_plan plan =
      plan_deployment(record_with("x86", true), both, test_site(), now, true);
  // Leaving both out would leave nothing to deploy to, so both stay and are reported as failing
  // and not as quarantined.
  EXPECT_EQ(plan.pushes, (std::vector<int>{0, 1}));
  EXPECT_EQ(plan.host_reports.size(), 2u);
  EXPECT_EQ(plan.host_reports[1].code, "node-failing");
}

}  // namespace
