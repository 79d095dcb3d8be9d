// Tests of the deployment sequence, with stand-ins for docker, runuser, ssh and ansible-playbook.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "deploy/execute.h"
#include "deploy/plan.h"
#include "deploy/schedule.h"
#include "support/sandbox.h"
#include "support/stand_in_journal.h"

namespace {

namespace fs = std::filesystem;
using zul_test::output;
using zul_test::sandbox;
using zul_test::slurp;
using zul_test::wrap_program;
using strings = std::vector<std::string>;

// The one line a started deployment prints on standard output. Tests compare the whole output with
// it, so any further line from the service or a command makes them fail.
const char* const START = "Starting deployment of \"[42] Greenhouse\" ...\n";
// The common end of the reports about a refused record, shared by the rows of the refusal test.
const char* const REFUSED_NEXT =
    "; nothing runs, and the file stays in the folder until it is changed";

// The record the tests start from and change. Its arch is "arm", so it needs a build unless
// out.bin is there, and its time of 01:30 is the 5400 seconds expected in the playbook's
// variables. Tests that are not about the build set arch to "x86".
exp_record sample_record() {
  exp_record r;
  r.exp_id = 42;
  r.exp_id_given = true;
  r.name = "Greenhouse";
  r.date = "2019-05-20T14:30";
  r.time = "01:30";
  r.file = "sampler";
  r.arch = "arm";
  r.dir = "exp42";
  r.nodes = {{"192.168.1.10", {"temperature", "humidity"}}, {"192.168.1.11", {"light"}}};
  return r;
}

// What one deployment left to look at: its result and events, the reports in the order they are
// printed, and the captured output.
struct run_result {
  deployment done;
  strings reports;  // the plan's, then the deployment's own, as the poller prints them
  output seen;
};

// Plans the record at now as the service does and hands the plan to the deployment.
void plan_and_deploy(const exp_record& record, const sandbox& box, time_t now, run_result& r) {
  const deployment_plan plan = plan_for(record, box.where, now, fact_finder::service);
  r.done = process_exp(plan, record, box.where);
  // Reports on the record's content come before those on the host, and a failed inventory write
  // comes last. The tests compare the list as a whole, so this order matters.
  for (const auto* list : {&plan.content_reports, &plan.host_reports})
    for (const plan_report& report : *list) r.reports.push_back(report.text);
  if (r.done.inventory_error != 0) {
    r.reports.push_back(
        inventory_retry_text(plan.inventory_path, r.done.inventory_error, LAUNCH_RETRY_FIRST));
  }
}

// Deploys at the experiment's start time and waits for the background launch to finish.
run_result deploy(const exp_record& record, const sandbox& box) {
  // The wait for the children is inside the capture, so output of the playbook, which runs on in
  // the background, is caught too. Without the wait, the checks on its calls would race with it.
  run_result r;
  r.seen = zul_test::capture([&] {
    plan_and_deploy(record, box, start_time(record), r);
    zul_test::wait_children();
  });
  return r;
}

// The line the login shell gets for one push. The remote mkdir has no -p, so it fails if the
// folder exists, and the && then keeps cat from overwriting the list already there.
std::string push_line(const std::string& address, int id) {
  const std::string group = "exp_" + std::to_string(id);
  return "ssh -o BatchMode=yes -o ConnectTimeout=10 -o UpdateHostKeys=no -- 'pi@" + address +
         "' 'mkdir " + group + " && cat > " + group + "/sensors.txt'";
}

// A missing file reads as "(none)", which keeps it apart from a file that is there but empty.
std::string sensors_on(const sandbox& box, const std::string& address, int id) {
  return slurp(box.nodes + "/" + address + "/exp_" + std::to_string(id) + "/sensors.txt")
      .value_or("(none)");
}

std::string inventory_of(const sandbox& box, int id) {
  return slurp(inventory_path(id, box.where)).value_or("(none)");
}

// Nothing ran and nothing was written: no call, no inventory, no output but the reports.
void expect_nothing_done(const sandbox& box, const run_result& r) {
  // The calls are counted for the whole box, so this holds only as long as no earlier deployment
  // in the same box ran anything.
  EXPECT_EQ(box.calls().size(), 0u);
  EXPECT_FALSE(slurp(inventory_path(42, box.where)));
  EXPECT_EQ(r.seen.out, "");
  EXPECT_EQ(r.seen.err, "");
}

TEST(Deployment, SampleExperimentRunsExactCommandsInOrder) {
  sandbox box;
  box.where.push_parallel = 1;  // one push at a time: the calls come in table order
  box.add_experiment_dir("exp42", false);
  box.add_node("192.168.1.10");
  box.add_node("192.168.1.11");
  // With this mask a file created as 0666 ends up as 0640, the mode checked below. The mask
  // belongs to the whole process, so it is put back before the checks.
  const mode_t old_mask = umask(027);
  const run_result r = deploy(sample_record(), box);
  umask(old_mask);

  EXPECT_EQ(r.done.result, outcome::launched);
  EXPECT_EQ(r.reports, strings{});
  EXPECT_EQ(r.seen.out, START);
  EXPECT_EQ(r.seen.err, "");
  EXPECT_EQ(box.programs(),
            (strings{"docker", "runuser", "ssh", "runuser", "ssh", "runuser", "ansible-playbook"}));

  const auto calls = box.calls();
  // ASSERT, because the lines below index the calls up to 6.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].args, (strings{"run", "--rm", "-v", box.where.files_root + ":/exp", "-e",
                                    "SRC_NAME=sampler", "-e", "SRC_DIR=exp42", "arm_compiler"}));
  EXPECT_EQ(slurp(box.where.files_root + "exp42/out.bin"), "built from sampler\n");
  EXPECT_EQ(calls[1].args, (strings{"-l", "medrult", "-c", push_line("192.168.1.10", 42)}));
  // Here the login shell has taken the quotes off: the address and the remote command each arrive
  // as one argument. The line above has the same push before that shell read it.
  EXPECT_EQ(calls[2].args,
            (strings{"-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "UpdateHostKeys=no",
                     "--", "pi@192.168.1.10", "mkdir exp_42 && cat > exp_42/sensors.txt"}));
  EXPECT_EQ(calls[3].args, (strings{"-l", "medrult", "-c", push_line("192.168.1.11", 42)}));
  EXPECT_EQ(sensors_on(box, "192.168.1.10", 42), "temperature\nhumidity\n");
  EXPECT_EQ(sensors_on(box, "192.168.1.11", 42), "light\n");

  const std::string inventory =
      "[exp_42]\n192.168.1.10 ansible_user=pi\n192.168.1.11 ansible_user=pi\n";
  const std::string inv_path = box.where.inventory_dir + "exp_42.hosts";
  EXPECT_EQ(inventory_path(42, box.where), inv_path);
  EXPECT_EQ(slurp(inv_path), inventory);
  struct stat st {};
  ASSERT_EQ(stat(inv_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // The duration is 1 hour and 30 minutes in seconds: 90 * 60 = 5400. The folder name has double
  // quotes of its own, inside the single quotes of the shell line.
  const std::string vars = "servernames=exp_42 exp_duration=5400 binary_dir=\"exp42\"";
  EXPECT_EQ(calls[5].args, (strings{"-l", "medrult", "-c",
                                    "ansible-playbook '" + box.where.playbook + "' -i '" +
                                        inv_path + "' --extra-vars '" + vars + "'"}));
  EXPECT_EQ(calls[6].args, (strings{box.where.playbook, "-i", inv_path, "--extra-vars", vars}));
  // The variables are also read back from the argument, so the test checks the values the playbook
  // would see and not just the spelling.
  EXPECT_EQ(zul_test::playbook_vars(calls[6]),
            (std::map<std::string, std::string>{
                {"servernames", "exp_42"}, {"exp_duration", "5400"}, {"binary_dir", "exp42"}}));
  // Written before the launch, not after.
  EXPECT_EQ(slurp(calls[6].base + ".inventory"), inventory);
}

// The build inherits the service's environment, whose search path finds docker.
TEST(Deployment, BuildInheritsTheServicesEnvironment) {
  sandbox box;
  box.add_experiment_dir("exp42", false);
  box.add_node("192.168.1.10");
  box.add_node("192.168.1.11");
  // The value has a space and a line break in it, so it is only found below if the entry came
  // through whole.
  ASSERT_EQ(setenv("ZUL_TEST_MARK", "a b\nc=d", 1), 0);
  deploy(sample_record(), box);
  // The variable is set in the test process itself and would be inherited by the commands of later
  // tests.
  unsetenv("ZUL_TEST_MARK");
  const auto builds = box.calls_of("docker");
  ASSERT_EQ(builds.size(), 1u);
  const strings env = zul_test::environment_of(builds[0]);
  for (const std::string& entry :
       {std::string("ZUL_TEST_MARK=a b\nc=d"), "PATH=" + std::string(std::getenv("PATH"))}) {
    EXPECT_NE(std::find(env.begin(), env.end(), entry), env.end()) << entry;
  }
}

TEST(Deployment, NotDueRunsNothing) {
  sandbox box;
  box.add_experiment_dir("exp42", false);
  box.add_node("192.168.1.10");
  const exp_record record = sample_record();
  run_result r;
  // One second before the start time is still too early; deploy() runs at the start time itself,
  // which is already due.
  r.seen = zul_test::capture([&] { plan_and_deploy(record, box, start_time(record) - 1, r); });
  EXPECT_EQ(r.done.result, outcome::waiting);
  EXPECT_EQ(r.reports, strings{});
  expect_nothing_done(box, r);
  EXPECT_FALSE(slurp(box.where.files_root + "exp42/out.bin"));
}

TEST(Deployment, BuildsOnlyForArmWithoutBinary) {
  struct row {
    text arch;
    bool with_binary;
    bool builds;
  };
  // Only the exact text "arm" asks for a build: another case, a longer name, a trailing space or
  // no arch at all does not. Even with "arm", an out.bin that is already there is used as it is.
  const row rows[] = {
      {"arm", false, true},    {"arm", true, false},   {"ARM", false, false},
      {"arm64", false, false}, {"arm ", false, false}, {std::nullopt, false, false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.arch.value_or("(none)") + (c.with_binary ? " with out.bin" : ""));
    sandbox box;
    box.add_experiment_dir("exp42", c.with_binary);
    exp_record record = sample_record();
    record.arch = c.arch;
    const run_result r = deploy(record, box);
    // Launched in every row: for another arch a missing out.bin does not hold the experiment back.
    EXPECT_EQ(r.done.result, outcome::launched);
    EXPECT_EQ(box.calls_of("docker").size(), c.builds ? 1u : 0u);
    // The stand-in build leaves out.bin behind, as the image does.
    EXPECT_EQ(binary_not_present(record, box.where), c.builds || c.with_binary ? 0 : 1);
  }
}

TEST(Deployment, RefusalsRunNothingAndSayWhy) {
  struct row {
    const char* name;
    std::function<void(exp_record&)> change;
    std::string report;
  };
  // Each row spoils one value of a record that would otherwise deploy, so the single report can be
  // put down to that value. The "{{" in dir is refused because Ansible would evaluate it as a
  // template.
  const row rows[] = {
      {"absolute dir", [](exp_record& r) { r.dir = "/etc"; },
       "refused: dir \"/etc\" is absolute" + std::string(REFUSED_NEXT)},
      {"template in dir", [](exp_record& r) { r.dir = "x{{ lookup('pipe', 'touch canary') }}"; },
       "refused: dir \"x{{ lookup('pipe', 'touch canary') }}\" holds \"{{\"" +
           std::string(REFUSED_NEXT)},
      {"no dir", [](exp_record& r) { r.dir.reset(); },
       "refused: dir is missing" + std::string(REFUSED_NEXT)},
      {"arm build without file", [](exp_record& r) { r.file.reset(); },
       "nothing to build: arch is \"arm\", \"exp42\" holds no readable out.bin and no "
       "file is given; when it is due, nothing runs until out.bin is there, and the file stays"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    sandbox box;
    box.add_experiment_dir("exp42", false);
    box.add_node("192.168.1.10");
    exp_record record = sample_record();
    c.change(record);
    const run_result r = deploy(record, box);
    // The experiment is due, so the result is held, not waiting: time alone will not start it.
    EXPECT_EQ(r.done.result, outcome::held);
    EXPECT_EQ(r.reports, strings{c.report});
    expect_nothing_done(box, r);
    // The template in the second row would create this file if anything evaluated it.
    EXPECT_FALSE(zul_test::tree_holds(box.root, "canary"));
  }
}

TEST(Deployment, ArmWithoutFileDeploysWhenBinaryExists) {
  sandbox box;
  box.add_experiment_dir("exp42", true);
  exp_record record = sample_record();
  // The file name is only needed to build. As out.bin is there, its absence is no reason to
  // refuse.
  record.file.reset();
  record.nodes.clear();
  const run_result r = deploy(record, box);
  EXPECT_EQ(r.done.result, outcome::launched);
  EXPECT_EQ(box.programs(), (strings{"runuser", "ansible-playbook"}));
}

TEST(Deployment, NoNodesStillWritesGroupAndLaunches) {
  sandbox box;
  exp_record record = sample_record();
  record.arch = "x86";
  record.nodes.clear();
  const run_result r = deploy(record, box);
  EXPECT_EQ(r.done.result, outcome::launched);
  EXPECT_EQ(r.seen.out, START);
  EXPECT_EQ(box.programs(), (strings{"runuser", "ansible-playbook"}));
  // The group's header is written even with no hosts below it, so the name passed as servernames
  // still exists in the inventory.
  EXPECT_EQ(inventory_of(box, 42), "[exp_42]\n");
}

TEST(Deployment, RedeployRewritesInventoryAndLeavesNodesFiles) {
  sandbox box;
  box.add_node("192.168.1.10");
  box.add_node("192.168.1.11");
  exp_record record = sample_record();
  record.arch = "x86";
  ASSERT_EQ(deploy(record, box).done.result, outcome::launched);

  // The second record drops one node and gives the other a new sensor. Only the inventory follows:
  // on the node, mkdir fails on the folder of the first push, so "wind" never arrives and the
  // first list stays.
  record.nodes = {{"192.168.1.10", {"wind"}}};
  const run_result again = deploy(record, box);
  // The failed push does not hold the second launch back.
  EXPECT_EQ(again.done.result, outcome::launched);
  EXPECT_EQ(inventory_of(box, 42), "[exp_42]\n192.168.1.10 ansible_user=pi\n");
  EXPECT_EQ(sensors_on(box, "192.168.1.10", 42), "temperature\nhumidity\n");
  EXPECT_EQ(sensors_on(box, "192.168.1.11", 42), "light\n");
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 2u);
}

TEST(Deployment, HostileValuesArriveByteExactAndRunNothing) {
  // The name begins with a dash and has both kinds of quotes, command substitutions, a backslash
  // and bytes that are not valid UTF-8. It must reach the build as one argument, byte for byte.
  const std::string file = "-src 'x' \"y\" ;$(touch canary)`touch canary`\\ \xc3\xa9\xff!";
  // The last sensor has "{{" in it, which is refused in dir but allowed here: sensors go to the
  // node through standard input and never into the playbook's variables.
  const strings sensors = {
      "t'1",    "h \"2\"",      "$(touch canary)", "`touch canary`", "; touch canary",
      "-rf \\", "\xc3\xa9\xff", "{{ x }} !"};
  // The ends matter most: a last backslash could escape the closing quote, and a last quote could
  // close the value early. A single brace, as in "{x}", is no template and is accepted.
  const char* const dirs[] = {
      "a b'c\"d\\e;f$(touch canary)`touch canary`-g!h\xc3\xa9\xff{x}",
      "-dir with space ends in \\",
      "quote' at end\"",
  };
  for (const char* dir : dirs) {
    SCOPED_TRACE(dir);
    sandbox box;
    box.add_experiment_dir(dir, false);
    box.add_node("10.0.0.1");
    exp_record record = sample_record();
    record.dir = dir;
    record.file = file;
    record.nodes = {{"10.0.0.1", sensors}};
    const run_result r = deploy(record, box);
    EXPECT_EQ(r.done.result, outcome::launched);
    EXPECT_EQ(r.reports, strings{});

    const auto builds = box.calls_of("docker");
    ASSERT_EQ(builds.size(), 1u);
    // The build gets its arguments as a list with no shell in between, so the values appear here
    // without any quoting added.
    EXPECT_EQ(builds[0].args,
              (strings{"run", "--rm", "-v", box.where.files_root + ":/exp", "-e",
                       "SRC_NAME=" + file, "-e", "SRC_DIR=" + std::string(dir), "arm_compiler"}));
    EXPECT_EQ(slurp(box.where.files_root + dir + "/out.bin"), "built from " + file + "\n");

    std::string expected_sensors;
    for (const std::string& s : sensors) expected_sensors += s + "\n";
    EXPECT_EQ(sensors_on(box, "10.0.0.1", 42), expected_sensors);

    const auto launches = box.calls_of("ansible-playbook");
    ASSERT_EQ(launches.size(), 1u);
    // The values are compared after the variables are split and unquoted again, which shows that
    // the quoting of binary_dir can be undone without loss.
    EXPECT_EQ(zul_test::playbook_vars(launches[0]),
              (std::map<std::string, std::string>{
                  {"servernames", "exp_42"}, {"exp_duration", "5400"}, {"binary_dir", dir}}));
    // The word itself is all over the sensor lists, so what is looked for is a file of that name,
    // which a touch that ran would have left.
    EXPECT_FALSE(zul_test::tree_holds(box.root, "canary"));
  }
}

TEST(Deployment, BadAddressesAreLeftOutAndTheRestDeploys) {
  sandbox box;
  box.add_node("10.0.0.1");
  box.add_node("10.0.0.2");
  // 10.0.0.3 has no folder: unreachable, which does not stop the sequence.
  exp_record record = sample_record();
  record.arch = "x86";
  // Each bad address tries to become more than an address: a second word would set an Ansible
  // variable in the inventory, a leading dash would be an option to ssh, and the third hides the
  // second word behind an IPv6 zone.
  record.nodes = {{"10.0.0.1", {"t"}},
                  {"10.0.0.9 ansible_connection=local", {"x"}},
                  {"-oProxyCommand=touch canary", {"y"}},
                  {"fe80::1%x ansible_connection=local", {"z"}},
                  {"10.0.0.2", {"l"}},
                  {"10.0.0.3", {"u"}}};
  const run_result r = deploy(record, box);
  EXPECT_EQ(r.done.result, outcome::launched);
  const std::string next =
      "; that node is left out of the push and the inventory, the others deploy";
  EXPECT_EQ(
      r.reports,
      (strings{
          "node address \"10.0.0.9 ansible_connection=local\" is not a host name or IP address" +
              next,
          "node address \"-oProxyCommand=touch canary\" is not a host name or IP address" + next,
          "node address \"fe80::1%x ansible_connection=local\" is not a host name or IP address" +
              next}));
  // Argument 7 is the destination: three options of two words each take 0 to 5, and "--" is 6.
  strings destinations;
  for (const auto& c : box.calls_of("ssh")) destinations.push_back(c.args.at(7));
  std::sort(destinations.begin(), destinations.end());  // they run side by side
  EXPECT_EQ(destinations, (strings{"pi@10.0.0.1", "pi@10.0.0.2", "pi@10.0.0.3"}));
  EXPECT_EQ(
      inventory_of(box, 42),
      "[exp_42]\n10.0.0.1 ansible_user=pi\n10.0.0.2 ansible_user=pi\n10.0.0.3 ansible_user=pi\n");
  // This node comes after the three left out and still gets its own list, so leaving entries out
  // does not shift lists between nodes.
  EXPECT_EQ(sensors_on(box, "10.0.0.2", 42), "l\n");
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 1u);
  EXPECT_FALSE(zul_test::tree_holds(box.root, "canary"));
}

