// Tests of the service's one wait with real processes: a start at its minute, a playbook's
// end at once, a file read once it settles, the signals, and what the manager is told.
#include "service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cancel/ask.h"
#include "check_runs.h"
#include "clock.h"
#include "notify.h"
#include "options.h"
#include "poll.h"
#include "queue.h"
#include "runs/identity.h"
#include "runs/ledger.h"
#include "runs/record.h"
#include "support/capture.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using zul_test::description;
using zul_test::description_on;
using zul_test::sandbox;
using zul_test::slurp;
using zul_test::start_message;

// The date line of a description starting at the minute that begins at ms (epoch ms).
std::string date_line(int64_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M", &local);
  return std::string("date: ") + text + "\n";
}

// A datagram socket playing the service manager's notification socket.
struct manager_socket {
  std::string path;
  unique_fd fd;

  explicit manager_socket(const std::string& dir) : path(dir + "/notify") {
    fd = unique_fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (!fd.valid() || bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      zul_test::fail_system("notification socket");
  }

  // The next message, or nothing after timeout_ms.
  std::optional<std::string> next(int timeout_ms) const {
    pollfd p{fd.fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    std::string message(4096, '\0');
    const ssize_t n = recv(fd.fd, message.data(), message.size(), 0);
    if (n < 0) return std::nullopt;
    message.resize(static_cast<size_t>(n));
    return message;
  }

  // Every message until none came for quiet_ms.
  std::vector<std::string> drain(int quiet_ms) const {
    std::vector<std::string> got;
    while (std::optional<std::string> m = next(quiet_ms)) got.push_back(*m);
    return got;
  }
};

// The service in a child of its own, as zul-launcher runs it, with the site given.
struct running_service {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
  std::optional<int> status;

  running_service(const sandbox& box, const site& where, const std::string& notify = "",
                  const std::string& tag = "service") {
    out_path = box.log + "/" + tag + ".out";
    err_path = box.log + "/" + tag + ".err";
    pid = zul_test::fork_to_files(out_path, err_path, [&] {
      if (!notify.empty()) setenv("NOTIFY_SOCKET", notify.c_str(), 1);
      service s;
      s.where = where;
      service_end end = start_service(s);
      if (goes_on(end)) end = run_service(s);
      std::fflush(stdout);
      if (end.stop_signal != 0) {
        // As the service's main does.
        signal(end.stop_signal, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, end.stop_signal);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(end.stop_signal);
      }
      return report_end(where, end);
    });
  }
  running_service(const running_service&) = delete;
  running_service& operator=(const running_service&) = delete;
  ~running_service() {
    if (status) return;
    kill(pid, SIGKILL);
    zul_test::wait_status(pid);
  }

  // The wait status once it ended within seconds.
  std::optional<int> ended_within(int seconds) {
    for (int round = 0; round < seconds * 100 && !status; ++round) {
      status = zul_test::collect_if_ended(pid);
      if (!status) usleep(10000);
    }
    return status;
  }

  std::string out() const { return slurp(out_path).value_or(""); }
  std::string err() const { return slurp(err_path).value_or(""); }
};

// The host clock's ms at which the file first held text, looking every 5 ms for at most
// timeout_ms; -1 when it never did.
int64_t await_text(const std::string& path, const std::string& text, int timeout_ms) {
  const int64_t until = host_clock_ms() + timeout_ms;
  do {
    if (slurp(path).value_or("").find(text) != std::string::npos) return host_clock_ms();
    usleep(5000);
  } while (host_clock_ms() < until);
  return -1;
}

bool await_file(const std::string& path, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (fs::exists(path)) return true;
    usleep(5000);
  }
  return false;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool ended_by(const std::optional<int>& status, int sig) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == sig;
}

// A site whose scans come a minute apart unless something wakes the service.
site slow_site(const sandbox& box) {
  site where = box.where;
  where.poll_interval = 60;
  return where;
}

struct service_fixture : testing::Test {
  sandbox box;
  site where = slow_site(box);
};

using Wake = service_fixture;

// The schedule's clock stands 1.5 s before a minute; the file due at that minute starts at
// it, neither before nor a scan later.
TEST_F(Wake, StartComesAtItsMinuteNotAtTheNextScan) {
  box.add_node("10.0.0.1");
  const int64_t host = host_clock_ms();
  const int64_t minute = (host / 60000 + 3) * 60000;
  where.clock_offset_ms = minute - 1500 - host;
  box.drop("a", description(1, date_line(minute)));
  running_service service(box, where);
  // Just before the minute, nothing has started.
  usleep(
      static_cast<useconds_t>((minute - 150 - (host_clock_ms() + where.clock_offset_ms)) * 1000));
  EXPECT_EQ(service.out(), "") << "started early";
  const int64_t seen = await_text(service.out_path, start_message(1), 5000);
  ASSERT_GE(seen, 0) << service.err();
  // The next scan would have come a minute later; a loaded machine may add a second or two.
  EXPECT_LT(seen + where.clock_offset_ms - minute, 3000) << "late";
  // The launch line tells the same.
  ASSERT_GE(await_text(service.err_path, "launched", 5000), 0);
  const std::string err = service.err();
  const size_t at = err.find("; start message ");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_LT(std::strtod(err.c_str() + at + 16, nullptr), 3.0) << err;
}

// The launch line says how late a start came and why, as far as the service knows.
TEST_F(Wake, LaunchLineSaysWhyAStartCameLate) {
  box.add_node("10.0.0.1");
  box.add_node("10.0.0.2");
  const int64_t past = (host_clock_ms() / 60000 - 2) * 60000;
  box.drop("late", description(1, date_line(past)));
  box.drop("undated",
           "exp_id: 2\nname: Greenhouse\ntime: 00:10\narch: x86\ndir: exp42\n"
           "nodes: [t@10.0.0.2]\n");
  poll_memory memory;
  const zul_test::output seen = zul_test::capture([&] {
    check_files(box.where, memory);
    zul_test::wait_children();
  });
  // Two to three minutes late, in the two largest units.
  EXPECT_NE(seen.err.find(" (exp 1): launched \"Greenhouse\" with 1 node in the inventory, 0 "
                          "left out, 0 failed their push; start message 2 min "),
            std::string::npos)
      << seen.err;
  EXPECT_NE(seen.err.find(" of pushes; late: the file was first seen after its start time"),
            std::string::npos)
      << seen.err;
  const size_t undated = seen.err.find(" failed their push; no start time; launch 0.");
  ASSERT_NE(undated, std::string::npos) << seen.err;
  // Without a start time nothing is late.
  EXPECT_EQ(seen.err.substr(undated, seen.err.find('\n', undated) - undated).find("; late:"),
            std::string::npos)
      << seen.err;
}

// A file that was there before its start, while no service ran: the service, started after
// that time, says why the start came late.
TEST_F(Wake, LateStartOfAFileDroppedWhileTheServiceWasStoppedSaysSo) {
  box.add_node("10.0.0.1");
  const int64_t host = host_clock_ms();
  const int64_t minute = (host / 60000 + 2) * 60000;
  box.drop("waited", description(1, date_line(minute)));
  // The service starts 5 s after the start time, by the schedule's clock.
  where.clock_offset_ms = minute + 5000 - host;
  running_service service(box, where);
  ASSERT_GE(await_text(service.err_path, "launched", 5000), 0) << service.err();
  const std::string err = service.err();
  EXPECT_NE(err.find(" of pushes; late: the service was not running at its start time)"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("first seen"), std::string::npos) << err;
}

TEST_F(Wake, PlaybookEndIsReportedAtOnceWithItsRunningTime) {
  box.add_node("10.0.0.1");
  zul_test::wrap_program(box, "ansible-playbook", "sleep 1\n", "rc=2\n");
  box.drop("a", description(1));
  running_service service(box, where);
  const int64_t launched = await_text(service.err_path, "launched \"Greenhouse\"", 5000);
  const int64_t ended = await_text(service.err_path, "ended with exit status 2 after 1 s", 5000);
  ASSERT_GE(launched, 0) << service.err();
  ASSERT_GE(ended, 0) << service.err();
  EXPECT_LT(ended - launched, 2500);
}

// A playbook that never ends, and a daemon it left, are ended at the time limit: the
// experiment's length (none) and a grace of one second, then SIGKILL one second after SIGTERM.
TEST_F(Wake, PlaybookPastItsTimeLimitIsEndedAndReportedOnce) {
  box.add_node("10.0.0.1");
  where.run_grace = 1;
  where.playbook_kill_grace = 1;
  zul_test::wrap_program(
      box, "ansible-playbook",
      "(setsid sh -c 'echo $$ > \"$ZUL_TEST_LOG/left.pid\"; exec sleep 100000' &)\n"
      "echo $$ > \"$ZUL_TEST_LOG/playbook.pid\"\ntrap '' TERM\nsleep 100000\n",
      "");
  std::string text = description(1);
  text.replace(text.find("time: 00:10"), 11, "time: 00:00");
  box.drop("a", text);
  running_service service(box, where);
  ASSERT_GE(await_text(service.err_path, "launched \"Greenhouse\"", 5000), 0) << service.err();
  const std::string line = "the playbook of \"Greenhouse\" overran its 0 s by ";
  ASSERT_GE(await_text(service.err_path, line, 15000), 0) << service.err();
  usleep(300 * 1000);
  const std::string err = service.err();
  EXPECT_EQ(count_of(err, line), 1u) << err;
  EXPECT_NE(err.find(" s and was ended\n"), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "ended with"), 0u) << err;
  for (const char* name : {"/left.pid", "/playbook.pid"}) {
    const pid_t pid = static_cast<pid_t>(std::atoi(slurp(box.log + name).value_or("0").c_str()));
    EXPECT_TRUE(pid > 0 && !zul_test::runs_in_box(pid, box.log)) << name << " " << pid;
  }
}

TEST_F(Wake, RefusedFileIsReportedOnceItHasSettled) {
  running_service service(box, where);
  std::optional<int> gone;
  ASSERT_TRUE(zul_test::await_flock(service.pid, gone));
  const int64_t dropped = host_clock_ms();
  zul_test::write_file(box.where.drop_dir + "bad", description(7, "dir: /etc\n"));
  const int64_t seen = await_text(service.err_path, "refused", 6000);
  ASSERT_GE(seen, 0);
  EXPECT_GE(seen - dropped, 1900) << "read while it could still be being written";
  EXPECT_LT(seen - dropped, 3500);
  usleep(1500000);
  EXPECT_EQ(count_of(service.err(), "refused"), 1u) << service.err();
}

TEST_F(Wake, SigtermBetweenScansEndsTheServiceByTheSignal) {
  running_service service(box, where);
  std::optional<int> gone;
  ASSERT_TRUE(zul_test::await_flock(service.pid, gone));
  ASSERT_EQ(kill(service.pid, SIGTERM), 0);
  EXPECT_TRUE(ended_by(service.ended_within(2), SIGTERM));
  EXPECT_EQ(service.err(), "");
}

// A build is not waited for: the stop comes at once, by the signal.
TEST_F(Wake, SigtermDuringABuildEndsTheServiceAtOnce) {
  box.add_node("10.0.0.1");
  box.add_experiment_dir("exp42", false);
  zul_test::wrap_program(box, "docker", "echo $$ > \"$ZUL_TEST_LOG/build.pid\"; exec sleep 30\n",
                         "");
  box.drop("arm",
           "exp_id: 42\nname: Greenhouse\ntime: 00:10\nfile: sampler\narch: arm\n"
           "dir: exp42\nnodes: [t@10.0.0.1]\n");
  running_service service(box, where);
  const std::string pid_file = box.log + "/build.pid";
  ASSERT_TRUE(await_file(pid_file, 5000)) << service.err();
  usleep(50000);
  ASSERT_EQ(kill(service.pid, SIGTERM), 0);
  EXPECT_TRUE(ended_by(service.ended_within(2), SIGTERM));
  const pid_t build = static_cast<pid_t>(std::atoi(slurp(pid_file).value_or("0").c_str()));
  (void)zul_test::signal_in_box(build, box.log, SIGKILL);
}

// With the wake-ups off only the SIGHUP can bring the second file's scan forward.
TEST_F(Wake, SighupDuringPushesStopsNothingAndScansAfter) {
  box.add_node("10.0.0.1");
  where.wakeups = false;
  const std::string pushing = box.log + "/pushing";
  zul_test::wrap_program(box, "ssh", "touch \"$ZUL_TEST_LOG/pushing\"; sleep 1\n", "");
  const std::string bad = box.drop("bad", description(9, "dir: /etc\n"));
  box.drop("a", description(1));
  running_service service(box, where);
  ASSERT_TRUE(await_file(pushing, 5000)) << service.err();
  box.drop("b", description(2));
  ASSERT_EQ(kill(service.pid, SIGHUP), 0);
  EXPECT_GE(await_text(service.err_path, " (exp 1): launched \"Greenhouse\"", 5000), 0)
      << service.err();
  EXPECT_GE(await_text(service.out_path, start_message(2), 5000), 0) << service.out();
  EXPECT_FALSE(service.ended_within(0));
  EXPECT_EQ(count_of(service.err(), bad + " (exp 9): refused"), 1u) << service.err();
  EXPECT_EQ(count_of(service.out(), start_message(1)), 1u);
  ASSERT_EQ(kill(service.pid, SIGTERM), 0);
  EXPECT_TRUE(ended_by(service.ended_within(5), SIGTERM));
}

// A clock set forward (through the tests' seam) reaches a start an hour ahead at once.
TEST_F(Wake, ClockStepRecomputesTheNextStart) {
  box.add_node("10.0.0.1");
  where.clock_step_file = box.root + "/clock-step";
  zul_test::write_file(where.clock_step_file, "0\n");
  const int64_t hour_on = (host_clock_ms() / 60000 + 60) * 60000;
  box.drop("a", description(1, date_line(hour_on)));
  running_service service(box, where);
  std::optional<int> gone;
  ASSERT_TRUE(zul_test::await_flock(service.pid, gone));
  usleep(300000);
  EXPECT_EQ(service.out(), "");
  const int64_t stepped = host_clock_ms();
  zul_test::write_file(where.clock_step_file, "3660\n");
  const int64_t seen = await_text(service.out_path, start_message(1), 5000);
  ASSERT_GE(seen, 0) << service.err();
  EXPECT_LT(seen - stepped, 1000);
}

// A zone change that nothing shows (a bind mount over the zone file) neither starts a file
// early nor misses it: the scan after the old start time finds it not due, and the scan at
// most an interval after a change back finds it due.
TEST_F(Wake, ZoneChangeNothingSawNeitherStartsEarlyNorMisses) {
  if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  const std::string west = "/usr/share/zoneinfo/Etc/GMT+12",
                    east = "/usr/share/zoneinfo/Etc/GMT-12";
  if (!fs::exists(west) || !fs::exists(east) || !fs::exists("/etc/localtime"))
    GTEST_SKIP() << "tzdata is not installed";
  box.add_node("10.0.0.1");
  constexpr int EARLY = 10, MISSED = 11;
  const int status = zul_test::in_mount_namespace([&] {
    auto bind = [](const std::string& zone) {
      (void)umount("/etc/localtime");
      return mount(zone.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) == 0;
    };
    unsetenv("TZ");
    if (!bind(east)) return zul_test::CANNOT_MOUNT;
    tzset();
    const int64_t host = host_clock_ms();
    const int64_t minute = (host / 60000 + 2) * 60000;
    where.poll_interval = 3;
    where.clock_offset_ms = minute - 2000 - host;
    box.drop("a", description(1, date_line(minute)));  // in the east's local time
    running_service service(box, where);
    std::optional<int> gone;
    if (!zul_test::await_flock(service.pid, gone)) return 1;
    usleep(500000);
    // In the west the same wall-clock time comes a day later.
    if (!bind(west)) return zul_test::CANNOT_MOUNT;
    usleep(static_cast<useconds_t>((minute + 1500 - (host_clock_ms() + where.clock_offset_ms)) *
                                   1000));
    if (!service.out().empty()) return EARLY;
    if (!bind(east)) return zul_test::CANNOT_MOUNT;
    if (await_text(service.out_path, start_message(1), (where.poll_interval + 2) * 1000) < 0)
      return MISSED;
    return 0;
  });
  if (status == zul_test::CANNOT_MOUNT) GTEST_SKIP() << "cannot bind a zone file here";
  EXPECT_NE(status, EARLY) << "started at the old zone's time";
  EXPECT_NE(status, MISSED) << "not started within an interval of the zone's change back";
  EXPECT_EQ(status, 0);
}

}  // namespace

namespace {

// Files copied in over a few seconds cost a scan a second, and two more at most, whatever
// their number; then the service is quiet.
TEST_F(Wake, ThousandsOfFilesCopiedInCostAScanASecond) {
  manager_socket manager(box.root);
  running_service service(box, where, manager.path);
  ASSERT_EQ(manager.next(5000), "READY=1");
  ASSERT_TRUE(manager.next(5000));  // the first scan's status
  constexpr int files = 10000;
  const std::string content = description(1, "date: 2999-01-01T00:00\n");
  const int64_t began = host_clock_ms();
  for (int i = 0; i < files; ++i) {
    zul_test::write_file(box.where.drop_dir + "f" + std::to_string(i), content);
    if (i % 500 == 499) usleep(100000);
  }
  const int64_t seconds = (host_clock_ms() - began + 999) / 1000;
  std::vector<std::string> statuses;
  while (std::optional<std::string> m = manager.next(4000)) statuses.push_back(*m);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back().rfind("STATUS=10000 waiting; ", 0), 0u) << statuses.back();
  EXPECT_LE(static_cast<int64_t>(statuses.size()), seconds + 2)
      << "over " << seconds << " s of copying";
}

