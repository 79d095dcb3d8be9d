// Tests of a launched run's stop with real processes: the playbook ended through its keeper,
// the stop playbook, the nodes' folders renamed aside, the record, and a service killed midway.
#include "cancel/stop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "check_runs.h"
#include "fd.h"
#include "runs/identity.h"
#include "runs/record.h"
#include "service.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using zul_test::sandbox;
using zul_test::slurp;

// A service in a child of its own that, once its first scan has launched the file's run (and
// it has run held_ms more), cancels it and then runs on as zul-launcher does.
struct cancelling_service {
  pid_t pid = -1;
  std::string err_path;

  cancelling_service(const sandbox& box, const site& where, const std::string& file,
                     const std::string& tag = "service", int held_ms = 0) {
    err_path = box.log + "/" + tag + ".err";
    pid = zul_test::fork_to_files(box.log + "/" + tag + ".out", err_path, [&] {
      service s;
      s.where = where;
      service_end end = start_service(s);
      if (!goes_on(end)) return 1;
      // Where the request side answers: the state folder's requests/.
      const std::string requests = where.state_dir + "requests";
      (void)mkdir(requests.c_str(), 0700);
      s.requests_dir = unique_fd(open(requests.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      end = service_step(s);
      // Once its playbook runs: a cancel at once is ended all the same, but not shown.
      for (int round = 0; round < 500 && !fs::exists(box.log + "/playbook.pid"); ++round)
        usleep(10000);
      if (held_ms > 0) usleep(static_cast<useconds_t>(held_ms) * 1000);
      pid_t key = -1;
      for (const auto& [pid, p] : s.playbooks) {
        if (p.attempt.record.get("file") == file) key = pid;
      }
      if (key > 0) {
        // The request as zul-check leaves it while it waits (an answer to a request gone is
        // removed, for nobody waits for it); known already, it is not read again.
        zul_test::write_file(requests + "/request-1", "format=1\nexp_id=42\n");
        request_part_begun(s, "request-1");
        if (!begin_stop(s, key, "request-1")) return 2;
        // A second request for the same run, while it stops, begins nothing.
        if (!s.stops.empty() && begin_stop(s, key, "request-2")) return 3;
      }
      end = run_service(s);
      return report_end(where, end);
    });
  }
  cancelling_service(const cancelling_service&) = delete;
  cancelling_service& operator=(const cancelling_service&) = delete;
  ~cancelling_service() {
    kill(pid, SIGKILL);
    zul_test::wait_status(pid);
  }
  std::string err() const { return slurp(err_path).value_or(""); }
};

int64_t await_text(const std::string& path, const std::string& text, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (slurp(path).value_or("").find(text) != std::string::npos) return waited;
    usleep(10000);
  }
  return -1;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

kv_fields fields_of(const std::string& path) {
  return parse_kv(slurp(path).value_or("")).value_or(kv_fields{});
}

// The folder of the run whose record names the file.
std::string run_of(const sandbox& box, const std::string& file) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(box.where.state_dir + "runs", ec)) {
    std::string dir = e.path().string() + "/";
    if (fields_of(dir + "record").get("file") == file) return dir;
  }
  return {};
}

// The names in a node's home folder.
std::vector<std::string> names_in(const std::string& home) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string description(const std::string& nodes, const std::string& time = "00:10") {
  return "exp_id: 42\nname: Greenhouse\ndate: 2019-05-20T14:30\ntime: " + time +
         "\narch: x86\ndir: exp42\nnodes: [" + nodes + "]\n";
}

// The launch's playbook runs until its tree is ended; the stop playbook does what stop_body says.
void playbooks(const sandbox& box, const std::string& stop_body) {
  zul_test::wrap_program(box, "ansible-playbook",
                         "case $1 in *stop.yml) " + stop_body + " ;; esac\n",
                         "case $1 in *stop.yml) ;; *) echo $$ > \"$ZUL_TEST_LOG/playbook.pid\"; "
                         "sleep 100000 ;; esac\n");
}

