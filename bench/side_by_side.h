// What the benchmarks share: a temporary folder for the run, and two sides timed in turn.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

/// A folder below the temporary directory, made for one run and removed at its end.
struct bench_folder {
  std::string path;
  explicit bench_folder(const char* name) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(name) + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  bench_folder(const bench_folder&) = delete;
  bench_folder& operator=(const bench_folder&) = delete;
  ~bench_folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

/// The total times of both sides over all iterations.
struct side_by_side {
  double measured = 0;
  double floor = 0;
  int64_t rounds = 0;
};

/// Runs both sides in every iteration, taking turns at going first, so that neither always
/// meets the caches the other left; the measured side's time is the iteration's. Each side
/// gives false when it failed.
template <typename Measured, typename Floor>
side_by_side time_side_by_side(benchmark::State& state, Measured measured, Floor floor) {
  using clock = std::chrono::steady_clock;
  const auto timed = [](auto& side, bool& ok) {
    const auto start = clock::now();
    ok = side();
    return std::chrono::duration<double>(clock::now() - start).count();
  };
  side_by_side totals;
  for (auto _ : state) {
    bool measured_ok = true, floor_ok = true;
    double floor_time = 0;
    const bool floor_first = totals.rounds % 2 == 1;
    if (floor_first) floor_time = timed(floor, floor_ok);
    const double measured_time = timed(measured, measured_ok);
    if (!floor_first) floor_time = timed(floor, floor_ok);
    if (!measured_ok || !floor_ok) state.SkipWithError("a side failed");
    state.SetIterationTime(measured_time);
    totals.measured += measured_time;
    totals.floor += floor_time;
    ++totals.rounds;
  }
  return totals;
}

/// Sets the counters <measured>_per_file and <floor>_per_file (seconds) and their ratio.
inline void count_per_file(benchmark::State& state, const side_by_side& t, int64_t files,
                           const std::string& measured, const std::string& floor) {
  if (t.rounds == 0) return;
  const double per_file = 1.0 / static_cast<double>(t.rounds * files);
  state.counters[measured + "_per_file"] = t.measured * per_file;
  state.counters[floor + "_per_file"] = t.floor * per_file;
  state.counters["ratio"] = t.measured / t.floor;
}
