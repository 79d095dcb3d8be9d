// Benchmark: zul-check's queue view of a folder of waiting files, beside parsing the same files.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "check.h"
#include "deploy/occupancy.h"
#include "exp/description_file.h"
#include "side_by_side.h"

namespace {

namespace fs = std::filesystem;

constexpr int NODES = 128;

/// The folders of one run, removed when the program ends.
struct queue_root {
  bench_folder folder{"zul-bench-queue"};
  std::map<std::pair<int64_t, int64_t>, std::string> folders;
};

queue_root& root() {
  static queue_root r;
  return r;
}

/// The node list every file names: the same 128 nodes.
const std::string& shared_nodes() {
  static const std::string list = [] {
    std::string text = "nodes: [";
    for (int node = 0; node < NODES; ++node) {
      if (node > 0) text += ", ";
      text += "temperature@node" + std::to_string(node) + ".testbed";
    }
    return text + "]\n";
  }();
  return list;
}

/// "YYYY-MM-DDTHH:MM" of the given time, in local time.
std::string local_date(time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M", &local);
  return out;
}

/// A folder of n files of an hour each on the same 128 nodes, a week ahead; runs of `run`
/// files start together, each run two hours after the one before, so each run is one group.
const std::string& queue_folder(int64_t n, int64_t run) {
  queue_root& r = root();
  auto found = r.folders.find({n, run});
  if (found != r.folders.end()) return found->second;
  const std::string folder = r.folder.path + "/" + std::to_string(n) + "-" + std::to_string(run);
  fs::create_directories(folder);
  const time_t week = std::time(nullptr) + time_t{7} * 86400;
  for (int64_t i = 0; i < n; ++i) {
    const std::string path = folder + "/exp-" + std::to_string(i) + ".exp";
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fprintf(f,
                 "exp_id: %lld\nname: Greenhouse\ndate: %s\ntime: 01:00\nfile: sampler\n"
                 "arch: arm\ndir: exp%lld\n%s",
                 static_cast<long long>(i), local_date(week + i / run * 7200).c_str(),
                 static_cast<long long>(i), shared_nodes().c_str());
    if (std::fclose(f) != 0) std::abort();
  }
  return r.folders.emplace(std::make_pair(n, run), folder).first->second;
}

/// Reads and parses every regular file of the folder; gives the files read.
int64_t parse_folder(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return -1;
  int64_t files = 0;
  std::string content;
  while (const dirent* e = readdir(d)) {
    if (e->d_type != DT_REG) continue;
    const file_read got = read_file(AT_FDCWD, folder + "/" + e->d_name, false, content);
    benchmark::DoNotOptimize(got);
    files += got.record ? 1 : 0;
  }
  closedir(d);
  return files;
}

// Arguments: the number of files, and how many start together (2: pairs; all: one group).
void queue_view(benchmark::State& state) {
  // As in a login shell without TZ: the C library checks the zone file on each conversion.
  unsetenv("TZ");
  const int64_t n = state.range(0);
  const std::string& folder = queue_folder(n, state.range(1));
  FILE* out = std::fopen("/dev/null", "w");
  FILE* err = std::fopen("/dev/null", "w");
  if (out == nullptr || err == nullptr) std::abort();
  // Overlaps make the view give 1; anything higher is a failure.
  const side_by_side t = time_side_by_side(
      state, [&] { return view_paths({folder}, std::time(nullptr), out, err) <= 1; },
      [&] { return parse_folder(folder) == n; });
  std::fclose(out);
  std::fclose(err);
  count_per_file(state, t, n, "view", "parse");
}

// The first come, first served decision alone over the same files' holds (each of an hour
// and the guard, on the same 128 nodes, arriving in file order), beside parsing the files.
void occupancy_decision(benchmark::State& state) {
  unsetenv("TZ");
  const int64_t n = state.range(0);
  const int64_t run = state.range(1);
  const std::string& folder = queue_folder(n, run);
  std::vector<waiting_occupant> files(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    waiting_occupant& w = files[static_cast<size_t>(i)];
    w.hold.start = i / run * 7200;
    w.hold.end = w.hold.start + 3600 + 120;
    w.hold.exp_id = static_cast<int32_t>(i);
    for (uint32_t node = 0; node < NODES; ++node) w.hold.nodes.push_back(node);
    w.first_sight = i;
    w.name = "exp-" + std::to_string(i) + ".exp";
  }
  // In pairs, one of each pair is refused; all together, all but the first.
  const size_t refused = run == 2 ? static_cast<size_t>(n / 2) : static_cast<size_t>(n - 1);
  const side_by_side t = time_side_by_side(
      state,
      [&] {
        const std::vector<occupancy_verdict> v = decide_occupancy({}, files);
        size_t count = 0;
        for (const occupancy_verdict& x : v) count += x.refused ? 1 : 0;
        return count == refused;
      },
      [&] { return parse_folder(folder) == n; });
  count_per_file(state, t, n, "decision", "parse");
}

BENCHMARK(occupancy_decision)
    ->ArgNames({"files", "together"})
    ->Args({10000, 2})
    ->Args({10000, 10000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(queue_view)
    ->ArgNames({"files", "together"})
    ->Args({1000, 2})
    ->Args({10000, 2})
    ->Args({10000, 10000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
