// zul-check --host outside the testbed: the refusal without root, ssh's reasons, the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "preflight/host_check.h"
#include "preflight/reach.h"
#include "runs/ledger.h"
#include "support/capture.h"
#include "support/sandbox.h"

namespace {

// Another user cannot see the host as the service does; it is told so, and nothing runs.
TEST(HostCheck, RefusesAnyoneButRoot) {
  // The callback runs in a child process (run_unprivileged() gives back a wait status), so both
  // files are opened first and shared with it. The child flushes them itself, or text left in its
  // own stdio buffers could be missing when the parent reads.
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  const int status = zul_test::run_unprivileged([&] {
    const int got = run_host_check("/nonexistent/toflash/", true, out, err);
    std::fflush(out);
    std::fflush(err);
    // The callback returns nothing, so a status other than 2 is thrown; the exit status of 0
    // expected below then stands for a refusal with 2.
    if (got != 2) throw std::runtime_error("status " + std::to_string(got));
  });
  const std::string said = zul_test::drained(err);
  EXPECT_EQ(zul_test::exit_status(status), 0) << said;
  EXPECT_EQ(zul_test::drained(out), "");
  EXPECT_EQ(said,
            "zul-check: --host checks the host as the service uses it, through runuser and below "
            "/etc/ansible/, which only root can do: run it as root (sudo zul-check --host ...)\n");
}

// Two rows hold "Host key verification failed.", so that sentence alone cannot decide: the text
// before it tells an unknown key from a changed one. Text that fits no known failure, even an
// empty one, still gets a reason, "failed".
TEST(HostCheck, SshFailuresAreNamedFromWhatSshSays) {
  struct row {
    const char* said;
    const char* reason;
  };
  const row rows[] = {
      {"No ED25519 host key is known for 10.0.0.1 and you have requested strict checking.\r\n"
       "Host key verification failed.\r\n",
       "host key unknown"},
      {"@@@ WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED! @@@\r\nHost key verification "
       "failed.\r\n",
       "host key changed"},
      {"pi@10.0.0.1: Permission denied (publickey,password).\r\n", "permission denied"},
      {"ssh: connect to host 10.0.0.1 port 22: Connection refused\r\n", "refused"},
      {"ssh: connect to host 10.0.0.1 port 22: Connection timed out\r\n", "timeout"},
      {"Connection timed out during banner exchange\r\nConnection to 10.0.0.1 port 22 timed "
       "out\r\n",
       "timeout"},
      {"ssh: Could not resolve hostname node-7: Name or service not known\r\n",
       "name not resolved"},
      {"-bash: line 1: ssh: command not found\n", "failed"},
      {"", "failed"},
  };
  for (const row& r : rows) EXPECT_EQ(ssh_failure_reason(r.said), r.reason) << r.said;
}

// The waiting experiments as the service lists and opens them: an unreadable date has no
// start to show, and nothing else in the folder is taken for a description.
TEST(HostCheck, FolderEntriesAsTheServiceTakesThem) {
  // Without root run_host_check() refuses and prints no JSON, so the searches below would have
  // nothing to look in.
  if (geteuid() != 0) GTEST_SKIP() << "the host check runs as root only";
  zul_test::sandbox box;
  const std::string& drop = box.where.drop_dir;
  std::ofstream(drop + "undated.exp") << "exp_id: 3\nname: Undated\ntime: 00:10\narch: x86\n"
                                         "dir: exp3\n";
  // Opening a FIFO for reading normally blocks until a writer comes. The link leads to the very
  // file that must be listed, so its content cannot be why it is left out.
  ASSERT_EQ(mkfifo((drop + "fifo.exp").c_str(), 0644), 0);
  ASSERT_EQ(symlink("undated.exp", (drop + "link.exp").c_str()), 0);
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  run_host_check(drop, true, out, err, box.where);
  const std::string json = zul_test::drained(out);
  zul_test::drained(err);
  EXPECT_NE(json.find("\"start\": null"), std::string::npos) << json;
  // A zeroed std::tm normalises to 31 December 1899 (year 1900, first month, day 0), so this year
  // in the output would be an unset date shown as a start.
  EXPECT_EQ(json.find("1899"), std::string::npos) << json;
  EXPECT_NE(json.find("undated.exp"), std::string::npos) << json;
  EXPECT_EQ(json.find("fifo.exp"), std::string::npos) << json;
  EXPECT_EQ(json.find("link.exp"), std::string::npos) << json;
}

// One verdict: what zul-check FILE warns of makes the file wrong under --host too, a dir
// missing below the files root among it; a file without a slip stays ok.
TEST(HostCheck, WaitingFilesCarryZulChecksWarnings) {
  if (geteuid() != 0) GTEST_SKIP() << "the host check runs as root only";
  zul_test::sandbox box;
  box.add_experiment_dir("here", true);
  const std::string head = "exp_id: 4\nname: W\ndate: 2999-01-01T00:00\ntime: 00:10\n";
  box.drop("clean.exp", head + "arch: x86\ndir: here\nnodes: [t@10.0.0.1]\n");
  box.drop("case.exp", head + "arch: ARM\ndir: here\nnodes: [t@10.0.0.1]\n");
  box.drop("bracket.exp", head + "arch: x86\ndir: here\nnodes: t@10.0.0.1]\n");
  box.drop("nodir.exp", head + "arch: x86\ndir: nosuchdir\nnodes: [t@10.0.0.1]\n");
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  const int status = run_host_check(box.where.drop_dir, false, out, err, box.where);
  const std::string text = zul_test::drained(out);
  zul_test::drained(err);
  EXPECT_EQ(status, 1) << text;
  const std::string exp = "exp 4 \"W\" (" + box.where.drop_dir;
  const struct {
    const char* file;
    const char* state;
    std::string below;  // the first line under it, "" for none
  } rows[] = {
      {"clean.exp", "ok      ", ""},
      {"case.exp", "wrong   ", "warning: arch \"ARM\" never builds: only arch arm is built"},
      {"bracket.exp", "wrong   ", "warning: nodes list does not begin with '['"},
      {"nodir.exp", "wrong   ",
       "warning: dir \"nosuchdir\" below the files root " + box.where.files_root +
           " is not a folder: No such file or directory; when it is due, the playbook starts "
           "without out.bin"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const std::string head_line = row.state + exp + row.file + "): starts ";
    const size_t at = text.find(head_line);
    ASSERT_NE(at, std::string::npos) << text;
    const size_t next = text.find('\n', at) + 1;
    const std::string below = text.substr(next, text.find('\n', next) - next);
    if (row.below.empty()) {
      EXPECT_NE(below.rfind("        ", 0), 0u) << text;
    } else {
      EXPECT_EQ(below.rfind("        " + row.below, 0), 0u) << text;
    }
  }
}

// The same first come, first served verdict as zul-check FOLDER: of two files on one node at
// one time, the one that came second is wrong, with the refusal that names the first.
TEST(HostCheck, WaitingFileOnAHeldNodeIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "the host check runs as root only";
  zul_test::sandbox box;
  box.add_experiment_dir("here", true);
  const std::string head = "name: W\ndate: 2999-01-01T00:00\ntime: 00:10\narch: x86\ndir: here\n";
  box.drop("first.exp", "exp_id: 4\n" + head + "nodes: [t@10.0.0.1]\n");
  // A clock tick later: it came second.
  usleep(20000);
  box.drop("second.exp", "exp_id: 5\n" + head + "nodes: [t@10.0.0.1, t@10.0.0.2]\n");
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  EXPECT_EQ(run_host_check(box.where.drop_dir, false, out, err, box.where), 1);
  const std::string text = zul_test::drained(out);
  zul_test::drained(err);
  EXPECT_NE(text.find("ok      exp 4 \"W\" (" + box.where.drop_dir + "first.exp): starts "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("wrong   exp 5 \"W\" (" + box.where.drop_dir + "second.exp): starts "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("refused: 1 of its nodes (10.0.0.1) is held by exp 4 (" + box.where.drop_dir +
                      "first.exp) from "),
            std::string::npos)
      << text;
}

// The ledger's word reaches --host under each waiting experiment, as the service says it at
// first sight, whether the nodes can be probed or not; a node it holds as fine says nothing.
TEST(HostCheck, WaitingFilesNameTheLedgersFailingNodes) {
  if (geteuid() != 0) GTEST_SKIP() << "the host check runs as root only";
  zul_test::sandbox box;
  box.add_experiment_dir("here", true);
  const std::string nodes = box.where.state_dir + "nodes/";
  std::filesystem::create_directories(nodes);
  const int64_t now = std::time(nullptr);
  const auto entry = [&](const char* node, int failures, node_class klass, const char* reason) {
    ledger_entry e;
    e.node = node;
    e.failures = failures;
    e.klass = klass;
    e.reason = reason;
    e.operation = "push";
    e.last_failure = now - 7200;
    std::ofstream(nodes + node) << ledger_text(e);
  };
  entry("10.0.0.1", 2, node_class::unreachable, "refused");
  entry("10.0.0.3", 0, node_class::ok, "");
  box.drop("w.exp",
           "exp_id: 4\nname: W\ndate: 2999-01-01T00:00\ntime: 00:10\narch: x86\ndir: here\n"
           "nodes: [t@10.0.0.1, t@10.0.0.3]\n");
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  run_host_check(box.where.drop_dir, false, out, err, box.where);
  const std::string text = zul_test::drained(out);
  zul_test::drained(err);
  EXPECT_NE(text.find("): starts 2999-01-01 00:00 UTC, 2 nodes\n        warning: node 10.0.0.1 "
                      "failed its last 2 operations (last: push, refused, 2 h ago)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("10.0.0.3"), std::string::npos) << text;
}

// "built first" only where a build runs: an arm file without a source builds nothing, and
// waits for out.bin.
TEST(HostCheck, BuiltFirstOnlyWhereASourceIsBuilt) {
  if (geteuid() != 0) GTEST_SKIP() << "the host check runs as root only";
  zul_test::sandbox box;
  box.add_experiment_dir("empty", false);
  const std::string head = "exp_id: 5\nname: B\ndate: 2999-01-01T00:00\ntime: 00:10\narch: arm\n";
  box.drop("source.exp", head + "file: a.c\ndir: empty\nnodes: [t@10.0.0.1]\n");
  box.drop("nosource.exp", head + "dir: empty\nnodes: [t@10.0.0.1]\n");
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  run_host_check(box.where.drop_dir, false, out, err, box.where);
  const std::string text = zul_test::drained(out);
  zul_test::drained(err);
  const auto head_line = [&](const char* file) {
    const std::string named = "exp 5 \"B\" (" + box.where.drop_dir + file + "): ";
    const size_t at = text.find(named);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_NE(head_line("source.exp").find(", built first, 1 node"), std::string::npos) << text;
  const std::string waits = head_line("nosource.exp");
  ASSERT_FALSE(waits.empty()) << text;
  EXPECT_EQ(waits.find("built first"), std::string::npos) << text;
}

}  // namespace