TEST(Deployment, CapacityCutsAreReported) {
  sandbox box;
  exp_record record = sample_record();
  record.arch = "x86";
  // The third value counts the sensors that were dropped when the record was read. The record has
  // only the counts, not the dropped entries themselves, so the reports can only give numbers.
  record.nodes = {{"10.0.0.1", {"t"}, 2}};
  record.elements_left_out = 1;
  const run_result r = deploy(record, box);
  EXPECT_EQ(r.done.result, outcome::launched);
  EXPECT_EQ(r.reports,
            (strings{"node \"10.0.0.1\": 2 sensors beyond 8 not stored; the rest deploys",
                     "1 list element beyond the 128-node capacity not stored; the rest deploys"}));
}

TEST(Deployment, MissingInventoryFolderStopsEverythingUntilItExists) {
  sandbox box;
  box.add_experiment_dir("exp42", false);
  box.add_node("192.168.1.10");
  // The folder is still empty here, which is what lets this call remove it.
  std::filesystem::remove(box.where.inventory_dir);
  exp_record record = sample_record();
  record.nodes = {{"192.168.1.10", {"t"}}};

  const run_result missing = deploy(record, box);
  EXPECT_EQ(missing.done.result, outcome::held);
  EXPECT_EQ(
      missing.reports,
      strings{"cannot write into the inventory folder " + box.where.inventory_dir +
              ": No such file or directory; nothing runs, and the experiment starts at the first "
              "scan that finds the folder writable"});
  // The folder is checked before the build and the pushes. Otherwise they would have run for an
  // experiment that cannot be launched.
  expect_nothing_done(box, missing);

  sandbox::make_dir(box.where.inventory_dir, 0755);
  const run_result there = deploy(record, box);
  EXPECT_EQ(there.done.result, outcome::launched);
  EXPECT_EQ(there.seen.out, START);
  // The first attempt called nothing, so this list is the second deployment's alone, and one build
  // and one push are in it.
  EXPECT_EQ(box.programs(), (strings{"docker", "runuser", "ssh", "runuser", "ansible-playbook"}));
}

