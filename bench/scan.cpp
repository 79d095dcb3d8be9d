// Benchmark: the first and the second scan of a drop folder of waiting files, beside the floor.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "deploy/facts.h"
#include "deploy/plan.h"
#include "deploy/schedule.h"
#include "descriptions.h"
#include "exp/reader.h"
#include "fd.h"
#include "poll.h"
#include "site.h"

namespace {

namespace fs = std::filesystem;
using bench_clock = std::chrono::steady_clock;

/// What the waiting files hold: the short sample, or MAX_NODES nodes of MAX_SENSORS sensors.
enum class contents { short_files = 0, full = 1 };

/// The folders of one run, removed when the program ends.
struct bench_root {
  std::string path;
  std::map<std::pair<int64_t, contents>, site> sites;
  ~bench_root() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

bench_root& root() {
  static bench_root r;
  if (r.path.empty()) {
    std::string pattern = (fs::temp_directory_path() / "zul-bench-scan.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    r.path = pattern;
  }
  return r;
}

/// "YYYY-MM-DDTHH:MM" of now plus the given days, in local time.
std::string date_in(int days) {
  const time_t when = std::time(nullptr) + time_t{days} * 86400;
  std::tm local{};
  localtime_r(&when, &local);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M", &local);
  return out;
}

// Three years ahead: every file only waits, however long a run takes.
const std::string& far_date() {
  static const std::string date = date_in(1100);
  return date;
}

std::string description_text(contents what, int64_t id) {
  if (what == contents::full) return full_description(id, far_date());
  const std::string n = std::to_string(id);
  return "exp_id: " + n + "\nname: Greenhouse\ndate: " + far_date() +
         "\ntime: 01:30\nfile: sampler\narch: arm\ndir: exp" + n +
         "\nnodes: [temperature@192.168.1.10, humidity@192.168.1.10, light@192.168.1.11]\n";
}

void write_waiting_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
  if (std::fclose(f) != 0) std::abort();
  // An hour old: settled, so that a first scan reads every file.
  const timespec old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), old, 0) != 0) std::abort();
}

/// A site whose drop folder holds n waiting files; the files root and the inventory folder
/// are there and empty, so that no file has anything to report.
const site& waiting_site(int64_t n, contents what) {
  bench_root& r = root();
  auto found = r.sites.find({n, what});
  if (found != r.sites.end()) return found->second;
  const std::string base =
      r.path + "/" + std::to_string(n) + "-" + std::to_string(static_cast<int>(what));
  site where;
  where.drop_dir = base + "/toflash/";
  where.files_root = base + "/files/";
  where.inventory_dir = base + "/inventory/";
  for (const std::string& dir : {where.drop_dir, where.files_root, where.inventory_dir}) {
    fs::create_directories(dir);
  }
  for (int64_t i = 0; i < n; ++i) {
    write_waiting_file(where.drop_dir + "exp-" + std::to_string(i) + ".exp",
                       description_text(what, i));
  }
  return r.sites.emplace(std::make_pair(n, what), where).first->second;
}

double seconds_since(bench_clock::time_point start) {
  return std::chrono::duration<double>(bench_clock::now() - start).count();
}

/// How far the floor goes towards a scan, one step of the scan's own per-file work at a time.
enum class step { floor, fstat, read_whole, parse, due_test, plan };

/// The floor with the scan's per-file steps up to last added; gives the files read.
int64_t read_with_steps(const site& where, step last) {
  const std::string& dir = where.drop_dir;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  std::string buffer(size_t{64} * 1024, '\0');
  std::string path;
  int64_t files = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_type != DT_REG) continue;
    path.assign(dir).append(e->d_name);
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat st {};
    if (last >= step::fstat && fstat(fd.fd, &st) != 0) continue;
    if (last >= step::read_whole) {
      std::string content;
      if (read_whole(fd.fd, content, MAX_DESCRIPTION_SIZE) != 0) continue;
      if (last >= step::parse) {
        const exp_record record = parse_description(content);
        bool due = false;
        if (last >= step::due_test) due = is_due(due_key_of(record), std::time(nullptr));
        benchmark::DoNotOptimize(due);
        if (last >= step::plan) {
          const host_facts facts =
              gather_facts(record, where, fact_finder::service, fact_scope::waiting);
          benchmark::DoNotOptimize(plan_deployment(record, facts, where, std::time(nullptr), due));
        }
        benchmark::DoNotOptimize(record);
      }
    } else {
      ssize_t got;
      while ((got = read(fd.fd, buffer.data(), buffer.size())) > 0) benchmark::DoNotOptimize(got);
    }
    ++files;
  }
  closedir(d);
  return files;
}