struct Stop : testing::Test {
  sandbox box;
  site where = box.where;

  Stop() {
    where.poll_interval = 60;
    where.playbook_stop = box.where.inventory_dir + "roles/stop.yml";
    fs::create_directories(box.where.inventory_dir + "roles");
    zul_test::write_file(where.playbook_stop, "- hosts: all\n");
  }
};

// Five nodes: two set free, one whose folder is already gone, one whose host key is unknown
// and one where nothing listens. The playbook's tree is ended, the stop playbook runs on the
// run's nodes with the launch's variables, and the rest is said once, recorded and answered.
TEST_F(Stop, LaunchedRunIsEndedStoppedAndItsNodesSetFree) {
  for (const char* node : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.7"}) box.add_node(node);
  zul_test::wrap_program(box, "ssh",
                         "case \"$*\" in *@10.0.0.7*) echo 'Host key verification failed.' >&2; "
                         "exit 255 ;; esac\n",
                         "");
  playbooks(box, "echo stopped");
  box.drop("a", description("t@10.0.0.1, t@10.0.0.2, t@10.0.0.3, t@10.0.0.7, t@10.0.0.9"));
  // Gone before the cancel: nothing to rename there.
  zul_test::wrap_program(box, "runuser", "", "rm -rf \"$ZUL_TEST_NODES/10.0.0.3/exp_42\"\n");
  // Run a known while before the cancel: its time from the launch then stands well above its
  // end's, which both are rounded to hundredths (two nearly instant spans can read the same).
  const int held_ms = 1000;
  cancelling_service service(box, where, "a", "service", held_ms);
  const std::string line = "): cancelled exp 42: playbook ran ";
  ASSERT_GE(await_text(service.err_path, line, 15000), 0) << service.err();
  usleep(200000);
  const std::string err = service.err();
  EXPECT_EQ(count_of(err, line), 1u) << err;
  // How long the playbook ran, from its launch, and how much of it its end took.
  std::smatch times;
  ASSERT_TRUE(std::regex_search(
      err, times,
      std::regex("playbook ran ([0-9]+\\.[0-9]{2}) s, its end took ([0-9]+\\.[0-9]{2}) s, ")))
      << err;
  EXPECT_GE(std::stod(times[1]), held_ms / 1000.0 - 0.01) << err;
  EXPECT_GT(std::stod(times[1]), std::stod(times[2])) << err;
  EXPECT_NE(err.find(", stop playbook status 0, 3 of 5 nodes set free; 2 failed: 10.0.0.7 (host "
                     "key unknown), 10.0.0.9 (refused)\n"),
            std::string::npos)
      << err;
  // Answered just after the line is said.
  ASSERT_GE(await_text(box.where.state_dir + "requests/request-1.answer", "ok=", 2000), 0);
  const kv_fields answer = fields_of(box.where.state_dir + "requests/request-1.answer");
  EXPECT_EQ(answer.get("ok"), "0");
  ASSERT_EQ(answer.all("line").size(), 1u);
  EXPECT_NE(err.find(answer.all("line")[0]), std::string::npos) << "the report's line";
  EXPECT_EQ(count_of(err, "the playbook of"), 0u) << "no end line of its own: " << err;
  const pid_t playbook = std::stoi(slurp(box.log + "/playbook.pid").value_or("0"));
  EXPECT_TRUE(playbook > 0 && !zul_test::runs_in_box(playbook, box.log))
      << "the playbook's tree is gone";

  const std::string dir = run_of(box, "a");
  const kv_fields f = fields_of(dir + "record");
  EXPECT_EQ(f.get("state"), "cancelled");
  EXPECT_EQ(f.get("stop_playbook"), "stop playbook status 0");
  EXPECT_EQ(f.get("cancel_request"), "request-1");
  EXPECT_TRUE(f.get("signal") && f.get("cancelled") && f.get("cancel_requested"));
  const std::vector<std::string> freed = f.all("freed");
  ASSERT_EQ(freed.size(), 5u);
  EXPECT_EQ(freed[0], "10.0.0.1\tset free");
  EXPECT_EQ(freed[2], "10.0.0.3\tfree: no exp_42 folder");
  EXPECT_EQ(freed[3], "10.0.0.7\tfailed: host key unknown");
  EXPECT_EQ(freed[4], "10.0.0.9\tfailed: refused");

  for (const char* node : {"10.0.0.1", "10.0.0.2"}) {
    const std::vector<std::string> names = names_in(box.nodes + "/" + node);
    ASSERT_EQ(names.size(), 1u) << node;
    EXPECT_EQ(names[0].substr(0, 17), "exp_42.cancelled-") << names[0];
    EXPECT_EQ(names[0].size(), std::string("exp_42.cancelled-20270115T080000Z").size());
    EXPECT_TRUE(fs::exists(box.nodes + "/" + node + "/" + names[0] + "/sensors.txt"));
  }
  const std::vector<zul_test::call> runs = box.calls_of("ansible-playbook");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].args[0], where.playbook);
  EXPECT_EQ(runs[1].args[0], where.playbook_stop);
  EXPECT_EQ(zul_test::playbook_vars(runs[1]), zul_test::playbook_vars(runs[0]));
  EXPECT_EQ(slurp(runs[1].base + ".inventory"), slurp(runs[0].base + ".inventory"));
  EXPECT_EQ(names_in(box.where.inventory_dir), (std::vector<std::string>{"exp_42.hosts", "roles"}))
      << "the stop's own inventory is gone";

  // The renames' outcomes reach the node ledger at the end of their wake, one operation.
  const std::string nodes = box.where.state_dir + "nodes/";
  for (int round = 0; round < 200; ++round) {
    if (fields_of(nodes + "10.0.0.7").get("operation") == "rename") break;
    usleep(10000);
  }
  const struct {
    const char* node;
    const char* klass;
    const char* failures;
  } ledger[] = {{"10.0.0.1", "ok", "0"},
                {"10.0.0.3", "ok", "0"},
                {"10.0.0.7", "operator", "2"},
                {"10.0.0.9", "unreachable", "2"}};
  for (const auto& n : ledger) {
    const kv_fields e = fields_of(nodes + n.node);
    EXPECT_EQ(e.get("operation"), "rename") << n.node;
    EXPECT_EQ(e.get("class"), n.klass) << n.node;
    EXPECT_EQ(e.get("failures"), n.failures) << n.node << ": the push failed first";
  }
}

