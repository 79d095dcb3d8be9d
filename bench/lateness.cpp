// How late starts come: the service's wake-ups beside the plain 10 s loop, in one run, and a
// 128-node experiment's launch beside its pushes. Run by hand (zul_lateness, as root: the
// stand-ins stand for docker, runuser, ssh and ansible-playbook).
//
// Each experiment gets a drop folder and a service of its own, whose schedule clock (the
// site's offset) stands a different fraction of 10 s before the experiment's minute; all run
// at once, so 20 minutes of starts take some 15 s. The lateness is what the launch lines say.
// Meanwhile a service over 10,000 waiting files counts its scans for a minute.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "clock.h"
#include "service.h"
#include "support/sandbox.h"

namespace {

constexpr int EXPERIMENTS = 20;
constexpr int BIG_NODES = 128;
constexpr int IDLE_FILES = 10000;
constexpr int IDLE_SECONDS = 60;

std::string date_line(int64_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M", &local);
  return std::string("date: ") + text + "\n";
}

std::string description(int id, int nodes, int64_t minute) {
  std::string list;
  for (int n = 1; n <= nodes; ++n) {
    list += (n > 1 ? ", " : "") + std::string("s@10.1.") + std::to_string(n / 250) + "." +
            std::to_string(n % 250 + 1);
  }
  return "exp_id: " + std::to_string(id) + "\nname: Bench\ntime: 00:01\narch: x86\ndir: exp\n" +
         date_line(minute) + "nodes: [" + list + "]\n";
}

struct run {
  pid_t pid = -1;
  std::string err_path;
};

run start_service(const zul_test::sandbox& box, const site& where, const std::string& tag,
                  const std::string& notify = "") {
  run r;
  r.err_path = box.log + "/" + tag + ".err";
  r.pid = zul_test::fork_to_files(box.log + "/" + tag + ".out", r.err_path, [&] {
    if (!notify.empty()) setenv("NOTIFY_SOCKET", notify.c_str(), 1);
    service s;
    s.where = where;
    service_end end = start_service(s);
    if (goes_on(end)) end = run_service(s);
    return report_end(where, end);
  });
  return r;
}

// The seconds after "key " in the launch line, or -1 when there is none yet.
double seconds_after(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::atof(text.c_str() + at + key.size());
}

struct launch_times {
  double message = -1;  // start message after the start time
  double launch = -1;   // launch after the start time
  double pushes = -1;
};

launch_times times_of(const run& r) {
  const std::string err = zul_test::slurp(r.err_path).value_or("");
  launch_times t;
  t.message = seconds_after(err, "; start message ");
  t.launch = seconds_after(err, " s and launch ");
  const size_t paren = err.find(" after its start time (");
  if (paren != std::string::npos) t.pushes = std::atof(err.c_str() + paren + 23);
  return t;
}

// The service manager's notification socket, counting the status lines (one a scan).
struct status_counter {
  std::string path;
  unique_fd fd;
  explicit status_counter(const std::string& dir) : path(dir + "/notify") {
    fd = unique_fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (!fd.valid() || bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      std::abort();
  }
  // The status lines that came since the last call.
  int take() const {
    int n = 0;
    std::string message(4096, '\0');
    for (ssize_t got; (got = recv(fd.fd, message.data(), message.size(), 0)) > 0;)
      n += message.compare(0, 7, "STATUS=") == 0 ? 1 : 0;
    return n;
  }
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

void print_side(const char* name, const std::vector<double>& late) {
  std::printf("| %s | %d | %.3f s | %.3f s | %.3f s |\n", name, static_cast<int>(late.size()),
              quantile(late, 0.5), quantile(late, 0.99), quantile(late, 1.0));
}

}  // namespace

int main() {
  zul_test::sandbox box;
  for (int n = 1; n <= BIG_NODES; ++n) {
    box.add_node("10.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1));
  }
  const int64_t host = host_clock_ms();
  const int64_t minute = (host / 60000 + 2) * 60000;
  std::vector<run> woken, looped;
  for (int k = 0; k < EXPERIMENTS; ++k) {
    for (const bool wakeups : {true, false}) {
      site where = box.where;
      where.drop_dir = box.root + "/toflash-" + std::to_string(k) + (wakeups ? "w" : "l") + "/";
      where.state_dir = box.root + "/state-" + std::to_string(k) + (wakeups ? "w" : "l") + "/";
      zul_test::sandbox::make_dir(where.drop_dir, 0755);
      zul_test::sandbox::make_dir(where.state_dir, 0755);
      where.wakeups = wakeups;
      // The experiment's minute comes 0.5 to 10 s after the service starts.
      where.clock_offset_ms = minute - 500 - k * 9500 / EXPERIMENTS - host;
      const int id = 100 + 2 * k + (wakeups ? 0 : 1);
      zul_test::write_file(where.drop_dir + "e", description(id, 3, minute));
      zul_test::set_age(where.drop_dir + "e", 60);
      (wakeups ? woken : looped).push_back(start_service(box, where, std::to_string(id)));
    }
  }
  site big = box.where;
  big.drop_dir = box.root + "/toflash-big/";
  big.state_dir = box.root + "/state-big/";
  zul_test::sandbox::make_dir(big.drop_dir, 0755);
  zul_test::sandbox::make_dir(big.state_dir, 0755);
  zul_test::write_file(big.drop_dir + "e", description(99, BIG_NODES, minute));
  zul_test::set_age(big.drop_dir + "e", 60);
  big.clock_offset_ms = minute - 3000 - host;
  const run big_run = start_service(box, big, "big");

  // 10,000 waiting files and nothing changing: a scan every POLL_INTERVAL, no more.
  site idle = box.where;
  idle.drop_dir = box.root + "/toflash-idle/";
  idle.state_dir = box.root + "/state-idle/";
  zul_test::sandbox::make_dir(idle.drop_dir, 0755);
  zul_test::sandbox::make_dir(idle.state_dir, 0755);
  const std::string waiting = description(7, 3, int64_t{32503680000} * 1000);  // year 3000
  for (int i = 0; i < IDLE_FILES; ++i) {
    zul_test::write_file(idle.drop_dir + "w" + std::to_string(i), waiting);
    zul_test::set_age(idle.drop_dir + "w" + std::to_string(i), 60);
  }
  const status_counter manager(box.root);
  const run idle_run = start_service(box, idle, "idle", manager.path);
  usleep(3 * 1000 * 1000);  // its first scan reads them all
  (void)manager.take();
  // Every launch line is there some 12 s after the last minute at the latest.
  usleep(IDLE_SECONDS * 1000 * 1000);
  const int idle_scans = manager.take();
  std::vector<double> late_woken, late_looped;
  for (const run& r : woken) late_woken.push_back(times_of(r).message);
  for (const run& r : looped) late_looped.push_back(times_of(r).message);
  const launch_times b = times_of(big_run);
  for (const run& r : woken) kill(r.pid, SIGTERM);
  for (const run& r : looped) kill(r.pid, SIGTERM);
  kill(big_run.pid, SIGTERM);
  kill(idle_run.pid, SIGTERM);
  zul_test::wait_children();

  std::printf("| side | starts | p50 | p99 | max |\n|---|---:|---:|---:|---:|\n");
  print_side("wake-ups", late_woken);
  print_side("10 s loop", late_looped);
  std::printf("p99 ratio wake-ups / loop: %.4f\n",
              quantile(late_woken, 0.99) / quantile(late_looped, 0.99));
  std::printf(
      "128 nodes: start message %.2f s, launch %.2f s after the start, pushes %.2f s; "
      "(launch - message) / pushes = %.3f\n",
      b.message, b.launch, b.pushes, (b.launch - b.message) / b.pushes);
  std::printf("%d waiting files, nothing changing: %d scans in %d s (POLL_INTERVAL %d s)\n",
              IDLE_FILES, idle_scans, IDLE_SECONDS, POLL_INTERVAL);
  return 0;
}