// Mode bits stop nothing for root: the case runs in a child that dropped its privileges.
TEST(Deployment, UnwritableInventoryFolderIsRefused) {
  sandbox box;
  box.add_node("10.0.0.1");
  // Mode 0555 still lets the folder be entered and listed, but no file can be created in it.
  std::filesystem::permissions(box.where.inventory_dir, std::filesystem::perms(0555));
  exp_record record = sample_record();
  record.arch = "x86";
  record.nodes = {{"10.0.0.1", {"t"}}};
  // The child's checks and variables are lost to this process when it exits, so it writes down
  // what it saw and the parent compares the text.
  const std::string result_path = box.log + "/child-result";
  const int status = zul_test::run_unprivileged([&] {
    const run_result r = deploy(record, box);
    std::string text = r.done.result == outcome::held ? "refused\n" : "not refused\n";
    for (const std::string& line : r.reports) text += line + "\n";
    zul_test::write_file(result_path, text + r.seen.out);
  });
  // Failing to drop the privileges says nothing about the deployment, so the test is skipped and
  // not failed.
  if (zul_test::exit_status(status) == zul_test::CANNOT_DROP)
    GTEST_SKIP() << "cannot drop to an unprivileged user";
  ASSERT_EQ(zul_test::exit_status(status), 0);
  EXPECT_EQ(
      slurp(result_path),
      "refused\ncannot write into the inventory folder " + box.where.inventory_dir +
          ": Permission denied; nothing runs, and the experiment starts at the first scan that "
          "finds the folder writable\n");
  EXPECT_EQ(box.calls().size(), 0u);
}