// A run whose description is not kept (runs could not be recorded, or it was removed): the
// stop playbook is not given made-up variables; it is not run, and the nodes are set free.
TEST_F(Stop, WithoutTheRunsDescriptionTheStopPlaybookIsNotRun) {
  box.add_node("10.0.0.1");
  playbooks(box, "echo stopped");
  box.drop("a", description("t@10.0.0.1"));
  zul_test::wrap_program(box, "runuser", "",
                         "rm -f \"" + box.where.state_dir + "\"runs/*/description\n");
  cancelling_service service(box, where, "a");
  const std::string line =
      ", stop playbook not run: the run's description is not kept, 1 of 1 nodes set free\n";
  ASSERT_GE(await_text(service.err_path, line, 15000), 0) << service.err();
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 1u);
  // Answered just after the line is said.
  ASSERT_GE(await_text(box.where.state_dir + "requests/request-1.answer", "ok=", 2000), 0);
  EXPECT_EQ(fields_of(box.where.state_dir + "requests/request-1.answer").get("ok"), "0");
}

// Two runs of one exp_id: the node the other still uses is neither renamed nor given to
// the stop playbook, and is named; without a stop playbook that step says so.
TEST_F(Stop, NodeAnotherRunningRunUsesIsSkippedAndNamed) {
  for (const char* node : {"10.0.0.1", "10.0.0.2"}) box.add_node(node);
  playbooks(box, "true");
  fs::remove(where.playbook_stop);
  box.drop("a", description("t@10.0.0.1, t@10.0.0.2"));
  box.drop("b", description("t@10.0.0.2"));
  cancelling_service service(box, where, "a");
  ASSERT_GE(await_text(service.err_path, "cancelled exp 42: ", 15000), 0) << service.err();
  usleep(200000);
  const std::string other = fs::path(run_of(box, "b")).parent_path().filename().string();
  EXPECT_NE(service.err().find(", no stop playbook, 1 of 2 nodes set free; 1 skipped: 10.0.0.2 "
                               "(also used by run " +
                               other + ")\n"),
            std::string::npos)
      << service.err();
  EXPECT_EQ(names_in(box.nodes + "/10.0.0.2"), std::vector<std::string>{"exp_42"});
  EXPECT_EQ(fields_of(run_of(box, "b") + "record").get("state"), "launched");
  for (const zul_test::call& c : box.calls_of("ansible-playbook"))
    EXPECT_EQ(c.args[0], where.playbook) << "no stop playbook ran";
}

