// Fault tests of the service: its folder, files and programs going away under it, a
// termination during a push, and a long run of scans holding nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/poll.h>  // not <poll.h>: src/poll.h is on the include path
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deploy/execute.h"
#include "lock.h"
#include "poll.h"
#include "service.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using zul_test::output;
using zul_test::sandbox;
using zul_test::slurp;
using strings = std::vector<std::string>;

using zul_test::description;
using zul_test::description_on;
using zul_test::start_message;

const char* const FAR_FUTURE = "date: 2999-01-01T00:00\n";

strings lines_of(const std::string& text) {
  strings lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end + 1 - start));
  return lines;
}

bool present(const sandbox& box, const std::string& name) {
  return fs::exists(fs::symlink_status(box.where.drop_dir + name));
}

// One scan in this process, waiting for its background launches; its output.
output scan(const sandbox& box, poll_memory& memory) {
  int rc = -1;
  output seen = zul_test::capture([&] {
    rc = check_files(box.where, memory).folder_error;
    zul_test::wait_children();
  });
  EXPECT_EQ(rc, 0);
  return seen;
}

// Puts a shell prelude before the stand-in ssh; the prelude may end the call itself.
void wrap_ssh(const sandbox& box, const std::string& prelude) {
  fs::rename(box.bin + "/ssh", box.bin + "/ssh.real");
  zul_test::write_file(box.bin + "/ssh",
                       "#!/bin/sh\n" + prelude + "exec \"${0%/*}/ssh.real\" \"$@\"\n");
  fs::permissions(box.bin + "/ssh", fs::perms(0755));
}

// A PATH holding the stand-ins and every program of the sandbox's original PATH but one,
// so that the one is missing whatever the host has installed.
std::string path_without(const sandbox& box, const std::string& program) {
  const std::string tools = box.root + "/tools";
  sandbox::make_dir(tools, 0755);
  std::string rest = box.old_path + ":";
  for (size_t colon; (colon = rest.find(':')) != std::string::npos; rest.erase(0, colon + 1)) {
    const std::string dir = rest.substr(0, colon);
    if (dir.empty()) continue;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      const std::string link = tools + "/" + name;
      if (name == program || entry.is_directory(ec) || fs::exists(fs::symlink_status(link)))
        continue;
      fs::create_symlink(entry.path(), link);
    }
  }
  return box.bin + ":" + tools;
}

// Waits for the child and collects it, giving up after about the seconds given.
std::optional<int> wait_bounded(pid_t pid, int seconds) {
  for (int round = 0; round < seconds * 50; ++round) {
    if (std::optional<int> status = zul_test::collect_if_ended(pid)) return status;
    usleep(20000);
  }
  return std::nullopt;
}

// Waits until the file exists, giving up after about the seconds given.
bool wait_for_file(const std::string& path, int seconds) {
  for (int round = 0; round < seconds * 50; ++round) {
    if (fs::exists(path)) return true;
    usleep(20000);
  }
  return false;
}

// Waits until every holder of the pipe's write end has ended; false after about the
// seconds given.
bool wait_for_eof(int fd, int seconds) {
  char chunk[64];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, seconds * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A scan as a fresh service process would make it, in a child whose output goes to files
// in the log folder; inherit, when valid, is handed on to every program the scan starts.
pid_t fork_scan(const sandbox& box, const std::string& tag, int inherit) {
  const std::string base = box.log + "/" + tag;
  return zul_test::fork_to_files(base + ".out", base + ".err", [&] {
    if (inherit >= 0 && fcntl(inherit, F_SETFD, 0) != 0) return 127;
    poll_memory memory;
    const scan_result r = check_files(box.where, memory);
    zul_test::wait_children();
    std::fflush(stdout);
    std::fflush(stderr);
    if (r.stop_signal != 0) {
      // As the service's main does: end by the signal that stopped the pushes.
      signal(r.stop_signal, SIG_DFL);
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, r.stop_signal);
      sigprocmask(SIG_UNBLOCK, &set, nullptr);
      raise(r.stop_signal);
    }
    return r.folder_error;
  });
}