TEST(Deployment, PushWhoseSshReadsNothingOfALargeListIsAnOrdinaryFailure) {
  sandbox box;
  // The folder already exists on the first node, so mkdir fails and nobody reads the list.
  sandbox::make_dir(box.add_node("10.0.0.1") + "/exp_42", 0777);
  box.add_node("10.0.0.2");
  exp_record record = sample_record();
  record.arch = "x86";
  // The list is 100 KiB, more than the 64 KiB a Linux pipe holds by default. It cannot just sit in
  // the pipe: the writer still has data left when the reader is gone, and that must neither block
  // nor end the service.
  record.nodes = {{"10.0.0.1", {std::string(size_t{100} * 1024, 's')}}, {"10.0.0.2", {"l"}}};
  const run_result r = deploy(record, box);
  EXPECT_EQ(r.done.result, outcome::launched);
  // The list was not delivered at all, while the second node's push and the launch went on as
  // usual.
  EXPECT_FALSE(slurp(box.nodes + "/10.0.0.1/exp_42/sensors.txt"));
  EXPECT_EQ(sensors_on(box, "10.0.0.2", 42), "l\n");
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 1u);
}

}  // namespace

namespace {

// Reads the numbers, one on each line, that the wrapped programs leave behind. A missing or empty
// file gives an empty list, which the callers' size checks then catch; text that is not a number
// makes stoll throw.
std::vector<long long> numbers_in(const std::string& path) {
  std::vector<long long> out;
  const std::string text = slurp(path).value_or("");
  size_t at = 0;
  while (at < text.size()) {
    size_t used = 0;
    // stoll reports how many characters it used, which is how far to move on; the line breaks
    // after the number are then skipped.
    out.push_back(std::stoll(text.substr(at), &used));
    at += used;
    while (at < text.size() && text[at] == '\n') ++at;
  }
  return out;
}

}  // namespace