// A stop playbook that hangs is ended at its limit (the site's run grace) while the service
// scans on: a file dropped meanwhile launches before the cancel is over.
TEST_F(Stop, ScansGoOnWhileTheStopPlaybookRunsToItsLimit) {
  box.add_node("10.0.0.1");
  // A node of its own: the one the cancel cleans stays held until it is done.
  box.add_node("10.0.0.2");
  where.run_grace = 3;
  where.playbook_kill_grace = 1;
  playbooks(box, "trap '' TERM; sleep 100000");
  box.drop("a", description("t@10.0.0.1"));
  cancelling_service service(box, where, "a");
  ASSERT_GE(await_text(service.err_path, "exp 42): launched", 5000), 0) << service.err();
  box.drop("b", "exp_id: 43\nname: Dusk\narch: x86\ndir: exp42\nnodes: [t@10.0.0.2]\n");
  const int64_t b = await_text(service.err_path, "(exp 43): launched \"Dusk\"", 5000);
  ASSERT_GE(b, 0) << service.err();
  const std::string line = ", stop playbook ended at its limit after ";
  ASSERT_GE(await_text(service.err_path, line, 15000), 0) << service.err();
  const std::string err = service.err();
  EXPECT_LT(err.find("launched \"Dusk\""), err.find(line)) << err;
  EXPECT_NE(err.find("1 of 1 nodes set free\n"), std::string::npos) << err;
  EXPECT_EQ(fields_of(run_of(box, "a") + "record").get("state"), "cancelled");
}

// A playbook an earlier instance launched: its keeper, adopted, is asked to end it only as
// the keeper its record names, and its end file says how the playbook ended.
TEST_F(Stop, AdoptedKeeperIsEndedAndItsRunCancelled) {
  box.add_node("10.0.0.1");
  playbooks(box, "true");
  box.drop("a", description("t@10.0.0.1"));
  {
    cancelling_service first(box, where, "none", "first");
    for (int round = 0; round < 500 && !fs::exists(box.log + "/playbook.pid"); ++round)
      usleep(10000);
    ASSERT_TRUE(fs::exists(box.log + "/playbook.pid")) << first.err();
    usleep(200000);
  }
  cancelling_service second(box, where, "a", "second");
  ASSERT_GE(await_text(second.err_path, "): cancelled exp 42: playbook ran ", 15000), 0)
      << second.err();
  const std::string dir = run_of(box, "a");
  const kv_fields f = fields_of(dir + "record");
  EXPECT_EQ(f.get("state"), "cancelled");
  const kv_fields end = fields_of(dir + "end");
  EXPECT_EQ(f.get("signal"), end.get("signal"));
  EXPECT_EQ(f.get("exit_status"), end.get("exit_status"));
  EXPECT_TRUE(end.get("signal") || end.get("exit_status"));
  EXPECT_EQ(f.all("freed"), std::vector<std::string>{"10.0.0.1\tset free"});
  const pid_t playbook = std::stoi(slurp(box.log + "/playbook.pid").value_or("0"));
  EXPECT_TRUE(playbook > 0 && !zul_test::runs_in_box(playbook, box.log))
      << "the playbook's tree is gone";
}