// What the manager hears: ready once the lock is held, a status line after each scan, a
// stop; nothing from a start that fails.
TEST_F(Wake, ManagerIsToldReadinessStatusAndStop) {
  manager_socket manager(box.root);
  box.drop("later",
           "exp_id: 5\nname: Green\rhouse\ndate: 2999-01-01T00:00\ntime: 00:10\narch: x86\n"
           "dir: exp42\nnodes: [t@10.0.0.1]\n");
  running_service service(box, where, manager.path);
  EXPECT_EQ(manager.next(5000), "READY=1");
  const std::optional<std::string> status = manager.next(5000);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->find('\n'), std::string::npos) << *status;
  EXPECT_EQ(
      status->rfind("STATUS=1 waiting; next exp 5 \"Green\\x0dhouse\" at 2999-01-01 00:00", 0), 0u)
      << *status;
  ASSERT_EQ(kill(service.pid, SIGHUP), 0);
  EXPECT_EQ(manager.next(5000).value_or("").rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u);
  EXPECT_EQ(manager.next(5000), "READY=1");
  ASSERT_EQ(kill(service.pid, SIGTERM), 0);
  EXPECT_TRUE(ended_by(service.ended_within(5), SIGTERM));
  const std::vector<std::string> rest = manager.drain(200);
  ASSERT_GE(rest.size(), 2u);
  // The last status says what outlives the service, not what ran before.
  EXPECT_EQ(rest[rest.size() - 2], "STATUS=stopped; 0 playbooks left running");
  EXPECT_EQ(rest.back(), "STOPPING=1");
}

TEST_F(Wake, ManagerHearsOfPushesWhileTheyRun) {
  manager_socket manager(box.root);
  box.add_node("10.0.0.1");
  box.drop("a", description(1));
  running_service service(box, where, manager.path);
  EXPECT_EQ(manager.next(5000), "READY=1");
  EXPECT_EQ(manager.next(5000), "STATUS=exp 1 \"Greenhouse\": 1 push, 1 running");
  EXPECT_EQ(manager.next(5000).value_or("").rfind("STATUS=0 waiting; ", 0), 0u);
}

TEST_F(Wake, FailedStartSendsNoReadiness) {
  manager_socket manager(box.root);
  fs::remove_all(box.where.drop_dir);
  running_service service(box, where, manager.path);
  const std::optional<int> status = service.ended_within(5);
  ASSERT_TRUE(status);
  EXPECT_EQ(zul_test::exit_status(*status), 1);
  EXPECT_EQ(manager.drain(100), std::vector<std::string>{});
}

// --- Runs that are kept: a record per deployment, a restart that loses nothing.

using Runs = service_fixture;

std::vector<std::string> run_names(const sandbox& box) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(box.where.state_dir + "runs", ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

kv_fields fields_of(const std::string& path) {
  const std::optional<kv_fields> f = parse_kv(slurp(path).value_or(""));
  return f.value_or(kv_fields{});
}

// The one run's folder, once its record says the state; empty after timeout_ms.
std::string await_state(const sandbox& box, const std::string& state, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    const std::vector<std::string> names = run_names(box);
    if (names.size() == 1) {
      std::string dir = box.where.state_dir + "runs/" + names[0] + "/";
      if (fields_of(dir + "record").get("state") == state) return dir;
    }
    usleep(10000);
  }
  return {};
}

// A playbook that waits for the test's word, then ends with status 3.
void hold_playbook(const sandbox& box) {
  zul_test::wrap_program(box, "ansible-playbook",
                         "i=0; while [ ! -e \"$ZUL_TEST_LOG/release\" ] && [ $i -lt 600 ]; do "
                         "sleep 0.05; i=$((i+1)); done\n",
                         "rc=3\n");
}

void release_playbook(const sandbox& box) {
  zul_test::write_file(box.log + "/release", "");
}