TEST(Fault, DropFolderReplacedByAFileFailsTheNextScan) {
  sandbox box;
  poll_memory memory;
  box.drop("later", description(1, FAR_FUTURE));
  EXPECT_EQ(scan(box, memory).err, "");

  fs::remove_all(box.where.drop_dir);
  zul_test::write_file(box.root + "/toflash", description(2));
  int rc = -1;
  const output seen = zul_test::capture([&] { rc = check_files(box.where, memory).folder_error; });
  EXPECT_EQ(rc, ENOTDIR);
  EXPECT_EQ(seen.out, "");
  EXPECT_EQ(seen.err, "");
  EXPECT_EQ(box.calls().size(), 0u);
}

// The service's loop, with a short interval: its drop folder holds no description, so it
// never deploys. Its second scan comes one interval after the first.
TEST(Fault, DropFolderReplacedByAFileEndsTheRunningService) {
  sandbox box;
  const std::string out_path = box.log + "/loop.out", err_path = box.log + "/loop.err";
  const pid_t pid = zul_test::fork_to_files(out_path, err_path, [&] {
    service s;
    s.where = box.where;
    s.where.poll_interval = 1;
    service_end end = start_service(s);
    if (goes_on(end)) end = run_service(s);
    std::fflush(stdout);
    return report_end(box.where, end);
  });
  const zul_test::started_program s{pid, out_path, err_path};
  const std::string folder = box.where.drop_dir.substr(0, box.where.drop_dir.size() - 1);
  std::optional<int> status;
  const bool locked = zul_test::await_flock(s.pid, status);
  if (locked) {
    fs::remove(folder);
    zul_test::write_file(folder, "");
    status = wait_bounded(s.pid, 10);
  }
  if (!status) {
    kill(s.pid, SIGTERM);
    zul_test::wait_status(s.pid);
    FAIL() << "the service did not end, or never took its lock";
  }
  ASSERT_TRUE(locked) << slurp(s.err_path).value_or("");
  EXPECT_EQ(zul_test::exit_status(*status), 1);
  // The folder's watch may wake the service between the removal and the file's creation.
  const std::string err = slurp(s.err_path).value_or("");
  EXPECT_TRUE(err == "Dossier toflash non trouvable: Not a directory\n" ||
              err == "Dossier toflash non trouvable: No such file or directory\n")
      << err;
  EXPECT_EQ(slurp(s.out_path), "");
}

// Every due file is read and planned before the first push: the first push removes them
// all, and each still launches once, as a file removed during its own pushes did.
TEST(Fault, FilesRemovedDuringThePoolLaunchOnce) {
  sandbox box;
  poll_memory memory;
  constexpr int files = 5;
  // Each on a node of its own: files due at once on one node refuse each other.
  for (int id = 1; id <= files; ++id) {
    const std::string node = "10.0.1." + std::to_string(id);
    box.add_node(node);
    box.drop("f" + std::to_string(id), description_on(id, node));
  }
  wrap_ssh(box, "if mkdir \"$ZUL_TEST_LOG/first-push\" 2>/dev/null; then\n  rm -f '" +
                    box.where.drop_dir + "'f*\nfi\n");

  const output first = scan(box, memory);
  std::vector<int> launched;
  for (const auto& c : box.calls_of("ansible-playbook")) {
    const std::string group = zul_test::playbook_vars(c)["servernames"];
    ASSERT_EQ(group.rfind("exp_", 0), 0u) << group;
    launched.push_back(std::stoi(group.substr(4)));
  }
  // Background launches record themselves in any order.
  std::sort(launched.begin(), launched.end());
  EXPECT_EQ(launched, (std::vector<int>{1, 2, 3, 4, 5})) << first.err;
  strings started = lines_of(first.out);
  std::sort(started.begin(), started.end());
  strings allowed;
  strings messages;
  for (int id = 1; id <= files; ++id) {
    messages.push_back(start_message(id));
    allowed.push_back(zul_test::launch_line(box.where.drop_dir + "f" + std::to_string(id), id));
  }
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(started, messages);
  strings got = lines_of(zul_test::untimed(first.err));
  std::sort(got.begin(), got.end());
  std::sort(allowed.begin(), allowed.end());
  EXPECT_EQ(got, allowed);
  EXPECT_TRUE(fs::is_empty(box.where.drop_dir));

  const output second = scan(box, memory);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(memory.files.size(), 0u);
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 5u);
}