// Pushes run side by side up to the limit, and the inventory is written after the last ends.
TEST(Deployment, PushesRunSideBySideThenTheInventory) {
  sandbox box;
  box.where.push_parallel = 4;
  exp_record record = sample_record();
  record.arch = "x86";
  record.nodes.clear();
  // Ten nodes against a limit of 4 mean that pushes have to wait for a free place.
  for (int i = 1; i <= 10; ++i) {
    const std::string address = "10.0.1." + std::to_string(i);
    box.add_node(address);
    record.nodes.push_back({address, {"t"}});
  }
  const std::string inventory = inventory_path(42, box.where);
  wrap_program(box, "ssh", "date +%s%N >> \"$ZUL_TEST_LOG/starts\"; sleep 0.3\n",
               "date +%s%N >> \"$ZUL_TEST_LOG/ends\"\n"
               "if [ -e '" +
                   inventory + "' ]; then : > \"$ZUL_TEST_LOG/early\"; fi\n");
  const run_result r = deploy(record, box);
  EXPECT_EQ(r.done.result, outcome::launched);
  const std::vector<long long> starts = numbers_in(box.log + "/starts");
  std::vector<long long> ends = numbers_in(box.log + "/ends");
  ASSERT_EQ(starts.size(), 10u);
  ASSERT_EQ(ends.size(), 10u);
  // At the moment of each start, how many had started and not yet ended.
  int most = 0;
  // A start counts itself and every start up to it, less the ends up to it. With four starts and
  // no end yet, the fourth gives 4 - 0 = 4; a fifth that waited for one end gives 5 - 1 = 4.
  // Without the limit it would give 5.
  for (long long s : starts) {
    int n = 0;
    for (long long t : starts) n += t <= s;
    for (long long e : ends) n -= e <= s;
    most = std::max(most, n);
  }
  // Equality checks both sides: never more than the limit, and the limit was really reached.
  EXPECT_EQ(most, 4);
  EXPECT_FALSE(slurp(box.log + "/early")) << "the inventory was there before a push ended";
  EXPECT_TRUE(slurp(inventory));
  for (int i = 1; i <= 10; ++i)
    EXPECT_EQ(sensors_on(box, "10.0.1." + std::to_string(i), 42), "t\n");
}