TEST_F(Runs, RecordFollowsTheRunToItsEnd) {
  box.add_node("10.0.0.1");
  box.add_experiment_dir("exp42", false);
  zul_test::wrap_program(box, "ansible-playbook", "sleep 1\n", "rc=2\n");
  const std::string text =
      "exp_id: 1\nname: Greenhouse\ndate: 2019-05-20T14:30\ntime: 00:10\nfile: sampler\narch: arm\n"
      "dir: exp42\n"
      "nodes: [t@10.0.0.1, t@bad..address]\n";
  box.drop("a", text);
  running_service service(box, where);
  ASSERT_GE(await_text(service.err_path, "ended with exit status 2 after ", 8000), 0)
      << service.err();
  const std::string dir = await_state(box, "ended", 2000);
  ASSERT_FALSE(dir.empty()) << service.err();
  const std::string name = run_names(box)[0];
  EXPECT_EQ(name.size(), std::string("20270115T080000Z-exp_1").size()) << name;
  EXPECT_EQ(name.substr(8, 1) + name.substr(15), "TZ-exp_1") << name;
  const kv_fields f = fields_of(dir + "record");
  EXPECT_EQ(f.get("run"), name);
  EXPECT_EQ(f.get("exp_id"), "1");
  EXPECT_EQ(f.get("name"), "Greenhouse");
  EXPECT_EQ(f.get("file"), "a");
  EXPECT_EQ(f.get("drop_dir"), fs::canonical(box.where.drop_dir).string() + "/");
  EXPECT_EQ(f.get("start"), "2019-05-20T" + f.get("start").value_or("").substr(11));
  EXPECT_EQ(f.get("build"), "ok");
  EXPECT_EQ(f.all("node"), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(f.all("left_out"),
            std::vector<std::string>{
                "bad..address\tnode address \"bad..address\" is not a host name or IP address"});
  EXPECT_EQ(f.get("exit_status"), "2");
  EXPECT_EQ(f.get("signal"), std::nullopt);
  EXPECT_EQ(f.get("boot_id"), boot_id());
  EXPECT_TRUE(f.get("keeper_pid") && f.get("keeper_start") && f.get("launched") && f.get("ended"));
  EXPECT_GE(std::stod(f.get("duration_s").value_or("0")), 1.0);
  EXPECT_EQ(fields_of(dir + "end").get("exit_status"), "2");
  EXPECT_EQ(slurp(dir + "description"), text);
  struct stat description {
  }, record{};
  ASSERT_EQ(stat((dir + "description").c_str(), &description), 0);
  ASSERT_EQ(stat((dir + "record").c_str(), &record), 0);
  EXPECT_EQ(description.st_mode & 07777, 0600u);
  EXPECT_EQ(record.st_mode & 07777, 0644u);
}

// A playbook that ends leaving a daemon deaf to SIGTERM: the daemon goes after the short grace
// of what is left, not the playbook's long one, and the running time is the playbook's own, the
// same in the line, the record and the keeper's end file.
TEST_F(Runs, APlaybookThatLeavesADeafDaemonIsReportedAtItsOwnEnd) {
  box.add_node("10.0.0.1");
  where.playbook_kill_grace = 20;
  where.leftover_kill_grace = 1;
  zul_test::wrap_program(box, "ansible-playbook", "",
                         "(trap '' TERM; exec sleep 1000) & echo $! > \"$ZUL_TEST_LOG/daemon\"\n"
                         "sleep 1\n");
  box.drop("a", description(5));
  running_service service(box, where);
  const int64_t ended = await_text(service.err_path, "ended with exit status 0 after 1 s", 8000);
  ASSERT_GE(ended, 0) << service.err();
  const std::string dir = await_state(box, "ended", 2000);
  ASSERT_FALSE(dir.empty()) << service.err();
  const std::string ran = fields_of(dir + "record").get("duration_s").value_or("");
  EXPECT_EQ(ran, fields_of(dir + "end").get("duration_s"));
  EXPECT_GE(std::stod(ran.empty() ? "0" : ran), 1.0);
  EXPECT_LT(std::stod(ran.empty() ? "9" : ran), 2.0);
  const pid_t daemon = std::atoi(slurp(box.log + "/daemon").value_or("0").c_str());
  EXPECT_TRUE(daemon > 0 && !zul_test::runs_in_box(daemon, box.log)) << "the daemon is gone";
}

// Killed while the playbook runs: the next instance watches the keeper and reports the end
// once, with the playbook's status; a third instance reports nothing again.
TEST_F(Runs, ServiceKilledWhileThePlaybookRunsReportsItsEndOnce) {
  box.add_node("10.0.0.1");
  hold_playbook(box);
  box.drop("a", description(5));
  {
    running_service first(box, where, "", "first");
    ASSERT_FALSE(await_state(box, "launched", 5000).empty()) << first.err();
  }
  running_service second(box, where, "", "second");
  usleep(300000);
  release_playbook(box);
  ASSERT_GE(await_text(second.err_path, "ended with exit status 3 after", 5000), 0) << second.err();
  EXPECT_EQ(count_of(second.err(), "the playbook of"), 1u) << second.err();
  const std::string dir = await_state(box, "ended", 2000);
  EXPECT_EQ(fields_of(dir + "record").get("exit_status"), "3");
  EXPECT_TRUE(box.calls_of("ansible-playbook").size() == 1);
  kill(second.pid, SIGTERM);
  second.ended_within(5);
  running_service third(box, where, "", "third");
  usleep(500000);
  EXPECT_EQ(third.err(), "");
}

// A description of nearly 1 MiB whose name and left-out address escape to four times their
// size: the record stays within what every reader takes, so that the next start takes the
// run up again and records its end, the view shows it, and retention removes it. The address
// with a tab in it shows as itself, its reason apart.
TEST_F(Runs, RecordOfTheLargestDescriptionIsReadBackByEveryReader) {
  box.add_node("10.0.0.1");
  hold_playbook(box);
  const std::string address = std::string(100000, '\x80') + "\t10.0.0.9";
  std::string text = description(9, "");
  text.replace(text.find("Greenhouse"), 10, std::string(900000, '\x80'));
  text.replace(text.find("t@10.0.0.1]"), 11,
               "t@10.0.0.1, h@10.0.0.2\t10.0.0.9, h@" + address + "]");
  ASSERT_LT(text.size(), size_t{1} << 20);
  box.drop("a", text);
  std::string dir;
  {
    running_service first(box, where, "", "first");
    dir = await_state(box, "launched", 10000);
    ASSERT_FALSE(dir.empty()) << first.err();
  }
  struct stat st {};
  ASSERT_EQ(stat((dir + "record").c_str(), &st), 0);
  EXPECT_LE(static_cast<size_t>(st.st_size), RUN_FILE_MAX);
  running_service second(box, where, "", "second");
  usleep(300000);
  release_playbook(box);
  ASSERT_GE(await_text(second.err_path, "ended with exit status 3 after", 5000), 0) << second.err();
  ASSERT_FALSE(await_state(box, "ended", 2000).empty()) << second.err();
  EXPECT_EQ(second.err().find("readable record"), std::string::npos) << second.err();
  kill(second.pid, SIGTERM);
  second.ended_within(5);
  int status = -1;
  const zul_test::output seen =
      zul_test::capture([&] { status = view_run(box.where, "9", false, stdout, stderr); });
  EXPECT_EQ(status, 0) << seen.err;
  EXPECT_NE(seen.out.find("state: ended\n"), std::string::npos);
  EXPECT_NE(seen.out.find("[cut]\"\n"), std::string::npos);
  EXPECT_NE(seen.out.find("left out: \"10.0.0.2\\x0910.0.0.9\": node address "
                          "\"10.0.0.2\\x0910.0.0.9\" is not a host name or IP address\n"),
            std::string::npos);
  // The longest values share what is left: the name and the long address with its reason.
  EXPECT_NE(seen.out.find("\\x80[cut]\": node address \"\\x80\\x80"), std::string::npos);
  EXPECT_NE(seen.out.find("\\x80[cut]\n"), std::string::npos);
  EXPECT_LE(seen.out.size(), 2 * RUN_FILE_MAX);
  site keep_none = where;
  keep_none.runs_kept = 0;
  running_service third(box, keep_none, "", "third");
  for (int round = 0; round < 300 && !run_names(box).empty(); ++round) usleep(10000);
  EXPECT_TRUE(run_names(box).empty()) << third.err();
}

TEST_F(Runs, PlaybookEndingWhileTheServiceIsDownIsReportedFromItsEnd) {
  box.add_node("10.0.0.1");
  hold_playbook(box);
  box.drop("a", description(5));
  std::string dir;
  {
    running_service first(box, where, "", "first");
    dir = await_state(box, "launched", 5000);
    ASSERT_FALSE(dir.empty()) << first.err();
  }
  release_playbook(box);
  ASSERT_TRUE(await_file(dir + "end", 5000));
  running_service second(box, where, "", "second");
  ASSERT_GE(await_text(second.err_path, "ended with exit status 3 after", 3000), 0) << second.err();
  usleep(300000);
  EXPECT_EQ(count_of(second.err(), "the playbook of"), 1u) << second.err();
  EXPECT_EQ(fields_of(dir + "record").get("state"), "ended");
}

// A playbook that never ends (deaf to SIGTERM), with a duration of none: its time limit is
// the site's grace, 1 s here, and SIGKILL comes 1 s after SIGTERM.
void hang_playbook(const sandbox& box, site& where, const std::string& file) {
  where.run_grace = 1;
  where.playbook_kill_grace = 1;
  zul_test::wrap_program(box, "ansible-playbook", "trap '' TERM\nsleep 100000\n", "");
  std::string text = description(6);
  text.replace(text.find("time: 00:10"), 11, "time: 00:00");
  box.drop(file, text);
}

TEST_F(Runs, PlaybookEndedAtItsTimeLimitOverranInItsRecordAndEnd) {
  box.add_node("10.0.0.1");
  hang_playbook(box, where, "a");
  running_service service(box, where);
  const std::string dir = await_state(box, "overran", 15000);
  ASSERT_FALSE(dir.empty()) << service.err();
  EXPECT_EQ(fields_of(dir + "end").get("time_limit"), "1");
  EXPECT_TRUE(fields_of(dir + "record").get("signal")) << "ended by a signal";
  ASSERT_GE(await_text(service.err_path, "overran its 0 s by ", 3000), 0) << service.err();
  usleep(300000);
  EXPECT_EQ(count_of(service.err(), "the playbook of"), 1u) << service.err();
}

// The limit passes while no service runs: the keeper ends the playbook all the same, and the
// next instance says so once, from the keeper's end; the one after says nothing.
TEST_F(Runs, TimeLimitReachedWhileTheServiceIsDownIsReportedOnceAtTheNextStart) {
  box.add_node("10.0.0.1");
  hang_playbook(box, where, "a");
  std::string dir;
  {
    running_service first(box, where, "", "first");
    dir = await_state(box, "launched", 5000);
    ASSERT_FALSE(dir.empty()) << first.err();
  }
  ASSERT_TRUE(await_file(dir + "end", 15000));
  EXPECT_EQ(fields_of(dir + "end").get("time_limit"), "1");
  running_service second(box, where, "", "second");
  const std::string line = "the playbook of \"Greenhouse\" overran its 0 s by ";
  ASSERT_GE(await_text(second.err_path, line, 3000), 0) << second.err();
  usleep(300000);
  EXPECT_EQ(count_of(second.err(), "the playbook of"), 1u) << second.err();
  EXPECT_EQ(fields_of(dir + "record").get("state"), "overran");
  kill(second.pid, SIGTERM);
  second.ended_within(5);
  running_service third(box, where, "", "third");
  usleep(500000);
  EXPECT_EQ(third.err(), "");
}

// Records that a kill or a full state folder left before they said launched, while the
// playbook's keeper holds the run's lock: each is adopted as launched, with its keeper's
// identity, its file removed if still the one kept, and the playbook's end reported once.
TEST_F(Runs, RecordBeforeLaunchedWhoseKeeperHoldsTheLockIsAdopted) {
  for (const char* state : {"pushing", "building", "not launched", "launching"}) {
    sandbox one;
    one.add_node("10.0.0.1");
    hold_playbook(one);
    const std::string text = description(5);
    one.drop("a", text);
    site at = slow_site(one);
    std::string dir;
    {
      running_service first(one, at, "", "first");
      dir = await_state(one, "launched", 5000);
      ASSERT_FALSE(dir.empty()) << first.err();
    }
    kv_fields f = fields_of(dir + "record");
    for (const char* key : {"keeper_pid", "keeper_start", "boot_id", "launched"}) f.drop(key);
    f.set("state", state);
    zul_test::write_file(dir + "record", kv_text(f));
    one.drop("a", text);  // the version kept, as if its removal had not come
    running_service second(one, at, "", "second");
    ASSERT_FALSE(await_state(one, "launched", 3000).empty()) << state << ": " << second.err();
    const kv_fields adopted = fields_of(dir + "record");
    const kv_fields keeper = fields_of(dir + "keeper");
    EXPECT_EQ(adopted.get("keeper_pid"), keeper.get("pid")) << state;
    EXPECT_EQ(adopted.get("keeper_start"), keeper.get("start_time")) << state;
    EXPECT_EQ(adopted.get("boot_id"), keeper.get("boot_id")) << state;
    EXPECT_FALSE(fs::exists(one.where.drop_dir + "a")) << state;
    release_playbook(one);
    ASSERT_GE(await_text(second.err_path, "ended with exit status 3 after", 5000), 0)
        << state << ": " << second.err();
    usleep(200000);
    EXPECT_EQ(count_of(second.err(), "zul-launcher: "), 1u) << state << ": " << second.err();
    EXPECT_EQ(fields_of(dir + "record").get("state"), "ended") << state;
    EXPECT_EQ(one.calls_of("ansible-playbook").size(), 1u) << state << ": launched once";
  }
}

// A keeper killed with the service: lost, said once, naming the playbook that runs on.
TEST_F(Runs, KilledKeeperIsLostOnce) {
  box.add_node("10.0.0.1");
  hold_playbook(box);
  box.drop("a", description(5));
  std::string dir;
  {
    running_service first(box, where, "", "first");
    dir = await_state(box, "launched", 5000);
    ASSERT_FALSE(dir.empty()) << first.err();
  }
  ASSERT_TRUE(await_text(dir + "keeper", "command_pid=", 3000) >= 0);
  const pid_t keeper = std::stoi(fields_of(dir + "record").get("keeper_pid").value_or("0"));
  ASSERT_GT(keeper, 0);
  // Held by a pidfd of the keeper the record names: its pid alone may be another's by now.
  const kv_fields record = fields_of(dir + "record");
  const unique_fd held = keeper_pidfd(keeper, record.get("keeper_start"), record.get("boot_id"));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(syscall(SYS_pidfd_send_signal, held.fd, SIGKILL, nullptr, 0), 0);
  // One look a round: the keeper can be reaped between two, and an empty identity holds no
  // zombie flag to read.
  for (int round = 0; round < 300; ++round) {
    const std::optional<process_identity> id = identity_of(keeper);
    if (!id || id->zombie) break;
    usleep(10000);
  }
  const std::string command = fields_of(dir + "keeper").get("command_pid").value_or("?");
  {
    running_service second(box, where, "", "second");
    ASSERT_GE(await_text(second.err_path, "is lost", 3000), 0) << second.err();
    usleep(200000);
    EXPECT_EQ(count_of(second.err(), "is lost"), 1u) << second.err();
    EXPECT_NE(second.err().find("the playbook (pid " + command + ") still runs"), std::string::npos)
        << second.err();
  }
  EXPECT_EQ(fields_of(dir + "record").get("state"), "lost");
  release_playbook(box);
  running_service third(box, where, "", "third");
  usleep(500000);
  EXPECT_EQ(third.err(), "");
}

// Records that name another process (even holding the run's lock) or a process of another
// boot: nothing is adopted or signalled, and each run is lost once.
TEST_F(Runs, ForeignOrOtherBootPidIsNeverAdopted) {
  const pid_t other = zul_test::fork_to_files(box.log + "/sleep.out", box.log + "/sleep.err", [] {
    execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    return 127;
  });
  std::optional<process_identity> id;
  for (int round = 0; round < 300 && (!id || id->name != "sleep"); ++round) {
    id = identity_of(other);
    usleep(10000);
  }
  ASSERT_TRUE(id && id->name == "sleep");
  fs::create_directories(box.where.state_dir + "runs");
  std::vector<unique_fd> locks;
  int n = 0;
  for (const std::string& boot : {boot_id(), std::string("another-boot")}) {
    const std::string dir =
        box.where.state_dir + "runs/20200101T00000" + std::to_string(n) + "Z-exp_9/";
    fs::create_directories(dir);
    kv_fields rec, keeper;
    rec.add("exp_id", "9");
    rec.add("name", "Greenhouse");
    rec.add("file", "gone" + std::to_string(n++));
    rec.add("drop_dir", fs::canonical(box.where.drop_dir).string() + "/");
    rec.add("keeper_pid", std::to_string(other));
    rec.add("keeper_start", std::to_string(id->start_time));
    rec.add("boot_id", boot);
    rec.add("state", "launched");
    keeper.add("pid", std::to_string(other));
    keeper.add("start_time", std::to_string(id->start_time));
    keeper.add("boot_id", boot);
    zul_test::write_file(dir + "record", kv_text(rec));
    zul_test::write_file(dir + "keeper", kv_text(keeper));
    unique_fd lock(open((dir + "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(flock(lock.fd, LOCK_EX), 0);
    locks.push_back(std::move(lock));
  }
  {
    running_service service(box, where);
    ASSERT_GE(await_text(service.err_path, "gone1", 3000), 0) << service.err();
    usleep(200000);
    EXPECT_EQ(count_of(service.err(), "is lost"), 2u) << service.err();
    EXPECT_EQ(zul_test::collect_if_ended(other), std::nullopt) << "the other process was hit";
  }
  kill(other, SIGKILL);
  zul_test::wait_status(other);
}

// A damaged record, a file and a link among the runs: each moved aside with one report, the
// link's target untouched, and a second start says nothing.
TEST_F(Runs, CorruptOrForeignEntriesAreMovedAsideOnce) {
  const std::string runs = box.where.state_dir + "runs/";
  fs::create_directories(runs + "20200101T000000Z-exp_1");
  zul_test::write_file(runs + "20200101T000000Z-exp_1/record", "format=1\nstate=launched");
  zul_test::write_file(runs + "stray", "x");
  zul_test::sandbox::make_dir(box.root + "/elsewhere", 0755);
  zul_test::write_file(box.root + "/elsewhere/record", "format=1\nstate=launched\n");
  fs::create_directory_symlink(box.root + "/elsewhere", runs + "link");
  {
    running_service first(box, where, "", "first");
    ASSERT_GE(await_text(first.err_path, "link: not a run", 3000), 0) << first.err();
    usleep(200000);
    EXPECT_EQ(count_of(first.err(), "moved to"), 3u) << first.err();
  }
  EXPECT_TRUE(fs::is_empty(runs));
  EXPECT_EQ(slurp(box.root + "/elsewhere/record"), "format=1\nstate=launched\n");
  running_service second(box, where, "", "second");
  usleep(500000);
  EXPECT_EQ(second.err(), "");
}

// The pass after the start comes by the wait's timer, with nothing else to wake it: a run
// that ended meanwhile puts the runs over the cap, and the oldest ended goes.
TEST_F(Runs, TheDailyPassComesByTheTimer) {
  where.runs_kept = 1;
  where.runs_pruned_every = 2;
  const std::string old = "20200101T000000Z-exp_1";
  fs::create_directories(box.where.state_dir + "runs/" + old);
  kv_fields rec;
  rec.add("state", "ended");
  rec.add("ended", rfc3339_utc(std::time(nullptr) - 3600));
  zul_test::write_file(box.where.state_dir + "runs/" + old + "/record", kv_text(rec));
  box.add_node("10.0.0.1");
  box.drop("a", description(2));
  running_service service(box, where);
  ASSERT_GE(await_text(service.err_path, "ended with exit status 0", 5000), 0) << service.err();
  EXPECT_EQ(run_names(box).size(), 2u) << "the start's pass is over";
  for (int round = 0; round < 500 && run_names(box).size() != 1; ++round) usleep(10000);
  const std::vector<std::string> left = run_names(box);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0], old);
}

// Killed after the record says ended (or overran) and before the line: the next instance
// finds the run over, with its keeper's end and a free lock, and reports nothing; the line
// is lost, never doubled.
TEST_F(Runs, KilledBetweenTheEndAndItsLineReportsNothingAgain) {
  int n = 0;
  for (const char* state : {"ended", "overran"}) {
    const std::string dir =
        box.where.state_dir + "runs/20200101T00000" + std::to_string(n++) + "Z-exp_9/";
    fs::create_directories(dir);
    kv_fields rec, end;
    rec.add("exp_id", "9");
    rec.add("file", "gone");
    rec.add("drop_dir", fs::canonical(box.where.drop_dir).string() + "/");
    rec.add("keeper_pid", "1");
    rec.add("state", state);
    rec.add("ended", rfc3339_utc(std::time(nullptr)));
    rec.add("exit_status", "0");
    end.add("ended", rfc3339_utc(std::time(nullptr)));
    end.add("exit_status", "0");
    end.add("duration_s", "1.000");
    if (std::string(state) == "overran") end.add("time_limit", "1");
    zul_test::write_file(dir + "record", kv_text(rec));
    zul_test::write_file(dir + "end", kv_text(end));
    zul_test::write_file(dir + "lock", "");
  }
  const std::vector<std::string> before = run_names(box);
  running_service service(box, where);
  std::optional<int> gone;
  ASSERT_TRUE(zul_test::await_flock(service.pid, gone));
  usleep(500000);
  EXPECT_EQ(service.err(), "");
  EXPECT_EQ(run_names(box), before);
  for (const std::string& name : before) {
    const std::string state =
        fields_of(box.where.state_dir + "runs/" + name + "/record").get("state").value_or("");
    EXPECT_TRUE(state == "ended" || state == "overran") << state;
  }
}

// A state folder an earlier version left, a run in each state and one in a later version's:
// zul-check shows each as it stands (--runs and each one's --run); the service takes each up
// as its state says, and the one it does not know it leaves as it stands, said once. zul-check
// shows it so again.
TEST_F(Runs, EachStateIsTakenUpAsItSaysAndAnUnknownOneIsLeftAsItStands) {
  const struct {
    const char* state;
    const char* after;  // nullptr: the record is left byte for byte
  } cases[] = {
      {"building", "stopped"},
      {"pushing", "stopped"},
      {"launching", "launch failed"},  // its description is gone: nothing to launch
      {"launched", "lost"},            // no keeper, no end
      {"ended", nullptr},
      {"stopped", nullptr},
      {"not launched", "stopped"},
      {"launch failed", nullptr},
      {"lost", nullptr},
      {"overran", nullptr},
      {"cancelling", "cancelled"},
      {"cancelled", nullptr},
      {"collecting", nullptr},  // a later version's
  };
  const std::string runs = box.where.state_dir + "runs/";
  std::vector<std::string> dirs, before;
  int n = 0;
  for (const auto& c : cases) {
    char name[32];
    std::snprintf(name, sizeof name, "20200101T0000%02dZ-exp_%d", n, n + 1);
    dirs.push_back(runs + name + "/");
    fs::create_directories(dirs.back());
    kv_fields rec;
    rec.add("run", name);
    rec.add("exp_id", std::to_string(++n));
    rec.add("name", "Greenhouse");
    rec.add("file", std::string("gone") + std::to_string(n));
    rec.add("drop_dir", fs::canonical(box.where.drop_dir).string() + "/");
    rec.add("state", c.state);
    before.push_back(kv_text(rec));
    zul_test::write_file(dirs.back() + "record", before.back());
  }
  // Even a lock held, as a keeper of that version would hold it, does not make it ours to act on.
  unique_fd held(open((dirs.back() + "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(flock(held.fd, LOCK_EX), 0);
  const auto shown_states = [&] {
    std::vector<std::string> states(std::size(cases));
    int status = -1;
    const zul_test::output seen =
        zul_test::capture([&] { status = view_runs(box.where, true, stdout, stderr); });
    EXPECT_EQ(status, 0) << seen.err;
    const nlohmann::json doc = nlohmann::json::parse(seen.out);
    for (const nlohmann::json& r : doc["runs"])
      states.at(r["exp_id"].get<size_t>() - 1) = r["state"].get<std::string>();
    // --run of each by its name shows the same state, in both forms.
    for (size_t i = 0; i < dirs.size(); ++i) {
      const std::string name = fs::path(dirs[i]).parent_path().filename().string();
      for (const bool json : {true, false}) {
        int one = -1;
        const zul_test::output run =
            zul_test::capture([&] { one = view_run(box.where, name, json, stdout, stderr); });
        EXPECT_EQ(one, 0) << name << ": " << run.err;
        if (json) {
          EXPECT_EQ(nlohmann::json::parse(run.out)["run"]["state"], states[i]) << name;
        } else {
          EXPECT_NE(run.out.find("state: " + states[i] + "\n"), std::string::npos) << run.out;
        }
      }
    }
    return states;
  };
  std::vector<std::string> spelled;
  for (const auto& c : cases) spelled.emplace_back(c.state);
  EXPECT_EQ(shown_states(), spelled);
  {
    running_service service(box, where);
    for (int round = 0; round < 300 && fields_of(dirs[10] + "record").get("state") != "cancelled";
         ++round)
      usleep(10000);
    usleep(300000);
    EXPECT_EQ(count_of(service.err(), "\"collecting\" is not one this version knows"), 1u)
        << service.err();
    EXPECT_EQ(count_of(service.err(), "is lost"), 1u) << service.err();
    EXPECT_EQ(count_of(service.err(), "was cut short by the service's end"), 1u) << service.err();
    EXPECT_EQ(count_of(service.err(), "its description is gone"), 1u) << service.err();
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string now = slurp(dirs[i] + "record").value_or("");
    if (!cases[i].after) {
      EXPECT_EQ(now, before[i]) << cases[i].state;
      continue;
    }
    const kv_fields f = fields_of(dirs[i] + "record");
    EXPECT_EQ(f.get("state"), cases[i].after) << cases[i].state;
    EXPECT_EQ(f.get("cancel_cut").has_value(), std::string(cases[i].state) == "cancelling")
        << cases[i].state;
    spelled[i] = cases[i].after;
  }
  EXPECT_EQ(shown_states(), spelled);
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 0u);
}

// At the start, ended runs past their keeping go, and a young one stays.
TEST_F(Runs, OldEndedRunsGoAtTheStart) {
  for (const auto& [name, days] :
       {std::pair{"20200101T000000Z-exp_1", 91}, std::pair{"20200101T000000Z-exp_2", 1}}) {
    const std::string dir = box.where.state_dir + "runs/" + name + "/";
    fs::create_directories(dir);
    kv_fields rec;
    rec.add("drop_dir", fs::canonical(box.where.drop_dir).string() + "/");
    rec.add("state", "ended");
    rec.add("ended", rfc3339_utc(std::time(nullptr) - int64_t{days} * 86400));
    zul_test::write_file(dir + "record", kv_text(rec));
  }
  running_service service(box, where);
  for (int round = 0; round < 300 && run_names(box).size() != 1; ++round) usleep(10000);
  EXPECT_EQ(run_names(box), std::vector<std::string>{"20200101T000000Z-exp_2"}) << service.err();
}

// What was reported at first sight (a refusal, a node left out of a waiting file) is not
// reported again after a restart, whether the service was killed or stopped; a new version
// is; a file gone leaves the reported file; a damaged one is moved aside, said once.
TEST_F(Runs, FirstSightReportsAreMadeOnceAcrossRestarts) {
  const std::string bad = box.drop("bad", description(9, "dir: /etc\n"));
  std::string waiting = description(4, "date: 2999-01-01T00:00\n");
  waiting.replace(waiting.find("t@10.0.0.1"), 10, "t@10.0.0.1, t@bad..address");
  box.drop("waiting", waiting);
  const std::string reported = box.where.state_dir + "reported";
  const auto run_once = [&](const std::string& tag, int stop, size_t refusals, size_t left_out) {
    running_service service(box, where, "", tag);
    if (refusals > 0) {
      ASSERT_GE(await_text(service.err_path, "refused", 3000), 0) << service.err();
    }
    usleep(500000);
    EXPECT_EQ(count_of(service.err(), "refused"), refusals) << tag << ": " << service.err();
    EXPECT_EQ(count_of(service.err(), "is left out"), left_out) << tag << ": " << service.err();
    kill(service.pid, stop);
    service.ended_within(5);
  };
  run_once("first", SIGKILL, 1, 1);
  run_once("second", SIGTERM, 0, 0);
  run_once("third", SIGKILL, 0, 0);
  box.drop("bad", description(9, "dir: /etc\nfile: other\n"));
  fs::remove(box.where.drop_dir + "waiting");
  run_once("fourth", SIGTERM, 1, 0);
  const kv_fields kept = fields_of(reported);
  struct stat now {};
  ASSERT_EQ(stat(bad.c_str(), &now), 0);
  ASSERT_FALSE(kept.all("reported").empty()) << slurp(reported).value_or("");
  for (const std::string& line : kept.all("reported")) {
    EXPECT_EQ(line.rfind(std::to_string(now.st_dev) + " " + std::to_string(now.st_ino) + " ", 0),
              0u)
        << "only the file still there: " << line;
  }
  zul_test::write_file(reported, "format=1\nreported=1 2\n");
  running_service fifth(box, where, "", "fifth");
  ASSERT_GE(await_text(fifth.err_path, "refused", 3000), 0) << fifth.err();
  usleep(300000);
  EXPECT_EQ(count_of(fifth.err(), "reported: damaged; moved to " + box.where.state_dir + "aside/"),
            1u)
      << fifth.err();
  EXPECT_EQ(count_of(fifth.err(), "refused"), 1u) << fifth.err();
}

// A state folder that cannot be made at the start (its parent is missing): the first
// experiment deploys unrecorded, said once; once the folder can be made, the next one is
// recorded, and nothing more is said.
TEST_F(Runs, StateFolderMadeLaterRecordsTheRunsFromThen) {
  where.state_dir = box.root + "/later/state/";
  box.add_node("10.0.0.1");
  box.add_node("10.0.0.2");
  hold_playbook(box);
  box.drop("a", description(1));
  running_service service(box, where);
  ASSERT_GE(await_text(service.err_path, "(exp 1): launched", 5000), 0) << service.err();
  EXPECT_EQ(count_of(service.err(), "cannot record runs in " + where.state_dir), 1u)
      << service.err();
  fs::create_directories(box.root + "/later");
  box.drop("b", description_on(2, "10.0.0.2"));
  ASSERT_GE(await_text(service.err_path, "(exp 2): launched", 5000), 0) << service.err();
  box.where.state_dir = where.state_dir;
  EXPECT_FALSE(await_state(box, "launched", 3000).empty()) << service.err();
  EXPECT_EQ(fields_of(where.state_dir + "runs/" + run_names(box)[0] + "/record").get("exp_id"),
            "2");
  EXPECT_TRUE(fs::exists(where.state_dir + "service"));
  EXPECT_TRUE(fs::is_directory(where.state_dir + "requests")) << "cancels are taken from then";
  EXPECT_EQ(count_of(service.err(), "cannot record runs in"), 1u) << service.err();
  release_playbook(box);
}

// What a test in a full state folder gives on a failure: its code, with why kept for the message.
using fail_with = std::function<int(int, const std::string&)>;

// Runs body in a private mount namespace in which the state folder is a 256 KB tmpfs, for a
// test of a folder that fills up: body gives 0, or failed(CODE, WHY). Skips the test where no
// tmpfs can be mounted there.
void in_small_state_folder(const sandbox& box, const std::function<int(const fail_with&)>& body) {
  const std::string diag = box.log + "/diag";
  const int rc = zul_test::in_mount_namespace([&] {
    const fail_with failed = [&](int code, const std::string& why) {
      zul_test::write_file(diag, why);
      return code;
    };
    fs::create_directories(box.where.state_dir);
    if (mount("zul-test-state", box.where.state_dir.c_str(), "tmpfs", 0, "size=256k") != 0)
      return zul_test::CANNOT_MOUNT;
    return body(failed);
  });
  if (rc == zul_test::CANNOT_MOUNT) GTEST_SKIP() << "no tmpfs in a mount namespace here";
  EXPECT_EQ(rc, 0) << slurp(diag).value_or("");
}

// A state folder that fills up during a launch (a small tmpfs in a private mount namespace,
// filled by the push): the record stays at pushing while the folder is full, and the run in
// memory is written at a wake once there is room again, said once each way. Filled again
// during a second file's push and killed there, the service's next instance finds that
// pushing record's keeper holding the run's lock: launched, and its end reported.
TEST_F(Runs, FullStateFolderIsWrittenOnceThereIsRoomAndARestartAdoptsWhatRuns) {
  box.add_node("10.0.0.1");
  box.add_node("10.0.0.2");
  hold_playbook(box);
  const std::string state = box.where.state_dir;
  const std::string filler = state + "filler";
  // The push fills the folder when the test asks for it.
  zul_test::wrap_program(box, "runuser",
                         "if [ -e \"$ZUL_TEST_LOG/fill\" ]; then rm -f \"$ZUL_TEST_LOG/fill\"; "
                         "cat /dev/zero > \"" +
                             filler + "\" 2>/dev/null; fi\n",
                         "");
  where.poll_interval = 1;
  in_small_state_folder(box, [&](const fail_with& failed) {
    std::string a, b;
    {
      running_service first(box, where, "", "first");
      zul_test::write_file(box.log + "/fill", "");
      box.drop("a", description(1));
      if (await_text(first.err_path, "(exp 1): launched", 5000) < 0)
        return failed(2, "not launched: " + first.err());
      a = await_state(box, "pushing", 1000);
      if (a.empty()) return failed(3, "not left at pushing: " + first.err());
      usleep(1500000);  // wakes while the folder is full
      if (fields_of(a + "record").get("state") != "pushing")
        return failed(4, "written while full?");
      fs::remove(filler);
      for (int round = 0; round < 300 && fields_of(a + "record").get("state") != "launched";
           ++round)
        usleep(10000);
      const kv_fields f = fields_of(a + "record");
      if (f.get("state") != "launched" || !f.get("keeper_pid") || !f.get("boot_id"))
        return failed(5, "not written again: " + slurp(a + "record").value_or("") + first.err());
      if (count_of(first.err(), "cannot record runs in " + state) != 1 ||
          count_of(first.err(), "runs are recorded again in " + state) != 1)
        return failed(6, "not said once each way: " + first.err());
      zul_test::write_file(box.log + "/fill", "");
      box.drop("b", description_on(2, "10.0.0.2"));
      if (await_text(first.err_path, "(exp 2): launched", 5000) < 0)
        return failed(7, "b not launched: " + first.err());
      for (const std::string& name : run_names(box)) {
        const std::string dir = state + "runs/" + name + "/";
        if (fields_of(dir + "record").get("exp_id") == "2") b = dir;
      }
      if (b.empty() || fields_of(b + "record").get("state") != "pushing")
        return failed(8, "b not left at pushing: " + slurp(b + "record").value_or(""));
    }  // killed
    fs::remove(filler);
    running_service second(box, where, "", "second");
    for (int round = 0; round < 300 && fields_of(b + "record").get("state") != "launched"; ++round)
      usleep(10000);
    // Its keeper's own file was kept out by the full folder: the keeper is known by its lock.
    const std::optional<std::string> keeper = fields_of(b + "record").get("keeper_pid");
    const bool adopted =
        keeper && fields_of(b + "record").get("state") == "launched" &&
        (!fs::exists(b + "keeper") || keeper == fields_of(b + "keeper").get("pid"));
    if (!adopted) {
      return failed(
          9, "b not adopted as launched: " + slurp(b + "record").value_or("") + second.err());
    }
    release_playbook(box);
    const std::string end = "(exp 2): the playbook of \"Greenhouse\" ended with exit status 3";
    if (await_text(second.err_path, end, 5000) < 0)
      return failed(10, "b's end not reported: " + second.err());
    if (box.calls_of("ansible-playbook").size() != 2) return failed(11, "launched again");
    return 0;
  });
}

// A run begun while the state folder is full (a small tmpfs in a private mount namespace):
// it is kept all the same, and its description and record are written at a wake once there
// is room, the description first.
TEST_F(Runs, RunBegunInAFullStateFolderIsRecordedOnceThereIsRoom) {
  box.add_node("10.0.0.1");
  hold_playbook(box);
  const std::string state = box.where.state_dir;
  where.poll_interval = 1;
  in_small_state_folder(box, [&](const fail_with& failed) {
    running_service service(box, where);
    std::optional<int> gone;
    if (!zul_test::await_flock(service.pid, gone)) return failed(1, "no start: " + service.err());
    const std::string filler = state + "filler";
    {
      std::FILE* f = std::fopen(filler.c_str(), "w");
      if (!f) return failed(2, "no filler");
      const std::string block(4096, 'x');
      while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
      }
      std::fclose(f);
    }
    const std::string text = description(1);
    box.drop("a", text);
    if (await_text(service.err_path, "(exp 1): launched", 5000) < 0)
      return failed(3, "not launched: " + service.err());
    const std::vector<std::string> names = run_names(box);
    if (names.size() != 1) return failed(4, "no run folder kept");
    const std::string dir = state + "runs/" + names[0] + "/";
    usleep(1500000);
    fs::remove(filler);
    for (int round = 0; round < 300 && fields_of(dir + "record").get("state") != "launched";
         ++round)
      usleep(10000);
    if (fields_of(dir + "record").get("state") != "launched" || slurp(dir + "description") != text)
      return failed(5, "not written once there was room: " + service.err());
    if (count_of(service.err(), "runs are recorded again in " + state) != 1)
      return failed(6, "not said: " + service.err());
    release_playbook(box);
    return 0;
  });
}

// A state folder that is read-only, or full (a tiny tmpfs), in a private mount namespace: the
// experiments deploy all the same, and one err report says that runs are not recorded.
TEST_F(Runs, ReadOnlyOrFullStateFolderDeploysAndSaysSoOnce) {
  for (const char* options : {"size=64k,ro", "size=4k,nr_inodes=3"}) {
    sandbox one;
    one.add_node("10.0.0.1");
    one.add_node("10.0.0.2");
    one.drop("a", description(7));
    one.drop("b", description_on(8, "10.0.0.2"));
    const std::string err = one.log + "/service.err";
    const int rc = zul_test::in_mount_namespace([&] {
      fs::create_directories(one.where.state_dir);
      const bool ro = std::string(options).find(",ro") != std::string::npos;
      const std::string opts = ro ? "size=64k" : options;
      if (mount("zul-test-state", one.where.state_dir.c_str(), "tmpfs", ro ? MS_RDONLY : 0,
                opts.c_str()) != 0)
        return zul_test::CANNOT_MOUNT;
      const pid_t pid = zul_test::fork_to_files(one.log + "/service.out", err, [&] {
        service s;
        s.where = one.where;
        service_end end = start_service(s);
        if (goes_on(end)) end = service_step(s);
        zul_test::wait_children();
        return report_end(s.where, end);
      });
      return zul_test::exit_status(zul_test::wait_status(pid));
    });
    if (rc == zul_test::CANNOT_MOUNT) GTEST_SKIP() << "no tmpfs in a mount namespace here";
    EXPECT_EQ(rc, 0) << slurp(err).value_or("");
    EXPECT_EQ(one.calls_of("ansible-playbook").size(), 2u) << options;
    EXPECT_EQ(count_of(slurp(err).value_or(""), "cannot record runs in"), 1u)
        << options << "\n"
        << slurp(err).value_or("");
  }
}

TEST(Notify, StatusIsOneLineCutAtItsLimit) {
  EXPECT_EQ(status_assignment("1 waiting; next \"a\nSTATUS=b\""),
            "STATUS=1 waiting; next \"a\\x0aSTATUS=b\"");
  const std::string long_line = std::string(STATUS_LIMIT - 2, 'x') + "\n" + "tail";
  const std::string cut = status_assignment(long_line);
  EXPECT_EQ(cut, "STATUS=" + std::string(STATUS_LIMIT - 2, 'x')) << "no escape split";
  const std::string wide = status_assignment(std::string(STATUS_LIMIT - 1, 'x') + "\xc3\xa9");
  EXPECT_EQ(wide, "STATUS=" + std::string(STATUS_LIMIT - 1, 'x')) << "no character split";
}

// --- Occupancy: no node serves two experiments at once.

using Occupied = service_fixture;

// A launched run holds its node: a file of another exp_id on it is refused at first sight,
// once, also across a restart (the run's hold then comes from its record); when the run ends
// the file is free, said once, and deploys.
TEST_F(Occupied, RunHoldsItsNodesUntilItEndsAcrossARestart) {
  box.add_node("10.0.0.1");
  hold_playbook(box);
  box.drop("a", description(1));
  const std::string refusal =
      "b (exp 2): refused: 1 of its nodes (10.0.0.1) is held by exp 1 (run ";
  {
    running_service first(box, where, "", "first");
    ASSERT_FALSE(await_state(box, "launched", 5000).empty()) << first.err();
    box.drop("b", description(2));
    ASSERT_GE(await_text(first.err_path, refusal, 5000), 0) << first.err();
    // Killed once the refusal is kept, as a report of the file's content would be.
    ASSERT_GE(await_text(box.where.state_dir + "reported", "reported=", 5000), 0);
    EXPECT_NE(first.err().find("(guard included); nothing runs, and the file stays until it or "
                               "the other changes\n"),
              std::string::npos)
        << first.err();
  }
  running_service second(box, where, "", "second");
  usleep(500000);
  EXPECT_EQ(second.err().find("refused"), std::string::npos) << second.err();
  EXPECT_TRUE(fs::exists(box.where.drop_dir + "b"));
  release_playbook(box);
  ASSERT_GE(await_text(second.err_path, "b (exp 2): no longer in conflict\n", 5000), 0)
      << second.err();
  ASSERT_GE(await_text(second.err_path, "b (exp 2): launched", 5000), 0) << second.err();
  EXPECT_EQ(count_of(second.err(), "no longer in conflict"), 1u) << second.err();
  for (int round = 0; round < 500 && box.calls_of("ansible-playbook").size() < 2; ++round)
    usleep(10000);
  EXPECT_EQ(box.calls_of("ansible-playbook").size(), 2u);
}

// First come, first served across a restart: a later arrival with an earlier start stays
// refused by the file seen before it, though a new service reads both in one scan.
TEST_F(Occupied, FirstSightOrderSurvivesARestart) {
  const int64_t hour = (host_clock_ms() / 60000 + 60) * 60000;
  box.drop("a", description(1, date_line(hour)));
  const std::string refusal = "b (exp 2): refused: 1 of its nodes (10.0.0.1) is held by exp 1 (";
  {
    running_service first(box, where, "", "first");
    ASSERT_GE(await_text(box.where.state_dir + "reported", "first_seen=", 5000), 0) << first.err();
    box.drop("b", description(2, date_line(hour - int64_t{5} * 60000)));
    ASSERT_GE(await_text(first.err_path, refusal, 5000), 0) << first.err();
    ASSERT_GE(await_text(box.where.state_dir + "reported", "reported=", 5000), 0);
  }
  running_service second(box, where, "", "second");
  usleep(500000);
  // Read in one scan, b's earlier start would win: the kept first sights decide.
  EXPECT_EQ(second.err(), "");
  kill(second.pid, SIGTERM);
  second.ended_within(5);
  // Without them, as a service before them found it.
  fs::remove(box.where.state_dir + "reported");
  running_service third(box, where, "", "third");
  ASSERT_GE(await_text(third.err_path,
                       "a (exp 1): refused: 1 of its nodes (10.0.0.1) is held by exp 2 (", 5000),
            0)
      << third.err();
}

}  // namespace

// --- Cancel requests: zul-check's request, the service's answer.

namespace {

using Cancel = service_fixture;

struct cancel_asked {
  int status = -1;
  std::string out;
  std::string err;
};

// zul-check --cancel in a child of its own, as root unless told otherwise.
cancel_asked ask(const sandbox& box, const site& where, const std::string& which,
                 bool unprivileged = false) {
  const std::string out = box.log + "/ask.out", err = box.log + "/ask.err";
  const pid_t pid = zul_test::fork_to_files(out, err, [&] {
    if (unprivileged && (setresgid(zul_test::NOBODY, zul_test::NOBODY, zul_test::NOBODY) != 0 ||
                         setresuid(zul_test::NOBODY, zul_test::NOBODY, zul_test::NOBODY) != 0))
      return 77;
    return ask_cancel(where, which, stdout, stderr);
  });
  cancel_asked a;
  a.status = zul_test::exit_status(zul_test::wait_status(pid));
  a.out = slurp(out).value_or("");
  a.err = slurp(err).value_or("");
  return a;
}

std::vector<std::string> entries_of(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The name of the one request zul-check wrote, once it stands under it (zul-check writes it
// under a temporary name beginning with a dot, then renames it); empty after 5 s without.
std::string await_request(const std::string& folder) {
  for (int round = 0; round < 500; ++round) {
    const std::vector<std::string> names = entries_of(folder);
    if (names.size() == 1 && names[0][0] != '.') return names[0];
    usleep(10000);
  }
  return "";
}

// The runs whose record says the state, by folder.
std::vector<std::string> runs_in(const sandbox& box, const std::string& state) {
  std::vector<std::string> found;
  for (const std::string& name : run_names(box)) {
    if (fields_of(box.where.state_dir + "runs/" + name + "/record").get("state") == state)
      found.push_back(name);
  }
  return found;
}

std::string waiting_description(int id) {
  std::string text = description(id);
  text.replace(text.find("2019-05-20T14:30"), 16, "2099-05-20T14:30");
  return text;
}

}  // namespace

// Every settled file of the exp_id goes, its content in a cancelled run, said once; another
// exp_id stays, and a file of the same exp_id still being written is left and named.
TEST_F(Cancel, WaitingFilesAreRemovedAndKeptInCancelledRuns) {
  box.add_node("10.0.0.1");
  box.drop("a", waiting_description(5));
  box.drop("b", waiting_description(5) + "# the second\n");
  box.drop("other", waiting_description(6));
  running_service service(box, where);
  std::optional<int> gone;
  ASSERT_TRUE(
      zul_test::await_flock_and_folder(service.pid, box.where.state_dir + "requests", gone));
  zul_test::write_file(box.where.drop_dir + "fresh", waiting_description(5));
  const cancel_asked a = ask(box, where, "5");
  EXPECT_EQ(a.status, 1) << a.out << a.err;
  EXPECT_EQ(count_of(a.out, "cancelled while waiting; the file removed, its content kept in run "),
            2u)
      << a.out;
  EXPECT_EQ(count_of(a.out, "fresh (exp 5): left: still being written"), 1u) << a.out;
  EXPECT_EQ(entries_of(box.where.drop_dir), (std::vector<std::string>{"fresh", "other"}));
  const std::vector<std::string> cancelled = runs_in(box, "cancelled");
  ASSERT_EQ(cancelled.size(), 2u);
  std::vector<std::string> kept;
  for (const std::string& run : cancelled) {
    kept.push_back(slurp(box.where.state_dir + "runs/" + run + "/description").value_or(""));
    const kv_fields record = fields_of(box.where.state_dir + "runs/" + run + "/record");
    EXPECT_EQ(record.get("exp_id"), "5");
    // It keeps its start, as a launched run does: 2099-05-20T14:30 in the local zone.
    const std::string start = record.get("start").value_or("");
    EXPECT_TRUE(start.starts_with("2099-05-") && start.ends_with(":00Z")) << start;
  }
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{waiting_description(5),
                                            waiting_description(5) + "# the second\n"}));
  EXPECT_EQ(count_of(service.err(), "cancelled while waiting"), 2u) << service.err();
  EXPECT_EQ(entries_of(box.where.state_dir + "requests"), std::vector<std::string>{});
  // Once settled it goes too, and nothing else is named.
  zul_test::set_age(box.where.drop_dir + "fresh", 60);
  const cancel_asked again = ask(box, where, "5");
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(count_of(again.out, "\n"), 1u) << again.out;
  EXPECT_EQ(entries_of(box.where.drop_dir), std::vector<std::string>{"other"});
  EXPECT_EQ(count_of(service.err(), "cancelled while waiting"), 3u) << service.err();
}

// A hostile file name: the answer's lines print as the service's report gives them, each
// byte that could act on a terminal escaped once, its quotes kept.
TEST_F(Cancel, HostileNamesPrintAsTheServiceReportsThem) {
  box.add_node("10.0.0.1");
  const std::string name = "a\x1b[31m\"x\\";
  box.drop(name, waiting_description(5));
  running_service service(box, where);
  std::optional<int> gone;
  ASSERT_TRUE(
      zul_test::await_flock_and_folder(service.pid, box.where.state_dir + "requests", gone));
  const cancel_asked a = ask(box, where, "5");
  EXPECT_EQ(a.status, 0) << a.out << a.err;
  const std::string shown_name = "\"" + box.where.drop_dir + "a\\x1b[31m\\x22x\\x5c\"";
  EXPECT_EQ(count_of(a.out, shown_name + " (exp 5): cancelled while waiting"), 1u) << a.out;
  EXPECT_EQ(a.out.find('\x1b'), std::string::npos) << a.out;
  EXPECT_EQ(count_of(service.err(), shown_name + " (exp 5): cancelled while waiting"), 1u)
      << service.err();
}

// A service killed between a cancelled file's record and its removal: the next start removes
// the file, which never deploys, unless it was rewritten since (then it is another version).
TEST_F(Cancel, KilledBeforeTheRemovalTheNextStartRemovesTheFile) {
  box.add_node("10.0.0.1");
  const std::vector<std::pair<std::string, std::string>> files = {{"a", description(5)},
                                                                  {"b", waiting_description(6)}};
  int n = 0;
  for (const auto& [file, content] : files) {
    const std::string dir =
        box.where.state_dir + "runs/20200101T00000" + std::to_string(n++) + "Z-exp_" + file + "/";
    fs::create_directories(dir);
    kv_fields rec;
    rec.add("exp_id", file == "a" ? "5" : "6");
    rec.add("file", file);
    rec.add("drop_dir", fs::canonical(box.where.drop_dir).string() + "/");
    rec.add("state", "cancelled");
    rec.add("removing", "1");
    zul_test::write_file(dir + "record", kv_text(rec));
    zul_test::write_file(dir + "description", content);
  }
  box.drop("a", description(5));
  box.drop("b", waiting_description(6) + "# rewritten since\n");
  const std::vector<std::string> before = run_names(box);
  running_service service(box, where);
  std::optional<int> gone;
  ASSERT_TRUE(zul_test::await_flock(service.pid, gone));
  usleep(500000);
  EXPECT_EQ(entries_of(box.where.drop_dir), std::vector<std::string>{"b"}) << service.err();
  EXPECT_EQ(run_names(box), before) << service.err();
  for (const std::string& name : before) {
    const kv_fields f = fields_of(box.where.state_dir + "runs/" + name + "/record");
    EXPECT_EQ(f.get("state"), "cancelled") << name;
    EXPECT_EQ(f.get("removing"), std::nullopt) << name;
  }
}

// During the pushes, one at a time, the first held on its node: it runs to its end, the
// second never starts, nothing is launched, and the file goes with its content kept.
TEST_F(Cancel, DuringPushesNothingIsLaunchedAndNoPushIsCutShort) {
  box.add_node("10.0.0.1");
  box.add_node("10.0.0.2");
  where.push_parallel = 1;
  zul_test::wrap_program(box, "ssh",
                         "echo start >> \"$ZUL_TEST_LOG/pushes\"\n"
                         "i=0; while [ ! -e \"$ZUL_TEST_LOG/release\" ] && [ $i -lt 400 ]; do "
                         "sleep 0.05; i=$((i+1)); done\n",
                         "echo end >> \"$ZUL_TEST_LOG/pushes\"\n");
  std::string text = description(7);
  text.replace(text.find("[t@10.0.0.1]"), 12, "[t@10.0.0.1, t@10.0.0.2]");
  box.drop("due", text);
  running_service service(box, where);
  ASSERT_GE(await_text(box.log + "/pushes", "start", 8000), 0) << service.err();
  cancel_asked a;
  const pid_t releaser = fork();
  if (releaser == 0) {
    usleep(500000);
    zul_test::write_file(box.log + "/release", "");
    _exit(0);
  }
  a = ask(box, where, "7");
  zul_test::wait_status(releaser);
  EXPECT_EQ(a.status, 0) << a.out << a.err << service.err();
  EXPECT_NE(a.out.find("due (exp 7): cancelled during its pushes; nothing launched, the file "
                       "removed, its content kept in run "),
            std::string::npos)
      << a.out;
  usleep(300000);
  EXPECT_EQ(slurp(box.log + "/pushes"), "start\nend\n");
  EXPECT_TRUE(box.calls_of("ansible-playbook").empty());
  EXPECT_EQ(entries_of(box.where.drop_dir), std::vector<std::string>{});
  const std::vector<std::string> cancelled = runs_in(box, "cancelled");
  ASSERT_EQ(cancelled.size(), 1u) << service.err();
  EXPECT_EQ(slurp(box.where.state_dir + "runs/" + cancelled[0] + "/description"), text);
  EXPECT_EQ(count_of(service.err(), "cancelled during its pushes"), 1u) << service.err();
  EXPECT_EQ(count_of(service.err(), "launched \""), 0u) << service.err();
}

// Pushes held on their node until a file release-<host> appears in the log folder (20 s at
// most); the pushes file says "start <host>" and "end <host>".
void hold_pushes_per_node(const sandbox& box) {
  zul_test::wrap_program(box, "ssh",
                         "for a; do case $a in *@*) h=${a#*@} ;; esac; done\n"
                         "echo \"start $h\" >> \"$ZUL_TEST_LOG/pushes\"\n"
                         "i=0; while [ ! -e \"$ZUL_TEST_LOG/release-$h\" ] && [ $i -lt 400 ]; do "
                         "sleep 0.05; i=$((i+1)); done\n",
                         "echo \"end $h\" >> \"$ZUL_TEST_LOG/pushes\"\n");
}

// The playbook's calls once there are count of them, or after timeout_ms.
size_t await_playbooks(const sandbox& box, size_t count, int timeout_ms = 8000) {
  for (int round = 0; round < timeout_ms / 10 && box.calls_of("ansible-playbook").size() < count;
       ++round)
    usleep(10000);
  return box.calls_of("ansible-playbook").size();
}

std::string on_node(int id, const std::string& address) {
  std::string text = description(id);
  text.replace(text.find("10.0.0.1"), 8, address);
  return text;
}

// Two runs push side by side: a cancel of one is answered as soon as its own push is over,
// while the other's runs on, and that one is launched once its push ends.
TEST_F(Cancel, DuringPushesAnsweredWhenThatRunsPushesEndWhileAnothersGoOn) {
  box.add_node("10.0.0.1");
  box.add_node("10.0.0.2");
  hold_pushes_per_node(box);
  box.drop("a", on_node(7, "10.0.0.1"));
  box.drop("b", on_node(8, "10.0.0.2"));
  running_service service(box, where);
  ASSERT_GE(await_text(box.log + "/pushes", "start 10.0.0.1", 8000), 0) << service.err();
  ASSERT_GE(await_text(box.log + "/pushes", "start 10.0.0.2", 8000), 0) << service.err();
  const pid_t releaser = fork();
  if (releaser == 0) {
    usleep(500000);
    zul_test::write_file(box.log + "/release-10.0.0.1", "");
    _exit(0);
  }
  const cancel_asked a = ask(box, where, "7");
  zul_test::wait_status(releaser);
  const std::string pushes = slurp(box.log + "/pushes").value_or("");
  EXPECT_EQ(a.status, 0) << a.out << a.err << service.err();
  EXPECT_NE(a.out.find("a (exp 7): cancelled during its pushes; nothing launched, the file "
                       "removed, its content kept in run "),
            std::string::npos)
      << a.out;
  EXPECT_EQ(count_of(pushes, "end 10.0.0.1"), 1u) << pushes;
  EXPECT_EQ(count_of(pushes, "end 10.0.0.2"), 0u) << "answered only once every push was over";
  EXPECT_TRUE(box.calls_of("ansible-playbook").empty());
  zul_test::write_file(box.log + "/release-10.0.0.2", "");
  ASSERT_GE(await_text(service.err_path, "b (exp 8): launched \"Greenhouse\"", 8000), 0)
      << service.err();
  EXPECT_EQ(await_playbooks(box, 1), 1u);
  EXPECT_EQ(entries_of(box.where.drop_dir), std::vector<std::string>{});
  EXPECT_EQ(runs_in(box, "cancelled").size(), 1u);
}

// While one run's push is held on its node, another run of the same scan is launched, its
// playbook's end is reported with its own running time, and a file that falls due later
// starts: none waits for the held push.
TEST_F(Cancel, HeldPushHoldsUpNoOtherLaunchEndOrStart) {
  box.add_node("10.0.0.1");
  box.add_node("10.0.0.2");
  hold_pushes_per_node(box);
  zul_test::write_file(box.log + "/release-10.0.0.2", "");
  zul_test::wrap_program(box, "ansible-playbook", "sleep 1\n", "");
  box.drop("a", on_node(7, "10.0.0.1"));
  box.drop("c", on_node(9, "10.0.0.2"));
  running_service service(box, where);
  ASSERT_GE(await_text(box.log + "/pushes", "start 10.0.0.1", 8000), 0) << service.err();
  EXPECT_GE(await_text(service.err_path,
                       "c (exp 9): the playbook of \"Greenhouse\" ended with "
                       "exit status 0 after 1 s",
                       8000),
            0)
      << service.err();
  box.drop("later", on_node(10, "10.0.0.2"));
  EXPECT_GE(await_text(service.out_path, start_message(10), 8000), 0) << service.out();
  EXPECT_GE(await_text(service.err_path, "later (exp 10): launched", 8000), 0) << service.err();
  const std::string pushes = slurp(box.log + "/pushes").value_or("");
  EXPECT_EQ(count_of(pushes, "end 10.0.0.1"), 0u) << pushes;
  zul_test::write_file(box.log + "/release-10.0.0.1", "");
  EXPECT_GE(await_text(service.err_path, "a (exp 7): launched", 8000), 0) << service.err();
  EXPECT_EQ(await_playbooks(box, 3), 3u);
}

// A service killed once a run cancelled during its pushes is recorded, before its file is
// removed: the next start removes the file, and that version never deploys.
TEST_F(Cancel, KilledBeforeThePushedFileIsRemovedItNeverDeploys) {
  box.add_node("10.0.0.1");
  zul_test::wrap_program(box, "ssh",
                         "echo start >> \"$ZUL_TEST_LOG/pushes\"\n"
                         "i=0; while [ ! -e \"$ZUL_TEST_LOG/release\" ] && [ $i -lt 400 ]; do "
                         "sleep 0.05; i=$((i+1)); done\n",
                         "");
  const std::string text = description(7);
  box.drop("due", text);
  cancel_removal_hook = [] { raise(SIGKILL); };
  std::optional<int> first_end;
  {
    running_service first(box, where, "", "first");
    cancel_removal_hook = nullptr;
    ASSERT_GE(await_text(box.log + "/pushes", "start", 8000), 0) << first.err();
    const pid_t releaser = fork();
    if (releaser == 0) {
      usleep(500000);
      zul_test::write_file(box.log + "/release", "");
      _exit(0);
    }
    const cancel_asked a = ask(box, where, "7");
    zul_test::wait_status(releaser);
    EXPECT_NE(a.err.find("zul-launcher ended before it answered"), std::string::npos) << a.err;
    first_end = first.ended_within(5);
  }
  ASSERT_TRUE(ended_by(first_end, SIGKILL));
  const std::vector<std::string> cancelled = runs_in(box, "cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  const std::string record = box.where.state_dir + "runs/" + cancelled[0] + "/record";
  EXPECT_EQ(fields_of(record).get("removing"), "1");
  EXPECT_TRUE(fs::exists(box.where.drop_dir + "due"));
  running_service second(box, where, "", "second");
  std::optional<int> gone;
  ASSERT_TRUE(zul_test::await_flock(second.pid, gone));
  usleep(1500000);
  EXPECT_EQ(entries_of(box.where.drop_dir), std::vector<std::string>{}) << second.err();
  EXPECT_EQ(slurp(box.log + "/pushes"), "start\n");
  EXPECT_TRUE(box.calls_of("ansible-playbook").empty()) << second.err();
  EXPECT_EQ(count_of(second.out(), start_message(7)), 0u);
  EXPECT_EQ(runs_in(box, "cancelled"), cancelled);
  EXPECT_EQ(fields_of(record).get("removing"), std::nullopt);
}

// Sets or clears a file's immutable flag; false when its file system has none.
bool set_immutable(const std::string& path, bool on) {
  const unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int flags = 0;
  if (!fd.valid() || ioctl(fd.fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ioctl(fd.fd, FS_IOC_SETFLAGS, &flags) == 0;
}

// A cancelled waiting file that cannot be removed (immutable): the answer says so, it never
// deploys at its minute nor after a restart, which says so once; zul-check's folder view
// shows it; once it is gone its record no longer says it is going.
TEST_F(Cancel, UnremovableCancelledFileNeverDeploys) {
  box.add_node("10.0.0.1");
  const int64_t host = host_clock_ms();
  const int64_t minute = (host / 60000 + 3) * 60000;
  where.clock_offset_ms = minute - 4000 - host;
  where.poll_interval = 1;
  const std::string path = box.drop("a", description(1, date_line(minute)));
  if (!set_immutable(path, true)) GTEST_SKIP() << "no immutable files on this file system";
  struct unset {
    std::string path;
    ~unset() { set_immutable(path, false); }
  } unset_at_end{path};
  std::string run;
  {
    running_service first(box, where, "", "first");
    std::optional<int> gone;
    ASSERT_TRUE(
        zul_test::await_flock_and_folder(first.pid, box.where.state_dir + "requests", gone));
    const cancel_asked a = ask(box, where, "1");
    EXPECT_EQ(a.status, 1) << a.out << a.err;
    EXPECT_EQ(count_of(a.out,
                       "a (exp 1): cancelled; cannot be removed: Operation not permitted; "
                       "it does not deploy (run "),
              1u)
        << a.out;
    usleep(5000000);
    EXPECT_EQ(first.out(), "") << first.err();
    EXPECT_TRUE(box.calls_of("ssh").empty()) << first.err();
    const std::vector<std::string> cancelled = runs_in(box, "cancelled");
    ASSERT_EQ(cancelled.size(), 1u);
    run = cancelled[0];
    const kv_fields f = fields_of(box.where.state_dir + "runs/" + run + "/record");
    EXPECT_EQ(f.get("removing"), "1");
    EXPECT_EQ(f.get("cannot_remove"), "Operation not permitted");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(f.get("file_version"),
              std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
                  std::to_string(st.st_size) + " " +
                  std::to_string(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec));
    EXPECT_TRUE(f.get("content_hash"));
  }
  {
    running_service second(box, where, "", "second");
    std::optional<int> gone;
    ASSERT_TRUE(zul_test::await_flock(second.pid, gone));
    usleep(3000000);
    EXPECT_EQ(second.out(), "") << second.err();
    EXPECT_TRUE(box.calls_of("ssh").empty()) << second.err();
    EXPECT_EQ(count_of(second.err(),
                       "a (exp 1): cancelled; cannot be removed: Operation not "
                       "permitted; it does not deploy (run " +
                           run + ")"),
              1u)
        << second.err();
    const std::string out = box.log + "/view.out", err = box.log + "/view.err";
    bool printed = false;
    said_once said;
    zul_test::wait_status(zul_test::fork_to_files(out, err, [&] {
      return static_cast<int>(
          view_queue(box.where.drop_dir, where, std::time(nullptr), stdout, stderr, printed, said));
    }));
    EXPECT_EQ(count_of(slurp(out).value_or(""),
                       "cancelled; cannot be removed: Operation not permitted; it does not "
                       "deploy (run " +
                           run + ")  "),
              1u)
        << slurp(out).value_or("");
    ASSERT_TRUE(set_immutable(path, false));
    fs::remove(path);
    usleep(2500000);
    EXPECT_EQ(fields_of(box.where.state_dir + "runs/" + run + "/record").get("removing"),
              std::nullopt)
        << second.err();
  }
}

// A cancel asked during a build, with a node and with none: the build is ended at once through
// its keeper, the answer comes then, and nothing is pushed or launched.
TEST_F(Cancel, DuringABuildNothingIsPushedOrLaunched) {
  for (const std::string nodes : {"nodes: [t@10.0.0.1]\n", ""}) {
    SCOPED_TRACE(nodes.empty() ? "no nodes" : "one node");
    sandbox one;
    one.add_node("10.0.0.1");
    one.add_experiment_dir("exp42", false);
    site at = slow_site(one);
    zul_test::wrap_program(one, "docker", "echo $$ > \"$ZUL_TEST_LOG/build.pid\"; sleep 3\n", "");
    const std::string text =
        "exp_id: 42\nname: Greenhouse\ntime: 00:10\nfile: sampler\narch: arm\ndir: exp42\n" + nodes;
    one.drop("arm", text);
    running_service service(one, at);
    ASSERT_TRUE(await_file(one.log + "/build.pid", 8000)) << service.err();
    const cancel_asked a = ask(one, at, "42");
    EXPECT_EQ(a.status, 0) << a.out << a.err << service.err();
    EXPECT_EQ(count_of(a.out,
                       "arm (exp 42): cancelled during its build; nothing pushed or "
                       "launched, the file removed, its content kept in run "),
              1u)
        << a.out;
    usleep(300000);
    const pid_t build = static_cast<pid_t>(
        std::strtol(slurp(one.log + "/build.pid").value_or("0").c_str(), nullptr, 10));
    ASSERT_GT(build, 0);
    EXPECT_FALSE(zul_test::runs_in_box(build, one.log)) << "the build was ended";
    EXPECT_TRUE(one.calls_of("ssh").empty()) << service.err();
    EXPECT_TRUE(one.calls_of("ansible-playbook").empty()) << service.err();
    EXPECT_EQ(entries_of(one.where.drop_dir), std::vector<std::string>{});
    const std::vector<std::string> cancelled = runs_in(one, "cancelled");
    ASSERT_EQ(cancelled.size(), 1u) << service.err();
    EXPECT_EQ(slurp(one.where.state_dir + "runs/" + cancelled[0] + "/description"), text);
    EXPECT_EQ(count_of(service.err(), "launched \""), 0u) << service.err();
  }
}

// No service: said, the request gone, exit 2; not root: exit 2 before anything is written;
// a request that names nothing: said, exit 1.
TEST_F(Cancel, NoServiceNotRootOrNothingNamed) {
  zul_test::sandbox::make_dir(box.where.state_dir + "requests", 0700);
  const cancel_asked none = ask(box, where, "5");
  EXPECT_EQ(none.status, 2) << none.err;
  EXPECT_NE(none.err.find("no zul-launcher is running on "), std::string::npos) << none.err;
  EXPECT_EQ(entries_of(box.where.state_dir + "requests"), std::vector<std::string>{});
  running_service service(box, where);
  std::optional<int> gone;
  ASSERT_TRUE(zul_test::await_flock(service.pid, gone));
  const cancel_asked user = ask(box, where, "5", true);
  EXPECT_EQ(user.status, 2) << user.err;
  EXPECT_NE(user.err.find("--cancel is for root alone"), std::string::npos) << user.err;
  for (const std::string& which : {std::string("5"), std::string("20200101T000000Z-exp_5")}) {
    const cancel_asked nothing = ask(box, where, which);
    EXPECT_EQ(nothing.status, 1) << nothing.err;
    EXPECT_NE(nothing.out.find("nothing waiting or running is named "), std::string::npos)
        << nothing.out;
  }
  EXPECT_EQ(entries_of(box.where.state_dir + "requests"), std::vector<std::string>{});
}

// What is not a request of the service's is moved aside, one report each, and never acted
// on; the link's target is untouched.
TEST_F(Cancel, RequestsNotInTheFormatAreMovedAsideOnce) {
  box.drop("a", waiting_description(5));
  running_service service(box, where);
  std::optional<int> gone;
  ASSERT_TRUE(
      zul_test::await_flock_and_folder(service.pid, box.where.state_dir + "requests", gone));
  const std::string requests = box.where.state_dir + "requests/";
  struct stat st {};
  ASSERT_EQ(stat(requests.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  zul_test::write_file(box.root + "/target", "format=1\nexp_id=5\n");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"garbage", "\x01\x02 not a request"},
      {"two", "format=1\nexp_id=5\nrun=x\n"},
      {"big", "format=1\nexp_id=5\n" + std::string(5000, '#') + "\n"},
      {"owner", "format=1\nexp_id=5\n"},
  };
  for (const auto& [name, text] : bad) zul_test::write_file(requests + name, text);
  ASSERT_EQ(chown((requests + "owner").c_str(), zul_test::NOBODY, zul_test::NOBODY), 0);
  fs::create_symlink(box.root + "/target", requests + "link");
  fs::create_directory(requests + "folder");
  ASSERT_GE(await_text(service.err_path, "folder: not a regular file", 5000), 0) << service.err();
  // The folder can be said before the others are moved (under load, a wake later): wait for
  // all six, then a while more, in which none is moved again.
  for (int waited = 0; waited < 5000 && count_of(service.err(), "; moved to ") < 6; waited += 5)
    usleep(5000);
  usleep(500000);
  const std::string err = service.err();
  EXPECT_EQ(count_of(err, "; moved to "), 6u) << err;
  EXPECT_EQ(entries_of(requests), std::vector<std::string>{});
  EXPECT_EQ(entries_of(box.where.state_dir + "aside").size(), 6u);
  EXPECT_EQ(slurp(box.root + "/target"), "format=1\nexp_id=5\n");
  EXPECT_EQ(entries_of(box.where.drop_dir), std::vector<std::string>{"a"});
}

// A served file that is not a file (a folder planted in its place) is moved aside once and
// made anew: a request served is known as such, and the runs' records are not said to fail.
TEST_F(Cancel, ServedEntryThatIsNotAFileIsMovedAsideOnce) {
  fs::create_directories(box.where.state_dir + "served/inside");
  running_service service(box, where);
  std::optional<int> gone;
  ASSERT_TRUE(
      zul_test::await_flock_and_folder(service.pid, box.where.state_dir + "requests", gone));
  for (int round = 0; round < 2; ++round) {
    const cancel_asked a = ask(box, where, "5");
    EXPECT_EQ(a.status, 1) << a.err;
    EXPECT_NE(a.out.find("nothing waiting or running is named exp 5"), std::string::npos) << a.out;
  }
  usleep(300000);
  const std::string err = service.err();
  EXPECT_EQ(count_of(err, "served: not a regular file; moved to " + box.where.state_dir +
                              "aside/served."),
            1u)
      << err;
  EXPECT_EQ(count_of(err, "cannot record runs"), 0u) << err;
  EXPECT_TRUE(fs::is_regular_file(box.where.state_dir + "served"));
}

// An answer that cannot be written (here a folder holds its name; a full state folder does
// the same) is said in the log, which zul-check then points to.
TEST_F(Cancel, AnswerNotWrittenIsReported) {
  running_service service(box, where);
  std::optional<int> gone;
  ASSERT_TRUE(
      zul_test::await_flock_and_folder(service.pid, box.where.state_dir + "requests", gone));
  const std::string requests = box.where.state_dir + "requests/";
  fs::create_directory(requests + "r1.answer");
  zul_test::write_file(requests + "r1.answer/x", "");
  zul_test::write_file(requests + ".r1", "format=1\nexp_id=5\n");
  fs::rename(requests + ".r1", requests + "r1");
  ASSERT_GE(await_text(service.err_path, "r1.answer: cannot write the answer", 5000), 0)
      << service.err();
  EXPECT_FALSE(fs::exists(requests + "r1"));
}

// The scheduler's way is unchanged: a waiting file removed before its start never deploys.
TEST_F(Cancel, WaitingFileRemovedBeforeItsStartNeverDeploys) {
  box.add_node("10.0.0.1");
  const int64_t host = host_clock_ms();
  const int64_t minute = (host / 60000 + 3) * 60000;
  where.clock_offset_ms = minute - 2500 - host;
  box.drop("a", description(1, date_line(minute)));
  running_service service(box, where);
  std::optional<int> gone;
  ASSERT_TRUE(zul_test::await_flock(service.pid, gone));
  usleep(800000);
  fs::remove(box.where.drop_dir + "a");
  usleep(3500000);
  EXPECT_EQ(service.out(), "");
  EXPECT_TRUE(box.calls_of("ssh").empty());
  EXPECT_TRUE(run_names(box).empty());
}

// "--cancel EXP|RUN" goes alone.
TEST(CancelArguments, OneExpIdOrRunAlone) {
  struct row {
    std::vector<std::string> args;
    std::string cancel;  // empty: refused
  };
  const std::vector<row> rows = {
      {{"--cancel", "42"}, "42"},
      {{"--cancel=20200101T000000Z-exp_4"}, "20200101T000000Z-exp_4"},
      {{"--cancel"}, ""},
      {{"--cancel", "a/b"}, ""},
      {{"--cancel", ".."}, ""},
      {{"--cancel", "4", "--json"}, ""},
      {{"--runs", "--cancel", "4"}, ""},
      {{"--cancel="}, ""},
  };
  for (const row& r : rows) {
    const check_command got = parse_check_arguments(r.args);
    const std::string shown = ::testing::PrintToString(r.args);
    EXPECT_EQ(got.action == command_action::run, !r.cancel.empty()) << shown;
    EXPECT_EQ(got.cancel, r.cancel) << shown;
  }
}

// One request names a launched run and a waiting file of the same exp_id: the file goes at
// once, the run is stopped and its node set free, and the one answer tells both.
TEST_F(Cancel, WaitingFileAndLaunchedRunOfOneExpIdInOneAnswer) {
  const std::string home = box.add_node("10.0.0.1");
  where.playbook_stop = box.root + "/no-stop.yml";
  where.playbook_kill_grace = 1;
  zul_test::wrap_program(box, "ansible-playbook", "",
                         "echo $$ > \"$ZUL_TEST_LOG/playbook.pid\"; exec sleep 100000\n");
  box.drop("launched", description(9));
  running_service service(box, where);
  ASSERT_TRUE(await_file(box.log + "/playbook.pid", 8000)) << service.err();
  ASSERT_FALSE(await_state(box, "launched", 5000).empty()) << service.err();
  box.drop("waiting", waiting_description(9));
  const cancel_asked a = ask(box, where, "9");
  EXPECT_EQ(a.status, 0) << a.out << a.err << service.err();
  EXPECT_EQ(count_of(a.out, "waiting (exp 9): cancelled while waiting"), 1u) << a.out;
  EXPECT_EQ(count_of(a.out, "cancelled exp 9: playbook ran "), 1u) << a.out;
  EXPECT_EQ(count_of(a.out, "\n"), 2u) << a.out;
  EXPECT_EQ(entries_of(box.where.drop_dir), std::vector<std::string>{});
  EXPECT_EQ(runs_in(box, "cancelled").size(), 2u) << service.err();
  const std::vector<std::string> left = entries_of(home);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind("exp_9.cancelled-", 0), 0u) << left[0];
  const pid_t playbook =
      static_cast<pid_t>(std::atoi(slurp(box.log + "/playbook.pid").value_or("0").c_str()));
  EXPECT_TRUE(playbook > 0 && !zul_test::runs_in_box(playbook, box.log));
  EXPECT_EQ(entries_of(box.where.state_dir + "requests"), std::vector<std::string>{});
}

// A requests folder that others could write into, or a link, is never taken: the service
// says so once, and zul-check asks nothing through it.
TEST_F(Cancel, RequestsFolderNotRootsAloneIsRefused) {
  const std::string requests = box.where.state_dir + "requests";
  const std::string other = box.root + "/other";
  zul_test::sandbox::make_dir(other, 0700);
  for (const std::string how : {"mode 0755", "owner nobody", "a link"}) {
    SCOPED_TRACE(how);
    fs::remove_all(requests);
    if (how == "a link") {
      fs::create_directories(box.where.state_dir);
      fs::create_directory_symlink(other, requests);
    } else {
      zul_test::sandbox::make_dir(requests, how == "mode 0755" ? 0755 : 0700);
      if (how == "owner nobody") {
        ASSERT_EQ(chown(requests.c_str(), zul_test::NOBODY, zul_test::NOBODY), 0);
      }
    }
    box.drop("a", waiting_description(5));
    running_service service(box, where, "", "refused");
    std::optional<int> gone;
    ASSERT_TRUE(zul_test::await_flock(service.pid, gone));
    ASSERT_GE(await_text(service.err_path, "cancel requests are not taken", 5000), 0)
        << service.err();
    EXPECT_EQ(count_of(service.err(),
                       "is not a folder of root's alone (mode 0700); cancel "
                       "requests are not taken"),
              1u)
        << service.err();
    const cancel_asked a = ask(box, where, "5");
    EXPECT_EQ(a.status, 2) << a.err;
    EXPECT_TRUE(fs::exists(box.where.drop_dir + "a"));
    EXPECT_EQ(entries_of(other), std::vector<std::string>{});
  }
}

// zul-check waits on the folder and on the service's end: a service that ends before it
// answers, an interrupt, or the request gone with no answer (the service could not write it:
// a full state folder) ends the wait, says where things stand, and gives 1.
TEST_F(Cancel, WaitEndsWithTheServiceOrAnInterrupt) {
  zul_test::sandbox::make_dir(box.where.state_dir + "requests", 0700);
  struct row {
    std::string how;
    std::string said_so;
    std::string out;
  };
  const std::string nothing = "no run of it is recorded as going on\n";
  const std::vector<row> ends = {
      {"service ended", "zul-launcher ended before it answered; where things stand:", nothing},
      {"interrupt", "interrupted; the request withdrawn; where things stand:", nothing},
      {"removed",
       "the request was taken away with no answer (see the service's log); where "
       "things stand:",
       nothing},
      // zul-check's removal fails: it does not say withdrawn.
      {"stuck",
       "interrupted; the request could not be withdrawn (Operation not permitted): the "
       "service may have taken it; where things stand:",
       nothing},
      // A run the request cancelled is where things stand too.
      {"cancelled by it", "interrupted; the request withdrawn; where things stand:",
       "run 20200101T000000Z-exp_5: cancelled\n"},
  };
  // The shortest bound (30 s), should a wait not end.
  where.playbook_kill_grace = 0;
  where.run_grace = 0;
  const std::string requests = box.where.state_dir + "requests";
  for (const auto& [how, said_so, said_out] : ends) {
    SCOPED_TRACE(how);
    // A process that holds the state folder's lock as the service does, and never answers.
    const std::string lock = box.where.state_dir + "lock";
    const pid_t fake = fork();
    if (fake == 0) {
      const int fd = open(lock.c_str(), O_RDONLY | O_CREAT, 0600);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(126);
      execlp("sleep", "sleep", "1000", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int round = 0; round < 300 && !zul_test::holds_flock(fake); ++round) usleep(10000);
    ASSERT_TRUE(zul_test::holds_flock(fake));
    const std::string out = box.log + "/wait.out", err = box.log + "/wait.err";
    const pid_t asker =
        zul_test::fork_to_files(out, err, [&] { return ask_cancel(where, "5", stdout, stderr); });
    EXPECT_NE(await_request(requests), "");
    usleep(100000);
    const std::string run = box.where.state_dir + "runs/20200101T000000Z-exp_5/";
    bool stuck = false;
    if (how == "stuck") {
      stuck = set_immutable(requests, true);
      if (!stuck) {
        kill(asker, SIGKILL);
        zul_test::wait_status(asker);
        kill(fake, SIGKILL);
        zul_test::wait_status(fake);
        continue;
      }
    }
    if (how == "cancelled by it") {
      fs::create_directories(run);
      kv_fields rec;
      rec.add("exp_id", "5");
      rec.add("state", "cancelled");
      rec.add("cancel_request", entries_of(requests).at(0));
      zul_test::write_file(run + "record", kv_text(rec));
    }
    if (how == "removed") {
      for (const std::string& name : entries_of(requests)) fs::remove(requests + "/" + name);
    } else if (how == "service ended") {
      kill(fake, SIGKILL);
    } else {
      kill(asker, SIGINT);
    }
    EXPECT_EQ(zul_test::exit_status(zul_test::wait_status(asker)), 1);
    if (stuck) {
      set_immutable(requests, false);
      EXPECT_EQ(entries_of(requests).size(), 1u) << "left where it was";
      for (const std::string& name : entries_of(requests)) fs::remove(requests + "/" + name);
    }
    fs::remove_all(run);
    const std::string said = slurp(err).value_or("");
    EXPECT_NE(said.find(said_so), std::string::npos) << said;
    EXPECT_EQ(slurp(out), said_out);
    EXPECT_EQ(entries_of(requests), std::vector<std::string>{});
    kill(fake, SIGKILL);
    zul_test::wait_status(fake);
  }
}

// A request that zul-check could not withdraw is served once the service that was held still
// (stopped) goes on: a file of its exp_id handed in after it is another experiment, and stays.
TEST_F(Cancel, FileHandedInAfterARequestIsNotCancelledByIt) {
  box.add_node("10.0.0.1");
  box.drop("before", waiting_description(5));
  running_service service(box, where);
  std::optional<int> gone;
  ASSERT_TRUE(
      zul_test::await_flock_and_folder(service.pid, box.where.state_dir + "requests", gone));
  ASSERT_EQ(kill(service.pid, SIGSTOP), 0);
  const std::string requests = box.where.state_dir + "requests";
  const std::string out = box.log + "/ask.out", err = box.log + "/ask.err";
  const pid_t asker =
      zul_test::fork_to_files(out, err, [&] { return ask_cancel(where, "5", stdout, stderr); });
  const std::string request = await_request(requests);
  ASSERT_NE(request, "") << entries_of(requests).size();
  if (!set_immutable(requests, true)) {
    kill(asker, SIGKILL);
    zul_test::wait_status(asker);
    GTEST_SKIP() << "no immutable folders on this file system";
  }
  kill(asker, SIGINT);
  EXPECT_EQ(zul_test::exit_status(zul_test::wait_status(asker)), 1);
  ASSERT_TRUE(set_immutable(requests, false));
  EXPECT_NE(slurp(err).value_or("").find("the service may have taken it"), std::string::npos)
      << slurp(err).value_or("");
  // Resubmitted after the request.
  usleep(50000);
  box.drop("after", waiting_description(5) + "# again\n");
  ASSERT_EQ(kill(service.pid, SIGCONT), 0);
  ASSERT_GE(await_text(requests + "/" + request + ".answer", "line=", 8000), 0) << service.err();
  const std::string answer = slurp(requests + "/" + request + ".answer").value_or("");
  EXPECT_NE(answer.find("before (exp 5): cancelled while waiting"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("after"), std::string::npos) << answer;
  usleep(300000);
  EXPECT_EQ(entries_of(box.where.drop_dir), std::vector<std::string>{"after"}) << service.err();
  EXPECT_EQ(runs_in(box, "cancelled").size(), 1u) << service.err();
}

// A served request that stays (it cannot be removed) and whose answer cannot be written: served
// once, and not again at the following scans nor after a restart, whether it touched a run (its
// record names it) or nothing (the served file does); a file of its exp_id handed in after it
// is left alone.
TEST_F(Cancel, RequestThatStaysIsServedOnceAcrossRestarts) {
  box.add_node("10.0.0.1");
  where.poll_interval = 1;
  // zul-check's longest wait at its shortest: 30 s.
  where.playbook_kill_grace = 0;
  where.run_grace = 0;
  where.push_deadline = 0;
  const int64_t asked = host_clock_ms();
  box.drop("a", waiting_description(5));
  const std::string requests = box.where.state_dir + "requests/";
  zul_test::sandbox::make_dir(requests, 0700);
  std::vector<std::string> stuck;
  struct unset {
    std::vector<std::string>& paths;
    ~unset() {
      for (const std::string& p : paths) set_immutable(p, false);
    }
  } unset_at_end{stuck};
  usleep(50000);
  for (const auto& [name, id] : {std::pair{"r1", "5"}, std::pair{"r2", "77"}}) {
    zul_test::write_file(requests + name, std::string("format=1\nexp_id=") + id + "\n");
    fs::create_directory(requests + name + ".answer");
    zul_test::write_file(requests + name + ".answer/x", "");
    if (!set_immutable(requests + name, true)) GTEST_SKIP() << "no immutable files here";
    stuck.push_back(requests + name);
  }
  {
    running_service first(box, where, "", "first");
    ASSERT_GE(await_text(first.err_path, "a (exp 5): cancelled while waiting", 5000), 0)
        << first.err();
    usleep(50000);
    box.drop("b", waiting_description(5) + "# handed in after\n");
    usleep(3000000);
    EXPECT_EQ(count_of(first.err(), "r1.answer: cannot write the answer"), 1u) << first.err();
    EXPECT_EQ(count_of(first.err(), "r2.answer: cannot write the answer"), 1u) << first.err();
    EXPECT_EQ(count_of(first.err(), "cancelled while waiting"), 1u) << first.err();
    EXPECT_EQ(fields_of(box.where.state_dir + "served").all("request"),
              std::vector<std::string>{"r2"});
  }
  running_service second(box, where, "", "second");
  std::optional<int> gone;
  ASSERT_TRUE(zul_test::await_flock(second.pid, gone));
  usleep(2500000);
  EXPECT_EQ(count_of(second.err(), "cannot write the answer"), 0u) << second.err();
  EXPECT_EQ(count_of(second.err(), "cancelled while waiting"), 0u) << second.err();
  EXPECT_EQ(entries_of(box.where.drop_dir), std::vector<std::string>{"b"}) << second.err();
  EXPECT_EQ(runs_in(box, "cancelled").size(), 1u);
  // Past zul-check's longest wait each one is said once; moving an immutable file fails too.
  usleep(static_cast<useconds_t>(std::max<int64_t>(asked + 33000 - host_clock_ms(), 0) * 1000));
  for (const std::string name : {"r1", "r2"}) {
    EXPECT_EQ(count_of(second.err(), "requests/" + name +
                                         ": served already, and it cannot be removed (Operation "
                                         "not permitted) nor moved aside (Operation not "
                                         "permitted); it is not served again"),
              1u)
        << second.err();
  }
}

namespace {

// zul-check in a mount namespace whose boot id is another than the service's (a container's
// service under a sandbox reads the host's): the service is found by its lock all the same,
// before the request is written, and the cancel is done and answered.
TEST_F(Cancel, ServiceReadingAnotherBootIdIsFoundByItsLock) {
  if (geteuid() != 0) GTEST_SKIP() << "bind mounts need root";
  box.drop("a", waiting_description(5));
  running_service service(box, where);
  std::optional<int> gone;
  ASSERT_TRUE(
      zul_test::await_flock_and_folder(service.pid, box.where.state_dir + "requests", gone));
  const std::string other = box.root + "/boot_id";
  zul_test::write_file(other, "00000000-1111-2222-3333-444444444444\n");
  const std::string out = box.log + "/ask.out", err = box.log + "/ask.err";
  const int status = zul_test::in_mount_namespace([&] {
    if (mount(other.c_str(), "/proc/sys/kernel/random/boot_id", nullptr, MS_BIND, nullptr) != 0)
      return zul_test::CANNOT_MOUNT;
    if (boot_id() != "00000000-1111-2222-3333-444444444444") return zul_test::CANNOT_MOUNT;
    const pid_t pid =
        zul_test::fork_to_files(out, err, [&] { return ask_cancel(where, "5", stdout, stderr); });
    return zul_test::exit_status(zul_test::wait_status(pid));
  });
  if (status == zul_test::CANNOT_MOUNT) GTEST_SKIP() << "cannot bind a boot id here";
  EXPECT_EQ(status, 0) << slurp(out).value_or("") << slurp(err).value_or("");
  EXPECT_EQ(count_of(slurp(out).value_or(""), "cancelled while waiting"), 1u)
      << slurp(err).value_or("");
  EXPECT_EQ(entries_of(box.where.drop_dir), std::vector<std::string>{});
  // With the service gone, nothing is written for nobody.
  kill(service.pid, SIGTERM);
  ASSERT_TRUE(service.ended_within(5));
  const cancel_asked none = ask(box, where, "5");
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("no zul-launcher is running on "), std::string::npos) << none.err;
  EXPECT_EQ(entries_of(box.where.state_dir + "requests"), std::vector<std::string>{});
}

// A folder put as the state folder's lock, and one as its service file: each goes to aside/
// with one warning, is made anew, and the service records and takes cancels; a second
// service with another drop folder on the same state folder ends with status 1. When the
// lock still cannot be had (aside/ is a file), the service deploys unrecorded, takes no
// cancel, and says so once.
TEST_F(Runs, StateEntriesThatAreNotFilesAreMovedAsideAndTheLockTaken) {
  box.add_node("10.0.0.1");
  hold_playbook(box);
  fs::create_directories(box.where.state_dir + "lock/inside");
  fs::create_directories(box.where.state_dir + "service");
  box.drop("a", description(1));
  running_service first(box, where, "", "first");
  ASSERT_FALSE(await_state(box, "launched", 5000).empty()) << first.err();
  usleep(200000);
  const std::string err = first.err();
  EXPECT_EQ(
      count_of(err, "lock: not a regular file; moved to " + box.where.state_dir + "aside/lock."),
      1u)
      << err;
  EXPECT_EQ(count_of(err, "service: not a regular file; moved to " + box.where.state_dir +
                              "aside/service."),
            1u)
      << err;
  EXPECT_EQ(count_of(err, "cannot record runs"), 0u) << err;
  EXPECT_TRUE(fs::is_regular_file(box.where.state_dir + "lock"));
  EXPECT_TRUE(fs::is_regular_file(box.where.state_dir + "service"));
  EXPECT_TRUE(fs::is_directory(box.where.state_dir + "requests"));

  site elsewhere = where;
  elsewhere.drop_dir = box.root + "/toflash2/";
  zul_test::sandbox::make_dir(elsewhere.drop_dir, 0755);
  running_service second(box, elsewhere, "", "second");
  const std::optional<int> ended = second.ended_within(5);
  ASSERT_TRUE(ended) << second.err();
  EXPECT_EQ(zul_test::exit_status(*ended), 1) << second.err();
  EXPECT_NE(second.err().find("another zul-launcher is using the state folder"), std::string::npos)
      << second.err();
  release_playbook(box);
  kill(first.pid, SIGTERM);
  ASSERT_TRUE(first.ended_within(5));

  sandbox one;
  one.add_node("10.0.0.1");
  fs::create_directories(one.where.state_dir + "lock");
  zul_test::write_file(one.where.state_dir + "aside", "not a folder\n");
  one.drop("b", description(2));
  running_service blocked(one, slow_site(one), "", "blocked");
  ASSERT_GE(await_text(blocked.err_path, "(exp 2): launched", 5000), 0) << blocked.err();
  usleep(300000);
  EXPECT_EQ(count_of(blocked.err(),
                     "cannot record runs in " + one.where.state_dir + ": cannot lock it: "),
            1u)
      << blocked.err();
  EXPECT_EQ(run_names(one), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(one.where.state_dir + "requests")) << "no cancel is taken";
}

using NodeLedger = service_fixture;

// Each push's outcome reaches the node's ledger file, with its class and its run: one node
// reached, one refusing ssh, one whose shell fails; two spellings of one node are one file.
TEST_F(NodeLedger, PushesLeaveTheirOutcomeInTheLedger) {
  box.add_node("10.0.0.1");
  box.add_node("10.0.0.3");
  // Where the push makes its folder, a file: its mkdir fails on the node.
  zul_test::write_file(box.nodes + "/10.0.0.3/exp_1", "");
  box.add_experiment_dir("exp42", false);
  box.drop("a",
           "exp_id: 1\nname: L\ndate: 2019-05-20T14:30\ntime: 00:10\nfile: f\narch: arm\n"
           "dir: exp42\nnodes: [s@10.0.0.1, s@10.0.0.2, s@10.0.0.3]\n");
  running_service service(box, where);
  const std::string dir = await_state(box, "ended", 8000);
  ASSERT_FALSE(dir.empty()) << service.err();
  kill(service.pid, SIGTERM);
  ASSERT_TRUE(service.ended_within(10));
  const std::string run = run_names(box)[0];
  const std::string nodes = box.where.state_dir + "nodes/";
  struct row {
    const char* node;
    const char* klass;
    const char* failures;
    const char* reason;
  } const rows[] = {
      {"10.0.0.1", "ok", "0", nullptr},
      {"10.0.0.2", "unreachable", "1", "refused"},
      {"10.0.0.3", "node", "1", "exit status 1: "},
  };
  for (const row& r : rows) {
    const kv_fields f = fields_of(nodes + r.node);
    SCOPED_TRACE(r.node);
    EXPECT_EQ(f.get("node"), r.node);
    EXPECT_EQ(f.get("class"), r.klass);
    EXPECT_EQ(f.get("failures"), r.failures);
    EXPECT_EQ(f.get("operation"), "push");
    EXPECT_EQ(f.get("run"), run);
    const std::string reason = f.get("reason").value_or("");
    EXPECT_TRUE(reason.starts_with(r.reason ? r.reason : "")) << reason;
  }
  EXPECT_FALSE(fs::exists(nodes + ".new"));
}

// zul-check --forget-node clears one node through the requests folder, spelt as the file
// spells it; a node the ledger does not hold, and a kind of request the service does not know,
// are answered so, and nothing else changes.
TEST_F(NodeLedger, ForgetNodeClearsOneThroughARequest) {
  const std::string nodes = box.where.state_dir + "nodes/";
  fs::create_directories(nodes);
  for (const char* node : {"10.0.0.7", "10.0.0.8"}) {
    ledger_entry e;
    e.node = node;
    e.failures = 3;
    e.klass = node_class::node;
    e.reason = "exit status 1";
    e.operation = "push";
    zul_test::write_file(nodes + node, ledger_text(e));
  }
  running_service service(box, where);
  std::optional<int> gone;
  ASSERT_TRUE(
      zul_test::await_flock_and_folder(service.pid, box.where.state_dir + "requests", gone));
  const auto forget = [&](const std::string& address) {
    const std::string out = box.log + "/forget.out", err = box.log + "/forget.err";
    const pid_t pid = zul_test::fork_to_files(
        out, err, [&] { return ask_forget_node(where, address, stdout, stderr); });
    const int status = zul_test::exit_status(zul_test::wait_status(pid));
    return std::make_pair(status, slurp(out).value_or("") + slurp(err).value_or(""));
  };
  const auto [status, said] = forget("010.0.0.7.");
  EXPECT_EQ(status, 1) << said << "a name, not the address";
  const auto [cleared, told] = forget("10.0.0.7.");
  EXPECT_EQ(cleared, 0) << told;
  EXPECT_EQ(
      told,
      "node 10.0.0.7. forgotten (it had failed 3 operations in a row, last: exit status 1)\n");
  EXPECT_FALSE(fs::exists(nodes + "10.0.0.7"));
  EXPECT_TRUE(fs::exists(nodes + "10.0.0.8"));
  // A later zul-check's kind of request: answered, never set aside.
  const std::string requests = box.where.state_dir + "requests/";
  zul_test::write_file(requests + ".x", "format=1\nkind=repaint\n");
  fs::rename(requests + ".x", requests + "x");
  ASSERT_TRUE(await_file(requests + "x.answer", 5000));
  EXPECT_EQ(fields_of(requests + "x.answer").all("line"),
            std::vector<std::string>{"request of kind \"repaint\" not understood"});
  EXPECT_EQ(fields_of(requests + "x.answer").get("ok"), "0");
  EXPECT_FALSE(fs::exists(box.where.state_dir + "aside"));
}

// A node whose last three pushes failed is named at first sight and left out at the start,
// as a refused address is: nothing is pushed to it, the others deploy.
TEST_F(NodeLedger, NodeFailingItsLastPushesIsLeftOutAtTheStart) {
  box.add_node("10.0.0.1");
  box.add_experiment_dir("exp42", false);
  const std::string nodes = box.where.state_dir + "nodes/";
  fs::create_directories(nodes);
  ledger_entry e;
  e.node = "10.0.0.2";
  e.failures = 3;
  e.klass = node_class::unreachable;
  e.reason = "refused";
  e.operation = "push";
  e.last_failure = std::time(nullptr) - 7210;
  zul_test::write_file(nodes + "10.0.0.2", ledger_text(e));
  box.drop("a",
           "exp_id: 1\nname: Q\ndate: 2019-05-20T14:30\ntime: 00:10\nfile: f\narch: arm\n"
           "dir: exp42\nnodes: [s@10.0.0.1, s@10.0.0.2]\n");
  running_service service(box, where);
  const std::string dir = await_state(box, "ended", 8000);
  ASSERT_FALSE(dir.empty()) << service.err();
  const std::string err = service.err();
  EXPECT_NE(err.find(": node 10.0.0.2 quarantined: failed its last 3 operations (last: push, "
                     "refused, 2 h ago); it is left out of the push and the inventory, the "
                     "others deploy"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("with 1 node in the inventory, 1 left out"), std::string::npos) << err;
  const kv_fields f = fields_of(dir + "record");
  EXPECT_EQ(f.all("node"), std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(
      f.all("left_out"),
      std::vector<std::string>{
          "10.0.0.2\tquarantined: failed its last 3 operations (last: push, refused, 2 h ago)"});
  for (const zul_test::call& c : box.calls_of("ssh")) {
    for (const std::string& arg : c.args) EXPECT_EQ(arg.find("10.0.0.2"), std::string::npos);
  }
}

// Each node's line of the playbook's recap reaches its ledger file at the playbook's end.
TEST_F(NodeLedger, RecapLinesLeaveTheirOutcomeInTheLedger) {
  box.add_node("10.0.0.1");
  box.add_node("10.0.0.2");
  box.add_experiment_dir("exp42", false);
  zul_test::wrap_program(box, "ansible-playbook", "",
                         "printf 'PLAY RECAP ***\\n10.0.0.1 : ok=2 changed=0 unreachable=0 "
                         "failed=1 skipped=0\\n10.0.0.2 : ok=2 changed=0 unreachable=0 "
                         "failed=0 skipped=0\\n'\n");
  box.drop("a",
           "exp_id: 1\nname: R\ndate: 2019-05-20T14:30\ntime: 00:10\nfile: f\narch: arm\n"
           "dir: exp42\nnodes: [s@10.0.0.1, s@10.0.0.2]\n");
  running_service service(box, where);
  const std::string dir = await_state(box, "ended", 8000);
  ASSERT_FALSE(dir.empty()) << service.err();
  kill(service.pid, SIGTERM);
  ASSERT_TRUE(service.ended_within(10));
  ASSERT_EQ(fields_of(dir + "record").all("recap").size(), 2u) << service.err();
  const std::string nodes = box.where.state_dir + "nodes/";
  const kv_fields failed = fields_of(nodes + "10.0.0.1");
  EXPECT_EQ(failed.get("class"), "node");
  EXPECT_EQ(failed.get("reason"), "recap: failed=1");
  EXPECT_EQ(failed.get("operation"), "playbook");
  const kv_fields fine = fields_of(nodes + "10.0.0.2");
  EXPECT_EQ(fine.get("class"), "ok");
  EXPECT_EQ(fine.get("operation"), "playbook");
}

// Three nodes refusing alike in one push is the host's fault (its network, its ssh): none is
// counted, so none can be quarantined for it.
TEST_F(NodeLedger, TheSameFailureOnEveryNodeIsTheHostsAndCountsForNone) {
  box.add_experiment_dir("exp42", false);
  const std::string text =
      "exp_id: 1\nname: H\ndate: 2019-05-20T14:30\ntime: 00:10\nfile: f\narch: arm\n"
      "dir: exp42\nnodes: [s@10.0.0.1, s@10.0.0.2, s@10.0.0.3]\n";
  box.drop("a", text);
  running_service service(box, where);
  ASSERT_FALSE(await_state(box, "ended", 8000).empty()) << service.err();
  kill(service.pid, SIGTERM);
  ASSERT_TRUE(service.ended_within(10));
  EXPECT_NE(service.err().find("0 left out, 3 failed their push"), std::string::npos)
      << service.err();
  EXPECT_EQ(entries_of(box.where.state_dir + "nodes"), std::vector<std::string>{})
      << "no node's file made";
}

}  // namespace

// --- Builds: each stepped beside every other run, in slots of their own.

using Builds = service_fixture;

// An experiment that builds its binary in the folder dir (none there yet), on one node.
std::string building(int id, const std::string& dir, const std::string& address = "10.0.0.1") {
  return "exp_id: " + std::to_string(id) + "\nname: Firmware\ntime: 00:10\nfile: sampler\n" +
         "arch: arm\ndir: " + dir + "\nnodes: [t@" + address + "]\n";
}

// The folder dir (no out.bin in it) whose builds take seconds ("never": no end).
void set_build_seconds(const sandbox& box, const std::string& dir, const std::string& seconds) {
  box.add_experiment_dir(dir, false);
  zul_test::write_file(box.where.files_root + dir + "/build-seconds", seconds + "\n");
}

// During a 30 s build, a run of the same scan is launched and its playbook's end reported
// with its own running time, a file due at a later minute starts at that minute, and a
// cancel of the building run is answered at once: its build ended, nothing pushed or launched.
TEST_F(Builds, ALongBuildHoldsUpNoOtherStartEndOrCancel) {
  box.add_node("10.0.0.1");
  box.add_node("10.0.0.2");
  set_build_seconds(box, "fw", "30");
  zul_test::wrap_program(box, "ansible-playbook", "sleep 1\n", "");
  const int64_t host = host_clock_ms();
  const int64_t minute = (host / 60000 + 3) * 60000;
  where.clock_offset_ms = minute - 5000 - host;
  const std::string text = building(5, "fw");
  box.drop("a", text);
  // Each on a node of its own: a file on a node another holds is refused.
  box.add_node("10.0.0.3");
  box.drop("c", description_on(9, "10.0.0.2"));
  box.drop("b", description_on(8, "10.0.0.3", date_line(minute)));
  running_service service(box, where);
  ASSERT_TRUE(await_file(box.where.files_root + "fw/build.pids", 8000)) << service.err();
  EXPECT_GE(await_text(service.err_path,
                       "c (exp 9): the playbook of \"Greenhouse\" ended with exit status 0 "
                       "after 1 s",
                       8000),
            0)
      << service.err();
  const int64_t seen = await_text(service.out_path, start_message(8), 10000);
  ASSERT_GE(seen, 0) << service.err();
  EXPECT_LT(seen + where.clock_offset_ms - minute, 3000) << "late";
  ASSERT_GE(await_text(service.err_path, "b (exp 8): launched", 8000), 0) << service.err();
  const int64_t asked = host_clock_ms();
  const cancel_asked a = ask(box, where, "5");
  EXPECT_LT(host_clock_ms() - asked, 8000) << "the build was waited for";
  EXPECT_EQ(a.status, 0) << a.out << a.err << service.err();
  EXPECT_NE(a.out.find("a (exp 5): cancelled during its build; nothing pushed or launched, the "
                       "file removed, its content kept in run "),
            std::string::npos)
      << a.out;
  EXPECT_FALSE(fs::exists(box.where.files_root + "fw/out.bin"));
  EXPECT_EQ(await_playbooks(box, 2), 2u);
  EXPECT_EQ(count_of(service.err(), "a (exp 5): launched"), 0u) << service.err();
  const std::vector<std::string> cancelled = runs_in(box, "cancelled");
  ASSERT_EQ(cancelled.size(), 1u) << service.err();
  EXPECT_EQ(slurp(box.where.state_dir + "runs/" + cancelled[0] + "/description"), text);
  EXPECT_EQ(fields_of(box.where.state_dir + "runs/" + cancelled[0] + "/record").get("build"), "");
}

// Four builds due at once, two slots: two run side by side, never three; a build of a folder
// another build is making waits for it and then builds nothing, its out.bin being there; a
// cancel of a run that came later and waits for its slot is answered at once, and it never
// builds.
TEST_F(Builds, TwoSlotsOneBuildOfAFolderAtATime) {
  box.add_node("10.0.0.1");
  where.build_parallel = 2;
  for (const char* dir : {"fw1", "fw2", "fw3", "fw4"}) set_build_seconds(box, dir, "5");
  zul_test::wrap_program(box, "docker", "echo start >> \"$ZUL_TEST_LOG/builds\"\n",
                         "echo end >> \"$ZUL_TEST_LOG/builds\"\n");
  // Each on a node of its own: a file on a node another holds is refused.
  for (const char* node : {"10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.6"}) box.add_node(node);
  box.drop("a", building(1, "fw1"));
  box.drop("b", building(2, "fw2", "10.0.0.2"));
  box.drop("d", building(3, "fw1", "10.0.0.3"));
  box.drop("e", building(4, "fw3", "10.0.0.4"));
  // The manager's messages, read as they come (a full socket would hold the service up).
  manager_socket manager(box.root);
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    for (;;) {
      const std::optional<std::string> m = manager.next(60000);
      if (FILE* f = m ? std::fopen((box.log + "/manager").c_str(), "a") : nullptr) {
        std::fprintf(f, "%s\n", m->c_str());
        std::fclose(f);
      }
    }
  }
  running_service service(box, where, manager.path);
  ASSERT_GE(await_text(box.log + "/builds", "start\nstart\n", 8000), 0) << service.err();
  box.drop("f", building(6, "fw4", "10.0.0.6"));
  ASSERT_GE(await_text(service.out_path, "[6] Firmware", 8000), 0) << service.err();
  // The status line counts the builds and names the run that waits for a slot.
  EXPECT_GE(await_text(box.log + "/manager", "deploying, 2 builds running, exp ", 4000), 0)
      << slurp(box.log + "/manager").value_or("");
  EXPECT_NE(slurp(box.log + "/manager").value_or("").find("\"Firmware\" waiting for a build slot"),
            std::string::npos);
  kill(reader, SIGKILL);
  zul_test::wait_status(reader);
  const cancel_asked a = ask(box, where, "6");
  EXPECT_EQ(a.status, 0) << a.out << a.err << service.err();
  EXPECT_NE(a.out.find("f (exp 6): cancelled while waiting for a build slot; nothing built, "
                       "pushed or launched, the file removed, its content kept in run "),
            std::string::npos)
      << a.out;
  EXPECT_EQ(count_of(slurp(box.log + "/builds").value_or(""), "end"), 0u) << "answered at once";
  EXPECT_EQ(await_playbooks(box, 4, 20000), 4u) << service.err();
  // The order of the builds' starts and ends: at most two between a start and an end.
  const std::string log = slurp(box.log + "/builds").value_or("");
  int running = 0, most = 0;
  for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
    running += log.compare(at, 5, "start") == 0 ? 1 : -1;
    most = std::max(most, running);
  }
  EXPECT_EQ(most, 2) << log;
  EXPECT_EQ(count_of(log, "start"), 3u) << "fw1 once, fw2, fw3; fw4 never: " << log;
  EXPECT_FALSE(fs::exists(box.where.files_root + "fw4/out.bin"));
  // Of the two runs of fw1, one built it and the other took what it left.
  for (const char* file : {"a (exp 1)", "b (exp 2)", "d (exp 3)", "e (exp 4)"})
    EXPECT_GE(await_text(service.err_path, std::string(file) + ": launched", 8000), 0) << file;
  const std::string err = service.err();
  EXPECT_EQ(count_of(err, "launched \"Firmware\" with 1 node in the inventory"), 4u) << err;
  EXPECT_EQ(count_of(err, "; build: ok"), 3u) << err;
}

// SIGHUP during a build or during pushes stops nothing: the build ends, the pushes end, the
// run is launched. SIGTERM during a build ends the service at once by the signal, and the
// next start finds the run stopped and deploys the file anew.
TEST_F(Builds, HangupStopsNothingTerminationWaitsForNoBuild) {
  for (const bool pushes : {false, true}) {
    SCOPED_TRACE(pushes ? "during pushes" : "during a build");
    sandbox one;
    one.add_node("10.0.0.1");
    site at = slow_site(one);
    set_build_seconds(one, "fw", pushes ? "0" : "2");
    if (pushes) hold_pushes_per_node(one);
    one.drop("a", building(5, "fw"));
    running_service service(one, at);
    if (pushes) {
      ASSERT_GE(await_text(one.log + "/pushes", "start 10.0.0.1", 8000), 0) << service.err();
    } else {
      ASSERT_TRUE(await_file(one.where.files_root + "fw/build.pids", 8000)) << service.err();
    }
    ASSERT_EQ(kill(service.pid, SIGHUP), 0);
    usleep(300000);
    if (pushes) zul_test::write_file(one.log + "/release-10.0.0.1", "");
    EXPECT_GE(await_text(service.err_path, "a (exp 5): launched", 8000), 0) << service.err();
    EXPECT_FALSE(service.ended_within(0));
  }
  // A sandbox of its own: each one's end takes the stand-ins' log away from the one before.
  sandbox term;
  const site at = slow_site(term);
  set_build_seconds(term, "fw", "never");
  term.add_node("10.0.0.1");
  term.drop("a", building(5, "fw"));
  {
    running_service service(term, at);
    ASSERT_TRUE(await_file(term.where.files_root + "fw/build.pids", 8000)) << service.err();
    ASSERT_EQ(kill(service.pid, SIGTERM), 0);
    EXPECT_TRUE(ended_by(service.ended_within(2), SIGTERM)) << service.err();
    EXPECT_EQ(runs_in(term, "building").size(), 1u);
  }
  zul_test::write_file(term.where.files_root + "fw/build-seconds", "0\n");
  running_service again(term, at, "", "again");
  EXPECT_GE(await_text(again.err_path, "a (exp 5): launched", 10000), 0) << again.err();
  EXPECT_EQ(runs_in(term, "stopped").size(), 1u);
  EXPECT_EQ(await_playbooks(term, 1), 1u);
}

// A build that never ends, deaf to SIGTERM, is ended at its deadline with all it started and
// said once as a failed build; the run goes on as after any failed build: launched.
TEST_F(Builds, OneThatNeverEndsIsEndedAtItsDeadline) {
  box.add_node("10.0.0.1");
  where.build_deadline = 1;
  where.push_kill_grace = 1;
  set_build_seconds(box, "fw", "never");
  box.drop("a", building(5, "fw"));
  running_service service(box, where);
  ASSERT_TRUE(await_file(box.where.files_root + "fw/build.pids", 8000)) << service.err();
  const std::string pids = slurp(box.where.files_root + "fw/build.pids").value_or("");
  ASSERT_GE(await_text(service.err_path, "a (exp 5): launched", 20000), 0) << service.err();
  EXPECT_EQ(await_playbooks(box, 1), 1u);
  const std::string err = service.err();
  EXPECT_EQ(count_of(err,
                     "a (exp 5): the build of \"Firmware\" failed (no end after 1 s); the "
                     "playbook starts without a fresh out.bin\n"),
            1u)
      << err;
  EXPECT_EQ(count_of(err, "; build: no end after 1 s"), 1u) << err;
  const std::vector<std::string> runs = run_names(box);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(fields_of(box.where.state_dir + "runs/" + runs[0] + "/record").get("build"),
            "no end after 1 s");
  // The stand-in and its sleep went with the build (a zombie has ended).
  for (size_t at = 0; at < pids.size(); at = pids.find('\n', at) + 1) {
    const std::string pid = pids.substr(at, pids.find('\n', at) - at);
    const std::string stat = slurp("/proc/" + pid + "/stat").value_or("");
    const size_t close = stat.rfind(')');
    EXPECT_TRUE(close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) << pid;
  }
}

// A service killed (SIGKILL) while a run builds, waits for a build slot or pushes: the next
// start makes each such run stopped, deploys its file anew, and launches each file once.
TEST_F(Builds, KilledInEachStepEachFileIsLaunchedOnce) {
  enum class step { building, slot, pushing };
  for (const step at : {step::building, step::slot, step::pushing}) {
    SCOPED_TRACE(at == step::building ? "building" : at == step::slot ? "slot" : "pushing");
    sandbox one;
    one.add_node("10.0.0.1");
    site where_one = slow_site(one);
    where_one.build_parallel = 1;
    size_t files = 1;
    if (at == step::pushing) {
      set_build_seconds(one, "fw", "0");
      hold_pushes_per_node(one);
    } else {
      set_build_seconds(one, "fw", "never");
    }
    one.drop("a", building(5, "fw"));
    if (at == step::slot) {
      set_build_seconds(one, "fw2", "never");
      // On a node of its own: a file on a node another holds is refused.
      one.add_node("10.0.0.2");
      one.drop("b", building(6, "fw2", "10.0.0.2"));
      files = 2;
    }
    {
      running_service first(one, where_one, "", "first");
      if (at == step::pushing) {
        ASSERT_GE(await_text(one.log + "/pushes", "start 10.0.0.1", 8000), 0) << first.err();
      } else {
        ASSERT_TRUE(await_file(one.where.files_root + "fw/build.pids", 8000) ||
                    await_file(one.where.files_root + "fw2/build.pids", 100))
            << first.err();
        usleep(200000);
      }
      ASSERT_EQ(kill(first.pid, SIGKILL), 0);
      first.ended_within(2);
    }
    EXPECT_EQ(runs_in(one, at == step::pushing ? "pushing" : "building").size(), files);
    for (const char* dir : {"fw", "fw2"}) {
      if (fs::exists(one.where.files_root + dir + "/build-seconds"))
        zul_test::write_file(one.where.files_root + dir + "/build-seconds", "0\n");
    }
    zul_test::write_file(one.log + "/release-10.0.0.1", "");
    running_service again(one, where_one, "", "again");
    EXPECT_GE(await_text(again.err_path, "a (exp 5): launched", 15000), 0) << again.err();
    if (at == step::slot) {
      EXPECT_GE(await_text(again.err_path, "b (exp 6): launched", 15000), 0) << again.err();
    }
    EXPECT_EQ(await_playbooks(one, files), files);
    usleep(300000);
    EXPECT_EQ(one.calls_of("ansible-playbook").size(), files) << "each launched once";
    EXPECT_EQ(runs_in(one, "stopped").size(), files) << again.err();
    EXPECT_EQ(entries_of(one.where.drop_dir), std::vector<std::string>{});
  }
}