// Killed while one node's folder cannot be renamed yet: what was done (the stop playbook, the
// other node's rename) is in the record and the view, and stays there after the restart.
TEST_F(Stop, ACancelCutShortDuringItsRenamesKeepsWhatItDid) {
  for (const char* node : {"10.0.0.1", "10.0.0.2"}) box.add_node(node);
  zul_test::wrap_program(box, "ssh",
                         "case \"$*\" in *@10.0.0.2*cancelled-*) sleep 100000 ;; esac\n", "");
  playbooks(box, "echo stopped");
  box.drop("a", description("t@10.0.0.1, t@10.0.0.2"));
  std::string dir;
  {
    cancelling_service first(box, where, "a", "first");
    for (int round = 0; round < 1500; ++round) {
      dir = run_of(box, "a");
      if (!fields_of(dir + "record").all("freed").empty()) break;
      usleep(10000);
    }
    EXPECT_EQ(first.err().find("cancelled exp 42"), std::string::npos) << first.err();
  }
  ASSERT_FALSE(dir.empty());
  const std::vector<std::string> renamed = names_in(box.nodes + "/10.0.0.1");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0].substr(0, 17), "exp_42.cancelled-");
  EXPECT_EQ(names_in(box.nodes + "/10.0.0.2"), std::vector<std::string>{"exp_42"});
  const auto shows_what_was_done = [&](const char* when) {
    const kv_fields f = fields_of(dir + "record");
    EXPECT_EQ(f.get("stop_playbook"), "stop playbook status 0") << when;
    EXPECT_EQ(f.all("freed"), std::vector<std::string>{"10.0.0.1\tset free"}) << when;
    EXPECT_EQ(f.get("cancel_playbook").value_or("").rfind("playbook ran ", 0), 0u) << when;
    const zul_test::output seen =
        zul_test::capture([&] { (void)view_run(box.where, "42", false, stdout, stderr); });
    EXPECT_NE(seen.out.find("cancel stop playbook: stop playbook status 0\n"
                            "cancel nodes: 1 of 2 set free, 0 failed, 0 skipped\n"
                            "freed: \"10.0.0.1\": set free\n"),
              std::string::npos)
        << when << ": " << seen.out;
  };
  EXPECT_EQ(fields_of(dir + "record").get("state"), "cancelling");
  shows_what_was_done("cut short");
  cancelling_service second(box, where, "none", "second");
  ASSERT_GE(await_text(second.err_path, "was cut short by the service's end", 5000), 0)
      << second.err();
  usleep(200000);
  EXPECT_EQ(fields_of(dir + "record").get("state"), "cancelled");
  shows_what_was_done("after the restart");
}

// Killed midway through a cancel: the next instance neither relaunches nor leaves it
// launched; it says once that the cancel was cut short and records the run cancelled.
TEST_F(Stop, ServiceKilledMidwayLeavesTheRunCancelledAndSaysSoOnce) {
  box.add_node("10.0.0.1");
  playbooks(box, "touch \"$ZUL_TEST_LOG/stopping\"; sleep 100000");
  box.drop("a", description("t@10.0.0.1"));
  {
    cancelling_service first(box, where, "a", "first");
    for (int round = 0; round < 1000 && !fs::exists(box.log + "/stopping"); ++round) usleep(10000);
    ASSERT_TRUE(fs::exists(box.log + "/stopping")) << first.err();
  }
  const std::string dir = run_of(box, "a");
  EXPECT_EQ(fields_of(dir + "record").get("state"), "cancelling");
  cancelling_service second(box, where, "none", "second");
  const std::string line = "the cancel of \"Greenhouse\" was cut short by the service's end";
  ASSERT_GE(await_text(second.err_path, line, 5000), 0) << second.err();
  usleep(300000);
  EXPECT_EQ(count_of(second.err(), line), 1u) << second.err();
  EXPECT_EQ(fields_of(dir + "record").get("state"), "cancelled");
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 1u) << "nothing launched again";
}

