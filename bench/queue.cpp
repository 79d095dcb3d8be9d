// Benchmark: zul-check's queue view of a folder of waiting files, beside parsing the same files.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "check.h"
#include "exp/reader.h"

namespace {

namespace fs = std::filesystem;
using bench_clock = std::chrono::steady_clock;

constexpr int NODES = 128;

/// The folders of one run, removed when the program ends.
struct queue_root {
  std::string path;
  std::map<std::pair<int64_t, int64_t>, std::string> folders;
  ~queue_root() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

queue_root& root() {
  static queue_root r;
  if (r.path.empty()) {
    std::string pattern = (fs::temp_directory_path() / "zul-bench-queue.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    r.path = pattern;
  }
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
  const std::string folder = r.path + "/" + std::to_string(n) + "-" + std::to_string(run);
  fs::create_directories(folder);
  const time_t week = std::time(nullptr) + 7 * 86400;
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
  while (const dirent* e = readdir(d)) {
    if (e->d_type != DT_REG) continue;
    const file_read got = read_file(folder + "/" + e->d_name);
    benchmark::DoNotOptimize(got);
    files += got.record ? 1 : 0;
  }
  closedir(d);
  return files;
}

double seconds_since(bench_clock::time_point start) {
  return std::chrono::duration<double>(bench_clock::now() - start).count();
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
  double view_total = 0;
  double parse_total = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    // Alternate the order, so that neither side always meets the caches the other left.
    const bool parse_first = rounds % 2 == 1;
    double parse_time = 0;
    if (parse_first) {
      const auto t = bench_clock::now();
      if (parse_folder(folder) != n) state.SkipWithError("parsed too few files");
      parse_time = seconds_since(t);
    }
    const auto t = bench_clock::now();
    // Overlaps make the view give 1; anything higher is a failure.
    const int status = check_paths({folder}, std::time(nullptr), out, err);
    const double view_time = seconds_since(t);
    if (!parse_first) {
      const auto t2 = bench_clock::now();
      if (parse_folder(folder) != n) state.SkipWithError("parsed too few files");
      parse_time = seconds_since(t2);
    }
    if (status > 1) state.SkipWithError("queue view failed");
    state.SetIterationTime(view_time);
    view_total += view_time;
    parse_total += parse_time;
    ++rounds;
  }
  std::fclose(out);
  std::fclose(err);
  if (rounds == 0) return;
  const double per_file = 1.0 / static_cast<double>(rounds * n);
  state.counters["view_per_file"] = view_total * per_file;
  state.counters["parse_per_file"] = parse_total * per_file;
  state.counters["ratio"] = view_total / parse_total;
}

BENCHMARK(queue_view)
    ->ArgNames({"files", "together"})
    ->Args({1000, 2})
    ->Args({10000, 2})
    ->Args({10000, 10000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
