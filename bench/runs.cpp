// Benchmark: zul-check --runs over 10,000 records, beside reading the same files.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "check_runs.h"
#include "fd.h"
#include "runs/record.h"
#include "side_by_side.h"
#include "site.h"

namespace {

// Sets the number of folders made, the count the floor must reach and the divisor passed for the
// per-file figures, so all three change together.
constexpr int RUNS = 10000;

// An ended run as the service leaves it: two nodes, one failed push.
std::string record_text(int i, const std::string& name) {
  kv_fields f;
  f.add("run", name);
  f.add("exp_id", std::to_string(i));
  f.add("name", "Greenhouse " + std::to_string(i));
  f.add("file", "greenhouse" + std::to_string(i) + ".exp");
  f.add("drop_dir", "/var/spool/zul/toflash/");
  f.add("start", "2027-01-15T08:00:00Z");
  f.add("announced", "2027-01-15T08:00:00Z");
  f.add("lateness_s", "0.012");
  f.add("seconds", "5400");
  f.add("build", "ok");
  // The key repeats, one entry for each node.
  f.add("node", "192.168.1.10");
  f.add("node", "192.168.1.11");
  // A tab parts the node's address from the error text, and the address is one of the nodes above.
  f.add("failed_push", "192.168.1.11\tssh: connect to host 192.168.1.11 port 22: No route");
  f.add("launched", "2027-01-15T08:00:03Z");
  f.add("keeper_pid", "12345");
  f.add("keeper_start", "987654");
  f.add("boot_id", "0123456789abcdef0123456789abcdef");
  f.add("state", "ended");
  f.add("ended", "2027-01-15T09:30:03Z");
  f.add("exit_status", "0");
  f.add("duration_s", "5400.250");
  return kv_text(f);
}

/// A state folder of RUNS ended runs, made once per run of the benchmarks.
struct runs_fixture {
  // Declared first, so that the folder exists before the constructor body takes its path.
  bench_folder folder{"zul-bench-runs"};
  site where;

  runs_fixture() {
    where.state_dir = folder.path + "/";
    const std::string runs = where.state_dir + "runs";
    if (mkdir(runs.c_str(), 0755) != 0) std::abort();
    const unique_fd runs_fd(::open(runs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < RUNS; ++i) {
      char name[64];
      // The time is i seconds after midnight: 3661 gives 20270115T010101Z-exp_3661, and the last,
      // 9999, gives 024639. The number at the end keeps names distinct even if RUNS outgrows a
      // day's 86,400 seconds.
      std::snprintf(name, sizeof name, "20270115T%02d%02d%02dZ-exp_%d", i / 3600 % 24, i / 60 % 60,
                    i % 60, i);
      if (mkdirat(runs_fd.fd, name, 0755) != 0) std::abort();
      const unique_fd dir(::openat(runs_fd.fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (write_whole(dir.fd, "record", record_text(i, name), 0644) != 0) std::abort();
    }
  }
};

// The fixture is built on the first call and then shared by the text and JSON benchmarks; it lasts
// until the program ends.
const site& state_of_runs() {
  static const runs_fixture fixture;
  return fixture.where;
}

// The floor: list the folder and read each record whole, nothing more.
bool read_every_record(const std::string& runs) {
  const unique_fd runs_fd(::open(runs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // fdopendir takes over the descriptor it gets, and closing the directory closes it. The
  // duplicate leaves runs_fd open for the openat calls below and closed just once. If the
  // duplication fails, fdopendir gives null and the next line returns false.
  unique_dir dir(fdopendir(fcntl(runs_fd.fd, F_DUPFD_CLOEXEC, 0)));
  if (!dir) return false;
  std::string buffer;
  int read = 0;
  while (const dirent* e = readdir(dir.get())) {
    // Passes over "." and "..", which readdir lists too.
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string(e->d_name) + "/record";
    const unique_fd fd(::openat(runs_fd.fd, path.c_str(), O_RDONLY | O_CLOEXEC));
    // The one buffer serves each record in turn. A single unreadable record fails the whole pass,
    // so that a floor with less work done is not taken for a fast one.
    if (!fd.valid() || read_whole(fd.fd, buffer) != 0) return false;
    benchmark::DoNotOptimize(buffer.data());
    ++read;
  }
  // A listing that ends early gives a lower count and fails here.
  return read == RUNS;
}

void view_beside_reading(benchmark::State& state, bool json) {
  // Fetched before the timing starts, so that making the 10,000 folders is not measured.
  const site& where = state_of_runs();
  FILE* devnull = std::fopen("/dev/null", "w");
  if (!devnull) std::abort();
  // Each side gives true on success: the view must return 0 and the floor must read every record.
  // The view's output and errors both go to /dev/null, which keeps terminal and disk writes out of
  // its time.
  const side_by_side t = time_side_by_side(
      state, [&] { return view_runs(where, json, devnull, devnull) == 0; },
      [&] { return read_every_record(where.state_dir + "runs"); });
  std::fclose(devnull);
  count_per_file(state, t, RUNS, "view", "read");
}

void runs_text_beside_reading(benchmark::State& state) {
  view_beside_reading(state, false);
}
BENCHMARK(runs_text_beside_reading)->UseManualTime()->Unit(benchmark::kMillisecond);

void runs_json_beside_reading(benchmark::State& state) {
  view_beside_reading(state, true);
}
BENCHMARK(runs_json_beside_reading)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