// The first service launched "a" and was killed; its run's record is then made to say what a
// kill before the record said launched leaves (launching, no keeper yet), or to name another
// start time than its keeper's file. Gives the run's folder.
std::string launched_then_killed(const sandbox& box, const site& where,
                                 const std::function<void(kv_fields&)>& change) {
  {
    cancelling_service first(box, where, "none", "first");
    for (int round = 0; round < 500 && !fs::exists(box.log + "/playbook.pid"); ++round)
      usleep(10000);
    if (!fs::exists(box.log + "/playbook.pid")) return {};
    usleep(200000);
  }
  std::string dir = run_of(box, "a");
  kv_fields f = fields_of(dir + "record");
  change(f);
  zul_test::write_file(dir + "record", kv_text(f));
  return dir;
}

// Killed after the playbook's start and before its record said launched: the next instance
// learns the keeper from the keeper's file before anything acts, so a cancel ends the playbook.
TEST_F(Stop, AdoptedLaunchCutShortIsCancelledThroughTheKeeperItsFileNames) {
  box.add_node("10.0.0.1");
  playbooks(box, "true");
  where.playbook_kill_grace = 1;
  box.drop("a", description("t@10.0.0.1"));
  const std::string dir = launched_then_killed(box, where, [](kv_fields& f) {
    for (const char* key : {"keeper_pid", "keeper_start", "boot_id", "launched"}) f.drop(key);
    f.set("state", "launching");
  });
  ASSERT_FALSE(dir.empty());
  cancelling_service second(box, where, "a", "second");
  ASSERT_GE(await_text(second.err_path, "): cancelled exp 42: playbook ran ", 5000), 0)
      << second.err();
  const kv_fields f = fields_of(dir + "record");
  const kv_fields keeper = fields_of(dir + "keeper");
  EXPECT_EQ(f.get("state"), "cancelled");
  EXPECT_EQ(f.get("keeper_pid"), keeper.get("pid"));
  EXPECT_EQ(f.get("keeper_start"), keeper.get("start_time"));
  EXPECT_EQ(f.get("boot_id"), keeper.get("boot_id"));
  EXPECT_EQ(f.all("freed"), std::vector<std::string>{"10.0.0.1\tset free"});
  const pid_t playbook = std::stoi(slurp(box.log + "/playbook.pid").value_or("0"));
  EXPECT_TRUE(playbook > 0 && !zul_test::runs_in_box(playbook, box.log))
      << "the playbook's tree is gone";
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 2u) << "launched once, then the stop";
}