// A failing push is reported once, with the node's address, and the node stays in the
// inventory; the launch says how many failed.
TEST(Deployment, FailedPushIsReportedAndTheNodeStays) {
  sandbox box;
  box.add_node("192.168.1.10");
  // 192.168.1.11 has no folder: its ssh fails with status 255. The build works.
  box.add_experiment_dir("exp42", false);
  const run_result r = deploy(sample_record(), box);
  EXPECT_EQ(r.done.result, outcome::launched);
  // One event for the failed push and one for the launch; the push that worked has none.
  ASSERT_EQ(r.done.events.size(), 2u);
  EXPECT_EQ(r.done.events[0].level, priority::warning);
  EXPECT_EQ(r.done.events[0].text,
            "push to 192.168.1.11: exit status 255; the node stays in the inventory");
  EXPECT_EQ(r.done.events[1].level, priority::notice);
  // The duration in the text changes from run to run, so untimed takes it out before the
  // comparison. The failed node counts among the 2 in the inventory and not among those left out.
  EXPECT_EQ(
      zul_test::untimed(r.done.events[1].text),
      "launched \"Greenhouse\" with 2 nodes in the inventory, 0 left out, 1 failed their push");
  EXPECT_EQ(inventory_of(box, 42),
            "[exp_42]\n192.168.1.10 ansible_user=pi\n192.168.1.11 ansible_user=pi\n");
}

// A push that does not end is ended at the deadline, and said so.
TEST(Deployment, HungPushIsEndedAtTheDeadline) {
  sandbox box;
  // A deadline and a grace of one second each keep the test short; the sleep of 60 seconds below
  // lies far beyond both.
  box.where.push_deadline = 1;
  box.where.push_kill_grace = 1;
  box.add_node("192.168.1.10");
  box.add_node("192.168.1.11");
  // Only the call for the second node hangs. With exec the sleep takes the shell's place, so a
  // signal to that process ends the sleep itself and leaves no child behind.
  wrap_program(box, "ssh", "case \"$*\" in *192.168.1.11*) exec sleep 60;; esac\n", "");
  box.add_experiment_dir("exp42", false);
  const run_result r = deploy(sample_record(), box);
  EXPECT_EQ(r.done.result, outcome::launched);
  ASSERT_EQ(r.done.events.size(), 2u);
  // The text goes further than for a push that failed by itself: the folder may already exist with
  // half a list in it, and mkdir will then refuse every later push.
  EXPECT_EQ(r.done.events[0].text,
            "push to 192.168.1.11: no end after 1 s, ended; its sensors.txt may be missing or "
            "incomplete, and a redeploy will not repair it; the node stays in the inventory");
  EXPECT_EQ(sensors_on(box, "192.168.1.10", 42), "temperature\nhumidity\n");
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 1u);
}

