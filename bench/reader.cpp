// Benchmark: reading one description of 128 nodes with 8 sensors each.
#include "exp/reader.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "descriptions.h"
#include "exp/validate.h"

namespace {

bool is_full(const exp_record& r) {
  return node_count(r) == MAX_NODES && sensor_count(r.nodes.back()) == MAX_SENSORS;
}

void parse_full_description(benchmark::State& state) {
  const std::string text = full_description();
  for (auto _ : state) {
    exp_record record = parse_description(text);
    benchmark::DoNotOptimize(record);
  }
  if (!is_full(parse_description(text))) state.SkipWithError("record not full");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(parse_full_description)->Unit(benchmark::kMicrosecond);

void read_full_description_file(benchmark::State& state) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("zul-bench-" + std::to_string(getpid()) + ".exp"))
          .string();
  const std::string text = full_description();
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
      std::fclose(f) != 0) {
    state.SkipWithError("cannot write the description file");
    return;
  }
  bool full = true;
  for (auto _ : state) {
    file_read got = read_file(path);
    full = full && got.record && is_full(*got.record);
    benchmark::DoNotOptimize(got);
  }
  std::remove(path.c_str());
  if (!full) state.SkipWithError("record not full");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(read_full_description_file)->Unit(benchmark::kMicrosecond);

void validate_full_record(benchmark::State& state) {
  const exp_record record = parse_description(full_description());
  for (auto _ : state) {
    std::vector<problem> problems = validate(record);
    benchmark::DoNotOptimize(problems);
  }
}
BENCHMARK(validate_full_record)->Unit(benchmark::kMicrosecond);

}  // namespace
