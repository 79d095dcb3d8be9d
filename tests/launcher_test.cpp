// Tests of the zul-launcher executable itself: how it starts, and that it runs alone.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "lock.h"
#include "runs/identity.h"
#include "runs/record.h"
#include "support/sandbox.h"

namespace {

using zul_test::sandbox;
using zul_test::slurp;

using zul_test::wait_status;

zul_test::started_program start_launcher(const std::string& cwd, const std::string& tag,
                                         const std::string& run = "") {
  return zul_test::start_in(ZUL_LAUNCHER, cwd, tag, run);
}

// Waits until the launcher holds a lock; on failure ends it and says what it printed.
testing::AssertionResult holds_its_lock(const zul_test::started_program& s) {
  std::optional<int> ended;
  if (zul_test::await_flock(s.pid, ended)) return testing::AssertionSuccess();
  if (!ended) {
    kill(s.pid, SIGTERM);
    wait_status(s.pid);
  }
  return testing::AssertionFailure()
         << "the launcher never took its lock: " << slurp(s.err_path).value_or("");
}

// A scheduler: not root, a member of the spool's group only.
constexpr gid_t SPOOL_GROUP = 4242;
constexpr uid_t SCHEDULER = 65534;
bool become_scheduler() {
  return setgroups(1, &SPOOL_GROUP) == 0 && setgid(SCHEDULER) == 0 && setuid(SCHEDULER) == 0;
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
  const std::string cwd = box.root + "/work", run = box.root + "/run";
  sandbox::make_dir(cwd + "/toflash", 0755);
  sandbox::make_dir(run, 0755);
  const zul_test::started_program first = start_launcher(cwd, "first", run);
  ASSERT_TRUE(holds_its_lock(first));

  // Its lock is a root-only file in a root-only folder, named by the drop folder.
  site seen;
  seen.lock_dir = run + "/zul/";
  unique_fd folder(open((cwd + "/toflash").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat file {
  }, dir{};
  ASSERT_EQ(stat(lock_path(seen, folder.fd).c_str(), &file), 0);
  ASSERT_EQ(stat(seen.lock_dir.c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_EQ(file.st_uid, 0u);

  const zul_test::started_program second = start_launcher(cwd, "second", run);
  EXPECT_EQ(zul_test::exit_status(wait_status(second.pid)), 1);
  EXPECT_EQ(slurp(second.err_path), "zul-launcher: another zul-launcher is using ./toflash/\n");

  int status;
  EXPECT_EQ(waitpid(first.pid, &status, WNOHANG), 0) << "the first instance ended";
  ASSERT_EQ(kill(first.pid, SIGTERM), 0);
  wait_status(first.pid);
  EXPECT_EQ(slurp(first.out_path), "");
  EXPECT_EQ(slurp(first.err_path), "");
}

// The state folder has one service too, whatever drop folder a second one is given; the
// first names itself in the service file.
TEST(Launcher, SecondInstanceOnTheSameStateFolderIsRefused) {
  sandbox box;
  const std::string var_lib = box.root + "/var-lib";
  sandbox::make_dir(var_lib, 0755);
  zul_test::started_program s[2];
  for (int i = 0; i < 2; ++i) {
    const std::string cwd = box.root + "/work" + std::to_string(i);
    const std::string run = box.root + "/run" + std::to_string(i);
    sandbox::make_dir(cwd + "/toflash", 0755);
    sandbox::make_dir(run, 0755);
    s[i] = zul_test::start_in(ZUL_LAUNCHER, cwd, "service", run, var_lib);
    // The state folder's lock comes after the drop folder's: its service file says it is held.
    if (i == 0) {
      ASSERT_TRUE(holds_its_lock(s[0]));
      for (int round = 0; round < 500 && !slurp(var_lib + "/zul/service"); ++round) usleep(10000);
    }
  }
  EXPECT_EQ(zul_test::exit_status(wait_status(s[1].pid)), 1);
  EXPECT_EQ(slurp(s[1].err_path),
            "zul-launcher: another zul-launcher is using the state folder /var/lib/zul/\n");

  const std::string state = var_lib + "/zul/";
  const std::string service = slurp(state + "service").value_or("");
  const std::string work = box.root + "/work0/toflash/";
  struct stat drop {
  }, lock{};
  ASSERT_EQ(stat(work.c_str(), &drop), 0);
  const std::optional<kv_fields> fields = parse_kv(service);
  ASSERT_TRUE(fields) << service;
  EXPECT_EQ(fields->get("pid"), std::to_string(s[0].pid));
  EXPECT_EQ(fields->get("drop_dir"), work);
  EXPECT_EQ(fields->get("drop_dev"), std::to_string(drop.st_dev));
  EXPECT_EQ(fields->get("drop_ino"), std::to_string(drop.st_ino));
  EXPECT_EQ(fields->get("boot_id"), boot_id());
  const std::optional<process_identity> first = identity_of(s[0].pid);
  ASSERT_TRUE(first);
  EXPECT_EQ(fields->get("start_time"), std::to_string(first->start_time));
  ASSERT_EQ(stat((state + "lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
  ASSERT_EQ(kill(s[0].pid, SIGTERM), 0);
  wait_status(s[0].pid);
  EXPECT_EQ(slurp(s[0].err_path), "");
}

// With the spool's modes (root, group of schedulers, 1770) any member can open the folder and
// flock it: that must not keep the service out, and the member cannot reach the service's lock.
TEST(Launcher, ASchedulerHoldingTheFolderCannotKeepTheServiceOut) {
  sandbox box;
  const std::string cwd = box.root + "/work", run = box.root + "/run";
  const std::string spool = cwd + "/toflash";
  sandbox::make_dir(spool, 0755);
  sandbox::make_dir(run, 0755);
  ASSERT_EQ(chown(spool.c_str(), 0, SPOOL_GROUP), 0);
  ASSERT_EQ(chmod(spool.c_str(), 01770), 0);

  int ready[2], done[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  const pid_t holder =
      zul_test::fork_to_files(box.log + "/holder.out", box.log + "/holder.err", [&] {
        if (!become_scheduler()) return 2;
        const int fd = open(spool.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) return 3;
        char c = 'h';
        if (write(ready[1], &c, 1) != 1) return 4;
        close(done[1]);
        return read(done[0], &c, 1) == 0 ? 0 : 5;
      });
  close(ready[1]);
  close(done[0]);
  char c = 0;
  const bool held = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  auto release = [&] {
    close(done[1]);
    return zul_test::exit_status(wait_status(holder));
  };
  if (!held) FAIL() << "the scheduler could not hold the folder: exit " << release();

  const zul_test::started_program s = start_launcher(cwd, "service", run);
  const bool locked = holds_its_lock(s);
  if (locked) {
    // What the member can try on the service's lock: open its folder or the file itself.
    site seen;
    seen.lock_dir = run + "/zul/";
    unique_fd folder(open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string file = lock_path(seen, folder.fd);
    const pid_t prober =
        zul_test::fork_to_files(box.log + "/probe.out", box.log + "/probe.err", [&] {
          if (!become_scheduler()) return 2;
          if (open(file.c_str(), O_RDONLY) >= 0) return 3;
          if (errno != EACCES) return 4;
          return open(seen.lock_dir.c_str(), O_RDONLY | O_DIRECTORY) >= 0 ? 5 : 0;
        });
    EXPECT_EQ(zul_test::exit_status(wait_status(prober)), 0) << file;
    int status;
    EXPECT_EQ(waitpid(s.pid, &status, WNOHANG), 0) << "the service ended";
    kill(s.pid, SIGTERM);
    wait_status(s.pid);
    EXPECT_EQ(slurp(s.err_path), "");
  }
  EXPECT_EQ(release(), 0);
  EXPECT_TRUE(locked);
}

}  // namespace