TEST(Fault, MissingProgramIsReportedAndTheDeploymentGoesOn) {
  // The runner says why; the deployment's lines carry the file and the experiment.
  const std::string label = "zul-launcher: ./toflash/arm (exp 42): ";
  const std::string missing = ": No such file or directory";
  struct row {
    const char* missing;
    strings programs;
    std::string err;
    bool pushed;
  };
  const auto not_started = [&](const std::string& address) {
    return label + "push to " + address + ": cannot run runuser" + missing +
           "; the node stays in the inventory\n";
  };
  const row rows[] = {
      {"docker",
       {"runuser", "ssh", "runuser", "ssh", "runuser", "ansible-playbook"},
       label + "cannot run docker" + missing + "\n",
       true},
      // Two pushes and the launch.
      {"runuser",
       {"docker"},
       not_started("10.0.0.1") + not_started("10.0.0.2") + label + "cannot run runuser" + missing +
           "\n",
       false},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.missing);
    sandbox box;
    poll_memory memory;
    box.add_experiment_dir("exp42", false);
    box.add_node("10.0.0.1");
    box.add_node("10.0.0.2");
    box.drop("arm",
             "exp_id: 42\nname: Greenhouse\ndate: 2019-05-20T14:30\ntime: 00:10\nfile: sampler\n"
             "arch: arm\n"
             "dir: exp42\nnodes: [t@10.0.0.1, l@10.0.0.2]\n");
    fs::remove(box.bin + "/" + c.missing);
    setenv("PATH", path_without(box, c.missing).c_str(), 1);

    box.where.push_parallel = 1;  // the calls in table order
    const output seen = scan(box, memory);
    const std::string drop = box.where.drop_dir;
    std::string expected = c.err;
    for (size_t at; (at = expected.find("./toflash/")) != std::string::npos;)
      expected.replace(at, 10, drop);
    if (c.pushed) expected += zul_test::launch_line(drop + "arm", 42, 2);
    EXPECT_EQ(zul_test::untimed(seen.err), expected);
    EXPECT_EQ(seen.out, start_message(42));
    EXPECT_EQ(box.programs(), c.programs);
    EXPECT_EQ(slurp(box.nodes + "/10.0.0.2/exp_42/sensors.txt").has_value(), c.pushed);
    EXPECT_EQ(slurp(box.where.inventory_dir + "exp_42.hosts"),
              "[exp_42]\n10.0.0.1 ansible_user=pi\n10.0.0.2 ansible_user=pi\n");
    EXPECT_FALSE(present(box, "arm"));
  }
}

// SIGTERM during a push lets the push end, starts nothing more, and ends the service by the
// signal; the file it was deploying stays for the next start.
TEST(Fault, TerminationDuringAPushLosesNothing) {
  sandbox box;
  box.add_node("10.0.0.1");
  box.drop("a", description(7));
  // Until released, a push stalls like an unanswering node, then fails without a trace.
  wrap_ssh(box,
           "if [ ! -e \"$ZUL_TEST_LOG/release\" ]; then\n"
           "  : > \"$ZUL_TEST_LOG/blocked\"\n"
           "  i=0\n"
           "  while [ ! -e \"$ZUL_TEST_LOG/release\" ] && [ $i -lt 300 ]; do\n"
           "    sleep 0.1; i=$((i + 1))\n"
           "  done\n"
           "  exit 255\n"
           "fi\n");

  // Every program the first scan starts holds the pipe's write end: its end says they all ended.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  unique_fd holders(fds[0]);
  unique_fd inherited(fds[1]);
  const pid_t first = fork_scan(box, "first", inherited.fd);
  inherited.reset();
  const bool blocked = wait_for_file(box.log + "/blocked", 30);
  ASSERT_EQ(kill(first, SIGTERM), 0);
  // The push is not cut short by the stop: the service waits for it.
  usleep(300000);
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0);
  zul_test::write_file(box.log + "/release", "");
  const int status = zul_test::wait_status(first);
  EXPECT_TRUE(wait_for_eof(holders.fd, 30)) << "a stand-in still runs";
  ASSERT_TRUE(blocked) << slurp(box.log + "/first.err").value_or("");

  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(slurp(box.log + "/first.out"), start_message(7));
  const std::string a = box.where.drop_dir + "a (exp 7): ";
  EXPECT_EQ(slurp(box.log + "/first.err"),
            "zul-launcher: " + a +
                "push to 10.0.0.1: exit status 255; the node stays in the "
                "inventory\nzul-launcher: " +
                a +
                "SIGTERM during the pushes; not launched, and the "
                "file stays for the next start\n");
  EXPECT_TRUE(present(box, "a"));
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 0u);
  EXPECT_FALSE(fs::exists(box.where.inventory_dir + "exp_7.hosts"));

  const pid_t second = fork_scan(box, "second", -1);
  EXPECT_EQ(zul_test::exit_status(zul_test::wait_status(second)), 0);
  EXPECT_EQ(slurp(box.log + "/second.out"), start_message(7));
  EXPECT_EQ(zul_test::untimed(slurp(box.log + "/second.err").value_or("")),
            zul_test::launch_line(box.where.drop_dir + "a", 7));
  EXPECT_FALSE(present(box, "a"));
  EXPECT_EQ(slurp(box.nodes + "/10.0.0.1/exp_7/sensors.txt"), "t\n");
  const auto launches = box.calls_of("ansible-playbook");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(zul_test::playbook_vars(launches[0])["servernames"], "exp_7");
}