template <typename F>
double timed(F&& work) {
  const auto start = bench_clock::now();
  work();
  return seconds_since(start);
}

// After one first scan every file is remembered, read, and quiet.
bool all_read_quietly(const poll_memory& memory, int64_t n) {
  if (static_cast<int64_t>(memory.files.size()) != n) return false;
  for (const auto& [name, seen] : memory.files) {
    if (seen.state != file_state::waiting || !seen.reported.empty()) return false;
  }
  return true;
}

/// Seconds of each side of one round, summed over the rounds.
struct scan_totals {
  double first = 0;
  double second = 0;
  double floor = 0;
  double pass = 0;
  int64_t rounds = 0;
};

void report_totals(benchmark::State& state, const scan_totals& t, int64_t n, bool full) {
  if (t.rounds == 0) return;
  const double us_per_file = 1e6 / static_cast<double>(t.rounds * n);
  state.counters["first_us"] = t.first * us_per_file;
  state.counters["second_us"] = t.second * us_per_file;
  state.counters["floor_us"] = t.floor * us_per_file;
  state.counters["second/floor"] = t.second / t.floor;
  state.counters["first/floor"] = t.first / t.floor;
  if (!full) return;
  state.counters["pass_us"] = t.pass * us_per_file;
  state.counters["first/(floor+2pass)"] = t.first / (t.floor + 2 * t.pass);
}

// Arguments: the number of waiting files, and what they hold (0 short, 1 full). Each round
// makes a first scan with a fresh memory (every file read, parsed and planned), a second
// scan with the memory it left (the files unchanged), and the floor (open, read and close
// each file); for full files also the tokenising pass over one such description per file.
// The iteration time is the first scan's.
void first_and_second_scan(benchmark::State& state) {
  // As under systemd: with TZ unset the C library checks the zone file on each conversion.
  unsetenv("TZ");
  const int64_t n = state.range(0);
  const bool full = static_cast<contents>(state.range(1)) == contents::full;
  const site& where = waiting_site(n, static_cast<contents>(state.range(1)));
  const std::string text = description_text(contents::full, 0);
  {
    poll_memory warm;
    if (check_files(where, warm).folder_error != 0 || !all_read_quietly(warm, n)) {
      state.SkipWithError("the first scan did not read every file quietly");
      return;
    }
  }
  scan_totals totals;
  const auto floor_read = [&] {
    if (read_with_steps(where, step::floor) != n) state.SkipWithError("floor read too few");
  };
  for (auto _ : state) {
    // Alternate the order, so that neither side always meets the caches the other left.
    const bool floor_first = totals.rounds % 2 == 1;
    double floor_time = floor_first ? timed(floor_read) : 0;
    double first_time = 0;
    double second_time = 0;
    {
      poll_memory memory;
      first_time = timed([&] {
        if (check_files(where, memory).folder_error != 0) state.SkipWithError("first scan failed");
      });
      second_time = timed([&] {
        if (check_files(where, memory).folder_error != 0) state.SkipWithError("second scan failed");
      });
    }
    if (!floor_first) floor_time = timed(floor_read);
    if (full) {
      totals.pass += timed([&] {
        for (int64_t i = 0; i < n; ++i) benchmark::DoNotOptimize(tokenising_pass(text));
      });
    }
    state.SetIterationTime(first_time);
    totals.first += first_time;
    totals.second += second_time;
    totals.floor += floor_time;
    ++totals.rounds;
  }
  report_totals(state, totals, n, full);
}

BENCHMARK(first_and_second_scan)
    ->ArgNames({"files", "full"})
    ->ArgsProduct({{10, 1000, 10000}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Where a first scan's cost per file goes: 0 the floor, then fstat, the library's read_whole
// in place of one buffer, parsing, the due test, and the host's facts with the plan; 1,000
// waiting files, short (0) or full (1).
void scan_steps(benchmark::State& state) {
  unsetenv("TZ");
  const int64_t n = 1000;
  const site& where = waiting_site(n, static_cast<contents>(state.range(1)));
  const step last = static_cast<step>(state.range(0));
  for (auto _ : state) {
    if (read_with_steps(where, last) != n) state.SkipWithError("read too few files");
  }
  state.counters["per_file"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

BENCHMARK(scan_steps)
    ->ArgNames({"step", "full"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