// A record and a keeper file that disagree: the keeper is not signalled, no stop playbook
// runs, no node's folder is renamed; the cancel fails, says why once, and records it.
TEST_F(Stop, KeeperNotIdentifiedIsLeftAndNothingIsDoneOnTheNodes) {
  box.add_node("10.0.0.1");
  playbooks(box, "true");
  where.playbook_kill_grace = 1;
  box.drop("a", description("t@10.0.0.1"));
  const std::string dir =
      launched_then_killed(box, where, [](kv_fields& f) { f.set("keeper_start", "1"); });
  ASSERT_FALSE(dir.empty());
  const std::string line =
      "): cannot cancel exp 42: its keeper could not be identified; the playbook may still run; "
      "nothing was done on the nodes\n";
  {
    cancelling_service second(box, where, "a", "second");
    ASSERT_GE(await_text(second.err_path, line, 5000), 0) << second.err();
    usleep(1000000);
    EXPECT_EQ(count_of(second.err(), "zul-launcher: "), 1u) << second.err();
    // Answered just after the line is said, which a busy machine can hold back.
    ASSERT_GE(await_text(box.where.state_dir + "requests/request-1.answer", "ok=", 2000), 0);
    const kv_fields answer = fields_of(box.where.state_dir + "requests/request-1.answer");
    EXPECT_EQ(answer.get("ok"), "0");
  }
  const kv_fields f = fields_of(dir + "record");
  EXPECT_EQ(f.get("state"), "launched");
  EXPECT_EQ(f.get("cancel_request"), "request-1");
  EXPECT_NE(f.get("cancel_playbook").value_or("").find("could not be identified"),
            std::string::npos);
  EXPECT_EQ(names_in(box.nodes + "/10.0.0.1"), std::vector<std::string>{"exp_42"});
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 1u) << "no stop playbook ran";
  const pid_t playbook = std::stoi(slurp(box.log + "/playbook.pid").value_or("0"));
  EXPECT_TRUE(zul_test::runs_in_box(playbook, box.log)) << "the playbook runs on";
  // The keeper its own file names, held by a pidfd: its pid alone may be another's by now.
  const kv_fields kept = fields_of(dir + "keeper");
  const pid_t keeper = std::stoi(kept.get("pid").value_or("0"));
  const unique_fd held = keeper_pidfd(keeper, kept.get("start_time"), kept.get("boot_id"));
  if (held.valid()) (void)syscall(SYS_pidfd_send_signal, held.fd, SIGTERM, nullptr, 0);
  for (int round = 0; round < 500 && zul_test::runs_in_box(playbook, box.log); ++round)
    usleep(10000);
}

// Killed while the keeper ends a TERM-deaf playbook, with a record that names another start
// time than the keeper's file: the next start does not signal that keeper, and says so once.
TEST_F(Stop, CancelCutShortSignalsOnlyTheKeeperItsRecordNames) {
  box.add_node("10.0.0.1");
  where.playbook_kill_grace = 3;
  zul_test::wrap_program(box, "ansible-playbook", "",
                         "case $1 in *stop.yml) ;; *) echo $$ > \"$ZUL_TEST_LOG/playbook.pid\"; "
                         "trap '' TERM; sleep 100000 ;; esac\n");
  box.drop("a", description("t@10.0.0.1"));
  std::string dir;
  // Held while the deaf playbook runs: its end is seen by this, not by a pid that a busy
  // machine may have given to another process meanwhile.
  unique_fd playbook;
  {
    cancelling_service first(box, where, "a", "first");
    for (int round = 0; round < 500 && dir.empty(); ++round) {
      if (!playbook.valid()) {
        const std::string text = slurp(box.log + "/playbook.pid").value_or("");
        const auto pid = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
        if (pid > 0 && text.back() == '\n')
          playbook = unique_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
      }
      dir = run_of(box, "a");
      if (fields_of(dir + "record").get("state") != "cancelling") dir.clear();
      usleep(10000);
    }
    ASSERT_FALSE(dir.empty()) << first.err();
    ASSERT_TRUE(playbook.valid()) << first.err();
  }
  kv_fields f = fields_of(dir + "record");
  f.set("keeper_start", "1");
  zul_test::write_file(dir + "record", kv_text(f));
  const std::string keeper = fields_of(dir + "keeper").get("pid").value_or("0");
  cancelling_service second(box, where, "none", "second");
  const std::string line =
      "was cut short by the service's end; its keeper could not be identified; the playbook may "
      "still run; its nodes may not all be set free\n";
  ASSERT_GE(await_text(second.err_path, line, 5000), 0) << second.err();
  EXPECT_EQ(count_of(second.err(), "zul-launcher: "), 1u) << second.err();
  EXPECT_EQ(fields_of(dir + "record").get("state"), "cancelled");
  // The keeper ends the deaf playbook at its own grace, from the first service's SIGTERM.
  pollfd ended{playbook.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 10000), 1) << "keeper " << keeper;
}

}  // namespace