// SIGTERM while the pool runs: a file whose pushes had all ended is launched already; the
// running push ends as it would, its file is not launched and stays, and the service ends by
// the signal.
TEST(Fault, TerminationDuringThePoolLaunchesOnlyThoseWhosePushesEnded) {
  sandbox box;
  box.add_node("10.0.0.1");
  box.add_node("10.0.0.2");
  box.drop("fast", description(1));
  box.drop("slow",
           "exp_id: 2\nname: Greenhouse\ndate: 2019-05-20T14:30\ntime: 00:10\n"
           "arch: x86\ndir: exp42\nnodes: [t@10.0.0.2]\n");
  wrap_ssh(box,
           "case \"$*\" in *10.0.0.2*)\n"
           "  : > \"$ZUL_TEST_LOG/blocked\"\n"
           "  i=0\n"
           "  while [ ! -e \"$ZUL_TEST_LOG/release\" ] && [ $i -lt 300 ]; do\n"
           "    sleep 0.1; i=$((i + 1))\n"
           "  done;;\n"
           "esac\n");
  const pid_t first = fork_scan(box, "first", -1);
  const bool blocked = wait_for_file(box.log + "/blocked", 30);
  for (int round = 0; round < 500 && box.calls_of("ansible-playbook").empty(); ++round)
    usleep(20000);
  ASSERT_EQ(kill(first, SIGTERM), 0);
  usleep(300000);
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the stop did not wait for the push";
  zul_test::write_file(box.log + "/release", "");
  const int status = zul_test::wait_status(first);
  ASSERT_TRUE(blocked);

  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  const std::string err = zul_test::untimed(slurp(box.log + "/first.err").value_or(""));
  EXPECT_EQ(err, zul_test::launch_line(box.where.drop_dir + "fast", 1) +
                     "zul-launcher: " + box.where.drop_dir +
                     "slow (exp 2): SIGTERM during the pushes; not launched, and the file "
                     "stays for the next start\n");
  EXPECT_FALSE(present(box, "fast"));
  EXPECT_TRUE(present(box, "slow"));
  const auto launches = box.calls_of("ansible-playbook");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(zul_test::playbook_vars(launches[0])["servernames"], "exp_1");
  EXPECT_FALSE(fs::exists(box.where.inventory_dir + "exp_2.hosts"));
  EXPECT_EQ(slurp(box.nodes + "/10.0.0.2/exp_2/sensors.txt"), "t\n");
}

// The step at which kill_self_at ends the process, as a power cut or an OOM kill would.
launch_step kill_at = launch_step::inventory;

void kill_self_at(launch_step s) {
  if (s == kill_at) raise(SIGKILL);
}

// A service that starts, with its state folder, and scans once, in a child whose output goes
// to files in the log folder; hook, when given, is called at each launch step.
pid_t fork_service_scan(const sandbox& box, const std::string& tag,
                        void (*hook)(launch_step) = nullptr) {
  const std::string base = box.log + "/" + tag;
  return zul_test::fork_to_files(base + ".out", base + ".err", [&] {
    service s;
    s.where = box.where;
    service_end end = start_service(s);
    launch_step_hook = hook;
    if (goes_on(end)) end = service_step(s);
    zul_test::wait_children();
    return report_end(s.where, end);
  });
}

