// Tests of the zul-launcher executable itself: how it starts, and that it runs alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/sandbox.h"

namespace {

using zul_test::sandbox;
using zul_test::slurp;

struct started {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
};

// Starts zul-launcher in the folder cwd, its output going to files beside it.
started start_launcher(const std::string& cwd, const std::string& tag) {
  started s;
  s.out_path = cwd + "/" + tag + ".out";
  s.err_path = cwd + "/" + tag + ".err";
  std::fflush(stdout);
  std::fflush(stderr);
  s.pid = fork();
  if (s.pid < 0) zul_test::fail_system("fork");
  if (s.pid == 0) {
    const int out = open(s.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(err, STDERR_FILENO) < 0) {
      _exit(127);
    }
    execl(ZUL_LAUNCHER, "zul-launcher", static_cast<char*>(nullptr));
    _exit(127);
  }
  return s;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// True once the process holds a flock, as the kernel's lock table shows it.
bool holds_flock(pid_t pid) {
  const std::string locks = slurp("/proc/locks").value_or("");
  std::string mark = " ";
  mark += std::to_string(pid);
  mark += ' ';
  size_t start = 0;
  for (size_t end; (end = locks.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = locks.substr(start, end - start);
    if (line.find("FLOCK") != std::string::npos && line.find(mark) != std::string::npos)
      return true;
  }
  return false;
}

TEST(Launcher, MissingDropFolderAtStartEndsWithTheMessage) {
  sandbox box;
  const std::string cwd = box.root + "/empty";
  sandbox::make_dir(cwd, 0755);
  const started s = start_launcher(cwd, "run");
  EXPECT_EQ(zul_test::exit_status(wait_for(s.pid)), 1);
  EXPECT_EQ(slurp(s.err_path), "Dossier toflash non trouvable: No such file or directory\n");
  EXPECT_EQ(slurp(s.out_path), "");
}

TEST(Launcher, SecondInstanceOnTheSameFolderIsRefused) {
  sandbox box;
  const std::string cwd = box.root + "/work";
  sandbox::make_dir(cwd + "/toflash", 0755);
  const started first = start_launcher(cwd, "first");
  // Wait for the lock, not for a time: each round either finds it or finds the process gone.
  bool locked = false;
  for (int round = 0; round < 3000 && !locked; ++round) {
    int status;
    if (waitpid(first.pid, &status, WNOHANG) != 0) break;
    locked = holds_flock(first.pid);
    if (!locked) usleep(10000);
  }
  if (!locked) {
    kill(first.pid, SIGTERM);
    wait_for(first.pid);
    FAIL() << "the first instance never took the lock: " << slurp(first.err_path).value_or("");
  }

  const started second = start_launcher(cwd, "second");
  EXPECT_EQ(zul_test::exit_status(wait_for(second.pid)), 1);
  EXPECT_EQ(slurp(second.err_path), "zul-launcher: another zul-launcher is using ./toflash/\n");

  int status;
  EXPECT_EQ(waitpid(first.pid, &status, WNOHANG), 0) << "the first instance ended";
  ASSERT_EQ(kill(first.pid, SIGTERM), 0);
  wait_for(first.pid);
  EXPECT_EQ(slurp(first.out_path), "");
  EXPECT_EQ(slurp(first.err_path), "");
}

}  // namespace