// Two entries for one host (case and a final dot aside) push in turn: their mkdir would race.
TEST(Deployment, PushesToOneHostRunInTurn) {
  sandbox box;
  box.add_node("node1");
  box.add_node("NODE1.");
  exp_record record = sample_record();
  record.arch = "x86";
  record.nodes = {{"node1", {"a"}}, {"NODE1.", {"b"}}};
  // mkdir either creates the folder or fails, in one step, so it serves as a lock: a push that
  // finds busy already there overlaps another one and leaves the raced mark. The sleep makes an
  // overlap likely enough to be noticed.
  wrap_program(
      box, "ssh",
      "if ! mkdir \"$ZUL_TEST_LOG/busy\" 2>/dev/null; then : > \"$ZUL_TEST_LOG/raced\"; fi\n"
      "sleep 0.3\n",
      "rmdir \"$ZUL_TEST_LOG/busy\"\n");
  const run_result r = deploy(record, box);
  EXPECT_EQ(r.done.result, outcome::launched);
  EXPECT_FALSE(slurp(box.log + "/raced"));
  // Taking turns must not merge the two entries: both pushes still run.
  EXPECT_EQ(box.calls_of("ssh").size(), 2u);
}

// A link below the files root must not take the build and the playbook's copy out of it,
// nor make out.bin something else than a file of the experiment's.
TEST(Deployment, LinksOutOfTheFilesRootRunNothing) {
  sandbox box;
  box.add_node("192.168.1.10");
  // The file lies in the box but outside the files root, so a link to it leaves the allowed tree.
  const std::string secret = box.root + "/secret-key";
  zul_test::write_file(secret, "key\n");
  // The first link is a folder on the way to dir, the second is out.bin itself. Neither shows in
  // the text of dir, so only following the path on disk finds them.
  std::filesystem::create_symlink("/", box.where.files_root + "lnk");
  sandbox::make_dir(box.where.files_root + "keyed", 0755);
  std::filesystem::create_symlink(secret, box.where.files_root + "keyed/out.bin");
  struct row {
    const char* dir;
    std::string report;
  };
  const row rows[] = {
      {"lnk/x", "dir \"lnk/x\" leads outside the files root " + box.where.files_root +
                    "; nothing runs while it does, and the file stays"},
      {"keyed", "out.bin in \"keyed\" is not a regular file inside the files root " +
                    box.where.files_root + "; nothing runs while it does, and the file stays"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.dir);
    exp_record record = sample_record();
    // No build is needed for this arch, so the refusal comes from the links and not from a missing
    // binary.
    record.arch = "x86";
    record.dir = c.dir;
    const run_result r = deploy(record, box);
    EXPECT_EQ(r.done.result, outcome::held);
    EXPECT_EQ(r.reports, strings{c.report});
    EXPECT_EQ(box.calls().size(), 0u);
  }
}