// A service killed at any step from the inventory's write to the spawn, then started again,
// launches exactly once: the run's record, written before the file's removal, says what the
// restart must complete.
TEST(Fault, KilledAtEachLaunchStepLaunchesExactlyOnce) {
  for (const launch_step at :
       {launch_step::inventory, launch_step::removal, launch_step::spawn, launch_step::spawned}) {
    sandbox box;
    box.add_node("10.0.0.1");
    box.drop("a", description(7));
    kill_at = at;
    const int status = zul_test::wait_status(fork_service_scan(box, "first", kill_self_at));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const pid_t second = fork_service_scan(box, "second");
    EXPECT_EQ(zul_test::exit_status(zul_test::wait_status(second)), 0);
    // A playbook the killed service started may still be recording its call.
    for (int round = 0; round < 250 && box.calls_of("ansible-playbook").empty(); ++round)
      usleep(20000);
    usleep(200000);
    EXPECT_EQ(box.calls_of("ansible-playbook").size(), 1u) << static_cast<int>(at);
    EXPECT_FALSE(present(box, "a")) << static_cast<int>(at);
    EXPECT_EQ(slurp(box.log + "/second.err").value_or("").find("lost"), std::string::npos)
        << slurp(box.log + "/second.err").value_or("");
  }
}

// A pipe whose buffer is full, so that the next write to it blocks: a stalled journal, a
// paused pager. Gives the write end; the read end goes to *reader.
int full_pipe(unique_fd* reader) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  *reader = unique_fd(fds[0]);
  const int flags = fcntl(fds[1], F_GETFL);
  fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(4096, 'x');
  while (write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  while (write(fds[1], chunk.data(), 1) > 0) {
  }
  fcntl(fds[1], F_SETFL, flags);
  return fds[1];
}

// SIGTERM while the launch line's write blocks: the playbook runs once, the file is gone, and
// the service ends by the signal at once.
TEST(Fault, TerminationWhileTheLaunchLineBlocksLaunchesOnce) {
  sandbox box;
  box.add_node("10.0.0.1");
  box.drop("a", description(7));
  unique_fd reader;
  unique_fd writer(full_pipe(&reader));
  ASSERT_TRUE(writer.valid());
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int out = open((box.log + "/first.out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(writer.fd, STDERR_FILENO) < 0) _exit(127);
    poll_memory memory;
    check_files(box.where, memory);
    _exit(0);
  }
  writer.reset();
  for (int round = 0; round < 500 && box.calls_of("ansible-playbook").empty(); ++round)
    usleep(20000);
  usleep(200000);
  ASSERT_EQ(box.calls_of("ansible-playbook").size(), 1u);
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the launch line did not block";
  EXPECT_FALSE(present(box, "a"));
  ASSERT_EQ(kill(child, SIGTERM), 0);
  const std::optional<int> status = wait_bounded(child, 1);
  if (!status) {
    kill(child, SIGKILL);
    zul_test::wait_status(child);
  }
  ASSERT_TRUE(status) << "not ended within 1 s";
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
  reader.reset();

  const pid_t second = fork_scan(box, "second", -1);
  EXPECT_EQ(zul_test::exit_status(zul_test::wait_status(second)), 0);
  EXPECT_EQ(slurp(box.log + "/second.out"), "");
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 1u);
}

// Descriptor -> what it refers to.
std::map<int, std::string> open_descriptors() {
  std::map<int, std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    fds[std::stoi(entry.path().filename().string())] = ec ? "?" : target.string();
  }
  return fds;
}

TEST(Fault, ThousandScansOfWaitingFilesHoldNoDescriptor) {
  sandbox box;
  poll_memory memory;
  constexpr int waiting = 20;
  // Each on a node of its own, as a queue without a conflict is.
  for (int id = 1; id <= waiting; ++id) {
    box.drop("w" + std::to_string(id),
             description_on(id, "10.0.1." + std::to_string(id), FAR_FUTURE));
  }
  // A refusal takes the path that remembers reports.
  const std::string refused = box.drop("refused", description(99, "dir: /etc\n"));

  const std::map<int, std::string> before = open_descriptors();
  int failures = 0;
  const output seen = zul_test::capture([&] {
    for (int round = 0; round < 1000; ++round)
      failures += check_files(box.where, memory).folder_error != 0;
  });
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(seen.out, "");
  EXPECT_EQ(seen.err, "zul-launcher: " + refused +
                          " (exp 99): refused: dir \"/etc\" is absolute; nothing runs, and the "
                          "file stays in the folder until it is changed\n");
  EXPECT_EQ(box.calls().size(), 0u);
}

