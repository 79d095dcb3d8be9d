// One problem, one sentence: what the service says of a file is what zul-check says of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

#include "check.h"
#include "deploy/runner.h"
#include "exp/reader.h"
#include "exp/record.h"
#include "poll.h"
#include "support/capture.h"
#include "support/sandbox.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;
using zul_test::output;
using zul_test::sandbox;

// Waits: content is reported whether due or not, and nothing deploys meanwhile.
const char* const LATER = "date: 2099-01-01T00:00\n";
// Due: the host's state is looked at, and what it stops does not deploy.
const char* const PAST = "date: 2019-05-20T14:30\n";

struct wording_case {
  const char* name;
  std::string content;
  std::string sentence;    // the one the service and zul-check both print, once
  int line;                // the line zul-check names it with
  const char* label = "";  // zul-check's, for a file that deploys as it stands
};

// The poll memory is new on each call, so nothing carries over from an earlier scan. Waiting for
// the children happens inside the capture, so what they print before they end is part of the
// returned output too.
output service_scan(const sandbox& box) {
  poll_memory memory;
  return zul_test::capture([&] {
    EXPECT_EQ(check_files(box.where, memory).folder_error, 0);
    zul_test::wait_children();
  });
}

// It gets the same folders as the scan and the current time, so both programs judge a file's date
// and paths against the same state.
output checker_on(const sandbox& box, const std::string& path) {
  return zul_test::capture(
      [&] { view_paths({path}, std::time(nullptr), stdout, stderr, box.where); });
}

// The search resumes one character after each hit, so overlapping matches count: "aa" is found
// twice in "aaa". An empty `what` matches at every position and once at the end, which gives 3 for
// "ab".
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string sensors(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) list += (i ? ", s" : "s") + std::to_string(i) + "@10.0.0.1";
  return list;
}

TEST(Wording, EachProblemHasOneSentenceInBothPrograms) {
  const std::string head = "exp_id: 7\nname: n\ntime: 1:00\n";
  const std::string node = "nodes: [t@10.0.0.1]\n";
  const wording_case cases[] = {
      {"a refusal", head + LATER + "dir: ../up\n" + node,
       "refused: dir \"../up\" has a \"..\" component; nothing runs, and the file stays in the "
       "folder until it is changed",
       5},
      {"a node left out", head + LATER + "dir: d\nnodes: [t@10.0.0.1 x, t@10.0.0.2]\n",
       "node address \"10.0.0.1 x\" is not a host name or IP address; that node is left out of "
       "the push and the inventory, the others deploy",
       6},
      {"a capacity cut", head + LATER + "dir: d\nnodes: [" + sensors(MAX_SENSORS + 1) + "]\n",
       "node \"10.0.0.1\": 1 sensor beyond " + std::to_string(MAX_SENSORS) +
           " not stored; the rest deploys",
       6},
      {"a clamped exp_id",
       "exp_id: 99999999999\nname: n\ntime: 1:00\n" + std::string(LATER) + "dir: d\n" + node,
       "exp_id is outside the 32-bit range and read as 2147483647; another such file would share "
       "its inventory",
       1, "warning: "},
      {"nothing to build", head + PAST + "arch: arm\ndir: d\n" + node,
       "nothing to build: arch is \"arm\", \"d\" holds no readable out.bin and no file is given; "
       "when it is due, nothing runs until out.bin is there, and the file stays",
       5},
  };
  for (const wording_case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox box;
    box.add_experiment_dir("d", false);
    const std::string path = box.drop("f.exp", c.content);
    const output checker = checker_on(box, path);
    const output service = service_scan(box);
    const std::string at = path + ":" + std::to_string(c.line) + ": " + c.label;
    EXPECT_EQ(count_of(checker.err, at + c.sentence + "\n"), 1) << checker.err;
    EXPECT_EQ(count_of(service.err, ": " + c.sentence + "\n"), 1) << service.err;
    EXPECT_EQ(box.calls().size(), 0u);
  }
}

// The sentences that name the sandbox's own folders.
TEST(Wording, HostAndReadingSentencesAreSharedToo) {
  sandbox box;
  // The name "out" has no ".." in it and looks like a folder inside the root; only following the
  // link shows that it leaves. The plain concatenation relies on files_root ending in a slash.
  fs::create_directory_symlink("/tmp", box.where.files_root + "out");
  const std::string outside =
      box.drop("o.exp", "exp_id: 8\nname: n\ntime: 1:00\n" + std::string(PAST) +
                            "dir: out\nnodes: [t@10.0.0.1]\n");
  // One byte over the limit, the smallest size that is too large.
  const std::string big = box.drop("big.exp", std::string(MAX_DESCRIPTION_SIZE + 1, '#'));
  const struct {
    std::string path;
    std::string sentence;
  } cases[] = {
      {outside, "dir \"out\" leads outside the files root " + box.where.files_root +
                    "; nothing runs while it does, and the file stays\n"},
      {big, "Error while opening the file " + big + ": File too large; skipped\n"},
  };
  // One scan meets both files, so each sentence must appear once in the same output, whatever is
  // said of the other file.
  const output service = service_scan(box);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const output checker = checker_on(box, c.path);
    EXPECT_EQ(count_of(checker.err, c.sentence), 1) << checker.err;
    EXPECT_EQ(count_of(service.err, c.sentence), 1) << service.err;
  }
  EXPECT_EQ(box.calls().size(), 0u);
}

