// Tests of the zul-launcher executable itself: how it starts, and that it runs alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "support/sandbox.h"

namespace {

using zul_test::sandbox;
using zul_test::slurp;

using zul_test::wait_status;

zul_test::started_program start_launcher(const std::string& cwd, const std::string& tag) {
  return zul_test::start_in(ZUL_LAUNCHER, cwd, tag);
}

TEST(Launcher, MissingDropFolderAtStartEndsWithTheMessage) {
  sandbox box;
  const std::string cwd = box.root + "/empty";
  sandbox::make_dir(cwd, 0755);
  const zul_test::started_program s = start_launcher(cwd, "run");
  EXPECT_EQ(zul_test::exit_status(wait_status(s.pid)), 1);
  EXPECT_EQ(slurp(s.err_path), "Dossier toflash non trouvable: No such file or directory\n");
  EXPECT_EQ(slurp(s.out_path), "");
}

TEST(Launcher, SecondInstanceOnTheSameFolderIsRefused) {
  sandbox box;
  const std::string cwd = box.root + "/work";
  sandbox::make_dir(cwd + "/toflash", 0755);
  const zul_test::started_program first = start_launcher(cwd, "first");
  std::optional<int> ended;
  if (!zul_test::await_flock(first.pid, ended)) {
    if (!ended) {
      kill(first.pid, SIGTERM);
      wait_status(first.pid);
    }
    FAIL() << "the first instance never took the lock: " << slurp(first.err_path).value_or("");
  }

  const zul_test::started_program second = start_launcher(cwd, "second");
  EXPECT_EQ(zul_test::exit_status(wait_status(second.pid)), 1);
  EXPECT_EQ(slurp(second.err_path), "zul-launcher: another zul-launcher is using ./toflash/\n");

  int status;
  EXPECT_EQ(waitpid(first.pid, &status, WNOHANG), 0) << "the first instance ended";
  ASSERT_EQ(kill(first.pid, SIGTERM), 0);
  wait_status(first.pid);
  EXPECT_EQ(slurp(first.out_path), "");
  EXPECT_EQ(slurp(first.err_path), "");
}

}  // namespace