// A file far larger than any description (a mistake) must not exhaust the service's memory.
TEST(Fault, HugeFileIsSkippedAndReportedOnce) {
  sandbox box;
  poll_memory memory;
  box.add_node("10.0.0.1");
  const std::string path = box.drop("huge", description(1));
  fs::resize_file(path, 64 << 20);  // sparse: costs the disk nothing
  zul_test::set_age(path, 60);
  const output first = scan(box, memory);
  EXPECT_EQ(first.err,
            "zul-launcher: Error while opening the file " + path + ": File too large; skipped\n");
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(scan(box, memory).err, "");
  EXPECT_TRUE(present(box, "huge"));
  EXPECT_TRUE(box.calls().empty());
}

// A corrected file renamed over the launched one while it deploys is a new experiment.
TEST(Fault, FileReplacedDuringItsDeploymentStaysForTheNextScan) {
  sandbox box;
  poll_memory memory;
  box.add_node("10.0.0.1");
  box.drop("a", description(1));
  const std::string fresh = box.root + "/fresh";
  zul_test::write_file(fresh, description(2));
  zul_test::set_age(fresh, 60);
  wrap_ssh(box, "mv -f '" + fresh + "' '" + box.where.drop_dir + "a' 2>/dev/null\n");

  EXPECT_EQ(scan(box, memory).out, start_message(1));
  ASSERT_TRUE(present(box, "a"));
  EXPECT_EQ(scan(box, memory).out, start_message(2));
  EXPECT_FALSE(present(box, "a"));
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 2u);
}

// The lock follows a folder put in the place of the locked one, so that a second instance
// started on the new folder cannot deploy beside this one.
TEST(Fault, LockFollowsAReplacedDropFolder) {
  sandbox box;
  const std::string folder = box.where.drop_dir;
  auto replace_folder = [&](const std::string& old) {
    fs::rename(folder, old);
    sandbox::make_dir(folder, 0755);
  };

  // Nobody holds the new folder: this instance takes it.
  service s;
  s.where = box.where;
  folder_lock first = lock_drop_dir(box.where);
  ASSERT_EQ(first.error, 0);
  s.lock = std::move(first.file);
  replace_folder(box.root + "/old1");
  EXPECT_EQ(zul_test::capture([&] { EXPECT_TRUE(goes_on(service_step(s))); }).err, "");
  EXPECT_EQ(lock_drop_dir(box.where).error, EWOULDBLOCK);
  // The first folder's lock went with it: an instance on the old folder may start.
  site old = box.where;
  old.drop_dir = box.root + "/old1/";
  EXPECT_EQ(lock_drop_dir(old).error, 0);

  // Another instance holds the new folder: this one ends.
  replace_folder(box.root + "/old2");
  folder_lock second = lock_drop_dir(box.where);
  ASSERT_EQ(second.error, 0);
  const std::string err_path = box.log + "/lock.err";
  const pid_t pid = zul_test::fork_to_files(box.log + "/lock.out", err_path,
                                            [&] { return report_end(box.where, service_step(s)); });
  const std::optional<int> status = wait_bounded(pid, 30);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_EQ(slurp(err_path), "zul-launcher: another zul-launcher is using " + folder + "\n");
}

}  // namespace

namespace {

// Standard output on a pipe whose reader is gone: the service says so once and deploys,
// and its programs write to /dev/null instead of dying on their first line.
TEST(Fault, BrokenStandardOutputEndsNothing) {
  sandbox box;
  box.add_node("10.0.0.1");
  box.add_node("10.0.0.2");
  const std::string a = box.drop("a", description(1));
  const std::string b = box.drop("b", description_on(2, "10.0.0.2"));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  const std::string err_path = box.log + "/broken.err";
  std::fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGPIPE, SIG_IGN);  // as the service's main does
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err < 0 || dup2(fds[1], STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(127);
    poll_memory memory;
    const int rc = check_files(box.where, memory).folder_error;
    zul_test::wait_children();
    _exit(rc);
  }
  close(fds[1]);
  EXPECT_EQ(zul_test::exit_status(zul_test::wait_status(child)), 0);
  const std::string err = slurp(err_path).value_or("");
  const std::string note = "standard output is a broken pipe";
  ASSERT_NE(err.find(note), std::string::npos) << err;
  EXPECT_EQ(err.find(note), err.rfind(note)) << "said once: " << err;
  EXPECT_FALSE(present(box, "a"));
  EXPECT_FALSE(present(box, "b"));
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 2u);
}

}  // namespace