// The start message belongs to the deployment: the plan that zul-check shares prints nothing.
TEST(Wording, OneDeploymentPrintsItsStartOnceAndZulCheckNone) {
  sandbox box;
  box.add_experiment_dir("d", false);
  box.add_node("10.0.0.1");
  const std::string path =
      box.drop("due.exp", "exp_id: 9\nname: Dawn\ntime: 0:01\n" + std::string(PAST) +
                              "dir: d\nnodes: [t@10.0.0.1]\n");
  const std::string start = "Starting deployment of \"[9] Dawn\" ...\n";
  // This runs before the scan and must leave the file in place, since the scan below is expected
  // to deploy it.
  const output checker = checker_on(box, path);
  EXPECT_EQ(count_of(checker.out, "Starting deployment"), 0) << checker.out;
  EXPECT_EQ(count_of(checker.err, "Starting deployment"), 0) << checker.err;
  // Both scans share this memory, unlike service_scan, which starts afresh; the second scan
  // therefore knows what the first one did.
  poll_memory memory;
  const output first = zul_test::capture([&] {
    EXPECT_EQ(check_files(box.where, memory).folder_error, 0);
    zul_test::wait_children();
  });
  // Compared whole, not counted: the start message must be all that reaches stdout.
  EXPECT_EQ(first.out, start);
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 1u);
  const output second =
      zul_test::capture([&] { EXPECT_EQ(check_files(box.where, memory).folder_error, 0); });
  EXPECT_EQ(second.out, "");
}

// The words a person reads, each against what was said before: the old wording never
// appears, the new one does, in the output of the program that says it.
TEST(Wording, NewWordingsAgainstTheOld) {
  sandbox box;
  box.add_experiment_dir("exp42", true);
  box.add_node("10.0.0.1");
  box.add_node("10.0.0.2");
  // Two files of one scan, due years ago, on nodes of their own: their launch lines.
  box.drop("a", zul_test::description(1));
  box.drop("b", zul_test::description_on(2, "10.0.0.2"));
  const std::string service = service_scan(box).err;
  // A file read 7 years and 7 months after its start, with a duration without a colon.
  const time_t sample_start = 1558362600;
  const time_t later = sample_start + time_t{7} * 31556952 + time_t{7} * 2629746 + 3600;
  const std::string slips = box.root + "/slips.exp";
  zul_test::write_file(slips,
                       "exp_id: 99999999999\nname: n\ndate: 2019-05-20T14:30\ntime: 90\n"
                       "arch: x86\ndir: exp42\nnodes: [t@10.0.0.1]\n");
  // A queue of one file that waits, one that settles, and an empty folder.
  const std::string queue = box.root + "/queue/";
  const std::string empty = box.root + "/empty/";
  fs::create_directories(queue);
  fs::create_directories(empty);
  const std::string waiting = queue + "waits.exp";
  zul_test::write_file(waiting,
                       "exp_id: 3\nname: n\ndate: 2999-01-01T10:00\ntime: 1:00\n"
                       "dir: exp42\nnodes: [t@10.0.0.1]\n");
  zul_test::set_age(waiting, 60);
  zul_test::write_file(queue + "fresh.exp",
                       "exp_id: 4\nname: n\ndate: 2999-01-02T10:00\n"
                       "time: 0:10\ndir: exp42\n");
  const output checker = zul_test::capture([&] {
    view_paths({slips, queue, empty}, later, stdout, stderr, box.where);
  });
  const std::string killed = "the playbook of \"n\" " + ended_text(SIGTERM);
  const struct {
    const char* what;
    const std::string& text;
    const char* before;  // nullptr where nothing was said
    const char* after;   // a regular expression
  } rows[] = {
      {"one node", service, "with 1 nodes in the inventory", "with 1 node in the inventory, "},
      {"a delay of years", service, " s and launch ",
       "start message [0-9]+ y( [0-9]+ mo)? and launch [0-9]+ y( [0-9]+ mo)? after"},
      {"one experiment before", service, "1 experiments of the same scan went first",
       "late: the file was first seen after its start time, 1 experiment of the same scan went "
       "first\\)"},
      {"a kill", killed, "ended with killed by signal", "was killed by signal 15 \\(SIGTERM\\)$"},
      {"a start long past", checker.err, "passed 7 years ago", "passed 7 y 7 mo ago: "},
      {"a duration in hours", checker.err, "read as 90 h 00 min", "read as 3 d 18 h; write"},
      {"the clamp", checker.err, "slips.exp:1: exp_id is outside",
       "slips.exp:1: warning: exp_id is outside the 32-bit range"},
      {"the duration line", checker.out, "duration: 324000 s (90 h 00 min)",
       "duration: 324000 s \\(3 d 18 h\\)"},
      {"a queue line", checker.out, "1 nodes  3600 s", "  exp 3  \"n\"  1 node  1 h  \""},
      {"a settling file", checker.out, "settling  exp",
       "settling, 2999-01-02 [0-9:]+ [A-Z+0-9]+  exp 4  \"n\"  0 nodes  10 min  \""},
      // Before, nothing at all.
      {"an empty folder", checker.out, nullptr, "\nno experiment waiting\n$"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.before) {
      EXPECT_EQ(row.text.find(row.before), std::string::npos) << row.text;
    }
    EXPECT_TRUE(std::regex_search(row.text, std::regex(row.after))) << row.after << "\n"
                                                                    << row.text;
  }
}

}  // namespace
