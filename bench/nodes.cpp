// Benchmark: zul-check --nodes over 10,000 node ledger files, beside reading the same files.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "check_nodes.h"
#include "fd.h"
#include "runs/ledger.h"
#include "side_by_side.h"
#include "site.h"

namespace {

// Times view_nodes, as text and as JSON, against a bare read of the same ledger files, so that the
// view's own work can be told from file access. Both benchmarks share one folder, filled on first
// use. Each hands time_side_by_side two callbacks whose result says whether the pass succeeded.
constexpr int NODES = 10000;

// A node as the service leaves it: one in three failing, with a push's reason.
std::string entry_text(int i, int64_t now) {
  ledger_entry e;
  // Distinct for each index below NODES, so no entry overwrites another's file: 9999 gives
  // 10.0.39.15.
  e.node = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
  e.last_success = now - 86400;
  // Failing nodes get 1 to 7 failures: index 9 gives 3, index 10 gives none.
  e.failures = i % 3 == 0 ? i % 7 + 1 : 0;
  if (e.failures > 0) {
    // At most 9999 s ago, so the failure is always later than the success a day back.
    e.last_failure = now - i;
    e.reason = "exit status 1: mkdir: cannot create directory 'exp_42': No space left on device";
    e.klass = node_class::node;
  }
  e.operation = "push";
  e.run = "20270115T080000Z-exp_42";
  e.touched = now;
  return ledger_text(e);
}

/// A state folder of NODES ledger files, made once per run of the benchmarks.
struct nodes_fixture {
  bench_folder folder{"zul-bench-nodes"};
  site where;

  nodes_fixture() {
    where.state_dir = folder.path + "/";
    const std::string nodes = where.state_dir + LEDGER_DIR;
    if (mkdir(nodes.c_str(), 0755) != 0) std::abort();
    const unique_fd dir(::open(nodes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int64_t now = std::time(nullptr);
    for (int i = 0; i < NODES; ++i) {
      const std::string text = entry_text(i, now);
      ledger_entry e;
      // Stops the program if the made-up text does not parse, so that no timing rests on entries
      // the parser refuses.
      if (!parse_ledger(text, e)) std::abort();
      const unique_fd fd(::openat(dir.fd, ledger_name(e.node).c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!fd.valid() || write_all(fd.fd, text) != 0) std::abort();
    }
  }
};

const site& state_of_nodes() {
  // Built on the first call only, which keeps the file writing out of later calls.
  static const nodes_fixture fixture;
  return fixture.where;
}

// The floor: list the folder and read each file whole, nothing more.
bool read_every_file(const std::string& nodes) {
  const unique_fd nodes_fd(::open(nodes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // fdopendir takes over the descriptor it gets, so it gets a duplicate; nodes_fd stays open for
  // the openat calls below.
  unique_dir dir(fdopendir(fcntl(nodes_fd.fd, F_DUPFD_CLOEXEC, 0)));
  if (!dir) return false;
  std::string buffer;
  int read = 0;
  while (const dirent* e = readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    const unique_fd fd(::openat(nodes_fd.fd, e->d_name, O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || read_whole(fd.fd, buffer) != 0) return false;
    benchmark::DoNotOptimize(buffer.data());
    ++read;
  }
  // A short listing counts as failure, since the two sides must cover the same files.
  return read == NODES;
}

void view_beside_reading(benchmark::State& state, bool json) {
  const site& where = state_of_nodes();
  FILE* devnull = std::fopen("/dev/null", "w");
  if (!devnull) std::abort();
  const side_by_side t = time_side_by_side(
      state, [&] { return view_nodes(where, json, devnull, devnull) == 0; },
      [&] { return read_every_file(where.state_dir + LEDGER_DIR); });
  std::fclose(devnull);
  count_per_file(state, t, NODES, "view", "read");
}

void nodes_text_beside_reading(benchmark::State& state) {
  view_beside_reading(state, false);
}
BENCHMARK(nodes_text_beside_reading)->UseManualTime()->Unit(benchmark::kMillisecond);

void nodes_json_beside_reading(benchmark::State& state) {
  view_beside_reading(state, true);
}
BENCHMARK(nodes_json_beside_reading)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