// The inventory's temporary files beside it: ".exp_<id>.hosts.<suffix>".
strings temporaries(const sandbox& box, int id) {
  // The leading dot keeps the inventory itself, "exp_42.hosts", out of the list.
  const std::string prefix = ".exp_" + std::to_string(id) + ".hosts.";
  strings names;
  for (const auto& entry : fs::directory_iterator(box.where.inventory_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An inventory the operator gave a mode and an owner of their own keeps both when it is
// written anew.
TEST(Deployment, RewrittenInventoryKeepsItsModeAndOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  sandbox box;
  box.add_node("192.168.1.10");
  const std::string path = inventory_path(42, box.where);
  // The old content differs from what the deployment writes, so the test can tell that the file
  // was really written anew.
  zul_test::write_file(path, "[exp_42]\nold ansible_user=pi\n");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  // The service runs as root here, so a new file would belong to root unless the old owner is
  // carried over to it.
  ASSERT_EQ(chown(path.c_str(), zul_test::NOBODY, zul_test::NOBODY), 0);
  exp_record record = sample_record();
  record.arch = "x86";
  record.nodes = {{"192.168.1.10", {"t"}}};
  EXPECT_EQ(deploy(record, box).done.result, outcome::launched);
  EXPECT_EQ(inventory_of(box, 42), "[exp_42]\n192.168.1.10 ansible_user=pi\n");
  struct stat st {};
  // lstat looks at the name itself, so a link left in the file's place would not pass for the
  // file.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, zul_test::NOBODY);
  EXPECT_EQ(st.st_gid, zul_test::NOBODY);
  EXPECT_EQ(temporaries(box, 42), strings{});
}

// The write's temporary file is its own: what lies at the name an earlier write used (here a
// folder, which only root can put there) blocks nothing and is left alone.
TEST(Deployment, PlantedTemporaryNameBlocksNoInventory) {
  sandbox box;
  box.add_node("192.168.1.10");
  // A folder is the hardest obstacle at this name: it can neither be opened for writing nor
  // replaced by renaming a file over it.
  sandbox::make_dir(box.where.inventory_dir + ".exp_42.hosts.tmp", 0755);
  exp_record record = sample_record();
  record.arch = "x86";
  record.nodes = {{"192.168.1.10", {"t"}}};
  const run_result r = deploy(record, box);
  EXPECT_EQ(r.done.result, outcome::launched);
  EXPECT_EQ(r.reports, strings{});
  EXPECT_EQ(inventory_of(box, 42), "[exp_42]\n192.168.1.10 ansible_user=pi\n");
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 1u);
  // The planted folder is the only such name left: the write has removed or renamed its own
  // temporary file and not touched this one.
  EXPECT_EQ(temporaries(box, 42), strings{".exp_42.hosts.tmp"});
}

// On a full file system the inventory is not left half written: the old one stays whole, and
// no temporary file stays behind. A tiny tmpfs, in a mount namespace of a child of its own.
TEST(Deployment, FullDiskLeavesNoHalfInventory) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  sandbox box;
  box.add_node("192.168.1.10");
  box.add_node("192.168.1.11");
  // The result is written to the log folder, outside the small tmpfs, which has no room left by
  // then and is not visible to the parent.
  const std::string result = box.log + "/full";
  const int status = zul_test::in_mount_namespace([&] {
    // 16 KiB is four pages of 4 KiB, so the old inventory and a little filling use it up.
    if (mount("zul-full", box.where.inventory_dir.c_str(), "tmpfs", 0, "size=16k") != 0)
      return zul_test::CANNOT_MOUNT;
    const std::string path = inventory_path(42, box.where);
    // This has to be written before the disk is filled, as it is the file that must survive.
    zul_test::write_file(path, "[exp_42]\nold ansible_user=pi\n");
    // Fill what is left.
    const int fill = open((box.where.inventory_dir + "fill").c_str(), O_WRONLY | O_CREAT, 0600);
    const std::string block(4096, 'x');
    // Whole blocks first, then single bytes for whatever rest is smaller than a block. Each loop
    // ends at the first write that fails.
    while (fill >= 0 && write(fill, block.data(), block.size()) > 0) {
    }
    while (fill >= 0 && write(fill, block.data(), 1) > 0) {
    }
    // Each of the 200 nodes adds a line of at least 23 bytes, such as "n0.lab ansible_user=pi".
    // That makes 4600 bytes or more, over one page of 4096, so the write cannot fit into space
    // that was left by chance.
    exp_record record = sample_record();
    record.arch = "x86";
    // Longer than what a tmpfs page left over could hold.
    for (int i = 0; i < 200; ++i) record.nodes.push_back({"n" + std::to_string(i) + ".lab", {"t"}});
    const run_result r = deploy(record, box);
    // Pushed means that the pushes are done but the playbook was not launched; the retry then
    // needs only the inventory and the launch.
    std::string out = r.done.result == outcome::pushed ? "pushed\n" : "other\n";
    for (const std::string& line : r.reports) out += line + "\n";
    // The old inventory is read back after the failed write. Its full text in the result shows
    // that it was neither emptied nor partly overwritten.
    out += slurp(path).value_or("(none)");
    out += temporaries(box, 42).empty() ? "no tmp\n" : "tmp left\n";
    zul_test::write_file(result, out);
    return 0;
  });
  if (status == zul_test::CANNOT_MOUNT) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_EQ(status, 0);
  EXPECT_EQ(slurp(result), "pushed\ncannot write the inventory " + inventory_path(42, box.where) +
                               ": No space left on device; the playbook is not launched, and it is "
                               "tried again in 10 s, without the pushes\n"
                               "[exp_42]\nold ansible_user=pi\nno tmp\n");
}

// Under journald, the build, each push and the playbook write their output on streams of
// their own, all under the experiment's identifier; none of it comes on the service's.
TEST(Deployment, UnderJournaldEveryCommandOfTheExperimentWritesUnderItsIdentifier) {
  sandbox box;
  box.add_experiment_dir("exp42", false);
  box.add_node("192.168.1.10");
  box.add_node("192.168.1.11");
  for (const char* program : {"docker", "ssh", "ansible-playbook"})
    wrap_program(box, program, std::string("echo ") + program + "\n", "");
  const std::string result = box.root + "/result";
  const int status = zul_test::in_mount_namespace([&] {
    zul_test::stand_in_journal journal;
    if (!journal.open(true)) return zul_test::CANNOT_MOUNT;
    run_result r;
    // This does not use deploy(), which makes a capture of its own: the stream has to be named
    // after standard error is redirected and before the first command starts.
    r.seen = zul_test::capture([&] {
      zul_test::name_journal_stream(STDERR_FILENO);
      plan_and_deploy(sample_record(), box, start_time(sample_record()), r);
      zul_test::wait_children();
    });
    // The pushes run side by side, so the order of the streams can change; sorting makes the text
    // the same each time.
    strings streams = journal.streams();
    std::sort(streams.begin(), streams.end());
    // The service's own output comes first. It should be the starting line alone, although each
    // wrapped program prints its name.
    std::string out = r.seen.out + r.seen.err;
    for (const std::string& s : streams) out += "--\n" + s;
    zul_test::write_file(result, out);
    return r.done.result == outcome::launched ? 0 : 1;
  });
  if (status == zul_test::CANNOT_MOUNT) GTEST_SKIP() << "no mount namespace here";
  ASSERT_EQ(status, 0);
  const std::string header = zul_test::debug_stream_header("zul-exp-42");
  // Four streams for four commands: the playbook, the build and one for each of the two pushes.
  // They share the same header, so sorting puts them in the order of the program names.
  EXPECT_EQ(slurp(result), std::string(START) + "--\n" + header + "ansible-playbook\n--\n" +
                               header + "docker\n--\n" + header + "ssh\n--\n" + header + "ssh\n");
}
