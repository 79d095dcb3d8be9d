// Benchmark: reading one description of 128 nodes with 8 sensors each.
#include "exp/reader.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "descriptions.h"
#include "exp/description_file.h"
#include "exp/validate.h"

namespace {

// The node count is tested first, so that a short list ends the test before back() is reached.
// Only the last node's sensors are counted, which is where a parse cut off early would show.
bool is_full(const exp_record& r) {
  return node_count(r) == MAX_NODES && sensor_count(r.nodes.back()) == MAX_SENSORS;
}

void parse_full_description(benchmark::State& state) {
  const std::string text = full_description();
  for (auto _ : state) {
    exp_record record = parse_description(text);
    benchmark::DoNotOptimize(record);
  }
  // One more parse after the loop does the check, so that its cost stays out of the measured time.
  if (!is_full(parse_description(text))) state.SkipWithError("record not full");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(parse_full_description)->Unit(benchmark::kMicrosecond);

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The parse beside the tokenising pass over the same buffer; the iteration time is the
// parse's, and "ratio" is parse over pass.
void parse_beside_tokenising(benchmark::State& state) {
  const std::string text = full_description();
  double parse_total = 0;
  double pass_total = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    // Alternate the order, so that neither side always meets the caches the other left.
    const bool pass_first = rounds % 2 == 1;
    double pass_time = 0;
    // Round 0 times the parse first, round 1 the pass, round 2 the parse again.
    if (pass_first) {
      const auto t = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(tokenising_pass(text));
      pass_time = seconds_since(t);
    }
    const auto t = std::chrono::steady_clock::now();
    {
      // The inner block destroys the record before the clock is read: freeing it counts as parse
      // time, just as the pass frees its token copies within its own time.
      exp_record record = parse_description(text);
      benchmark::DoNotOptimize(record);
    }
    const double parse_time = seconds_since(t);
    if (!pass_first) {
      const auto t2 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(tokenising_pass(text));
      pass_time = seconds_since(t2);
    }
    state.SetIterationTime(parse_time);
    parse_total += parse_time;
    pass_total += pass_time;
    ++rounds;
  }
  // Without a round the averages below would divide by zero.
  if (rounds == 0) return;
  state.counters["parse_us"] = parse_total * 1e6 / static_cast<double>(rounds);
  state.counters["pass_us"] = pass_total * 1e6 / static_cast<double>(rounds);
  // A ratio of totals, not a mean of ratios: parses of 30 and 10 us beside passes of 10 and 2 us
  // give 40 / 12 = 3.33, not 4.
  state.counters["ratio"] = parse_total / pass_total;
}
// Manual time makes the library report what SetIterationTime was given; otherwise the pass would
// count too.
BENCHMARK(parse_beside_tokenising)->UseManualTime()->Unit(benchmark::kMicrosecond);

void read_full_description_file(benchmark::State& state) {
  // The process id keeps two runs at the same time from sharing a file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("zul-bench-" + std::to_string(getpid()) + ".exp"))
          .string();
  const std::string text = full_description();
  FILE* f = std::fopen(path.c_str(), "w");
  // The result of fclose counts as well, since buffered bytes may be written only then.
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
      std::fclose(f) != 0) {
    state.SkipWithError("cannot write the description file");
    return;
  }
  bool full = true;
  std::string content;
  for (auto _ : state) {
    file_read got = read_file(AT_FDCWD, path, false, content);
    // One bad round leaves this false for good. The record is tested for presence before it is
    // dereferenced.
    full = full && got.record && is_full(*got.record);
    benchmark::DoNotOptimize(got);
  }
  // Removed before the result is judged, so that a failed run leaves no file either.
  std::remove(path.c_str());
  if (!full) state.SkipWithError("record not full");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(read_full_description_file)->Unit(benchmark::kMicrosecond);

void validate_full_record(benchmark::State& state) {
  // Parsed once ahead of the loop, so that only validate and the freeing of its result are timed.
  const exp_record record = parse_description(full_description());
  for (auto _ : state) {
    std::vector<problem> problems = validate(record);
    benchmark::DoNotOptimize(problems);
  }
}
BENCHMARK(validate_full_record)->Unit(benchmark::kMicrosecond);

}  // namespace
