// Benchmark: a 128-node deployment against stand-in programs that exit at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "deploy/execute.h"
#include "deploy/plan.h"
#include "deploy/runner.h"
#include "descriptions.h"
#include "exp/reader.h"
#include "fd.h"
#include "site.h"

namespace {

namespace fs = std::filesystem;

/// A temporary tree holding the stand-ins and the site's folders, removed at the end.
struct deploy_root {
  std::string path;
  ~deploy_root() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

bool write_script(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool written = std::fputs("#!/bin/sh\nexit 0\n", f) >= 0;
  return std::fclose(f) == 0 && written && chmod(path.c_str(), 0755) == 0;
}

/// Makes the stand-ins, puts them first on PATH and gives the site; empty drop_dir on failure.
site prepare(deploy_root& root) {
  site failed;
  failed.drop_dir.clear();
  std::string pattern = (fs::temp_directory_path() / "zul-bench-deploy.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return failed;
  root.path = pattern;
  const std::string bin = root.path + "/bin";
  fs::create_directories(bin);
  for (const char* program : {"docker", "runuser", "ansible-playbook"}) {
    if (!write_script(bin + "/" + program)) return failed;
  }
  const char* path = std::getenv("PATH");
  setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  site where;
  where.drop_dir = root.path + "/toflash/";
  where.files_root = root.path + "/files/";
  where.inventory_dir = root.path + "/inventory/";
  // No out.bin: every deployment runs the build too.
  for (const std::string& dir : {where.drop_dir, where.files_root + "exp42", where.inventory_dir}) {
    fs::create_directories(dir);
  }
  return where;
}

/// Sends standard output (the start message, the stand-ins' output) to /dev/null while
/// alive.
struct quiet_stdout {
  unique_fd saved;
  quiet_stdout() {
    std::fflush(stdout);
    saved = unique_fd(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    unique_fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!saved.valid() || !null.valid() || dup2(null.fd, STDOUT_FILENO) < 0) std::abort();
  }
  ~quiet_stdout() {
    std::fflush(stdout);
    if (dup2(saved.fd, STDOUT_FILENO) < 0) std::abort();
  }
};

/// Waits for the background launches still running; they are this process's children.
void wait_children() {
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void deploy_128_nodes(benchmark::State& state) {
  deploy_root root;
  const site where = prepare(root);
  if (where.drop_dir.empty()) {
    state.SkipWithError("cannot prepare the stand-ins");
    return;
  }
  const exp_record record = parse_description(full_description());
  double cpu_total = 0;
  double wall_total = 0;
  int64_t rounds = 0;
  bool launched = true;
  {
    quiet_stdout quiet;
    for (auto _ : state) {
      const double cpu_start = cpu_seconds();
      const auto wall_start = std::chrono::steady_clock::now();
      const deployment_plan plan =
          plan_for(record, where, std::time(nullptr), fact_finder::service);
      const deployment d = process_exp(plan, record, where);
      wall_total +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
      cpu_total += cpu_seconds() - cpu_start;
      launched = launched && d.result == outcome::launched;
      ++rounds;
      // As the poller does before each scan.
      reap_children();
    }
  }
  wait_children();
  if (!launched) state.SkipWithError("a deployment was not launched");
  if (rounds == 0) return;
  const double per_push = 1.0 / static_cast<double>(rounds * MAX_NODES);
  state.counters["cpu_per_push"] = cpu_total * per_push;
  state.counters["wall_per_push"] = wall_total * per_push;
}
BENCHMARK(deploy_128_nodes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
