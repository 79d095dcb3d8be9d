// zul-check --host outside the testbed: the refusal without root, ssh's reasons, the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "preflight/host_check.h"
#include "preflight/reach.h"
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

}  // namespace
