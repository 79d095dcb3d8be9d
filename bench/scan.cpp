// Benchmark: one scan of a drop folder of waiting files, beside the floor of plainly reading them.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "deploy/schedule.h"
#include "exp/reader.h"
#include "fd.h"
#include "poll.h"
#include "side_by_side.h"
#include "site.h"

namespace {

namespace fs = std::filesystem;

/// The folders of one run, removed when the program ends.
struct bench_root {
  bench_folder folder{"zul-bench-scan"};
  std::map<std::pair<int64_t, int64_t>, site> sites;
};

bench_root& root() {
  static bench_root r;
  return r;
}

/// "YYYY-MM-DDTHH:MM" of now plus the given days, in local time.
std::string date_in(int days) {
  const time_t when = std::time(nullptr) + days * 86400;
  std::tm local{};
  localtime_r(&when, &local);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M", &local);
  return out;
}

void write_waiting_file(const std::string& path, const std::string& date, int64_t id) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  std::fprintf(f,
               "exp_id: %lld\nname: Greenhouse\ndate: %s\ntime: 01:30\nfile: sampler\n"
               "arch: arm\ndir: exp%lld\n"
               "nodes: [temperature@192.168.1.10, humidity@192.168.1.10, light@192.168.1.11]\n",
               static_cast<long long>(id), date.c_str(), static_cast<long long>(id));
  if (std::fclose(f) != 0) std::abort();
  // Old enough to count as settled, so that every scan reads it.
  const timespec old[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), old, 0) != 0) std::abort();
}

/// A site whose drop folder holds n waiting files starting in the given number of days.
const site& waiting_site(int64_t n, int64_t days) {
  bench_root& r = root();
  auto found = r.sites.find({n, days});
  if (found != r.sites.end()) return found->second;
  const std::string base = r.folder.path + "/" + std::to_string(n) + "-" + std::to_string(days);
  site where;
  where.drop_dir = base + "/toflash/";
  where.files_root = base + "/files/";
  where.inventory_dir = base + "/inventory/";
  for (const std::string& dir : {where.drop_dir, where.files_root, where.inventory_dir}) {
    fs::create_directories(dir);
  }
  const std::string date = date_in(static_cast<int>(days));
  for (int64_t i = 0; i < n; ++i) {
    write_waiting_file(where.drop_dir + "exp-" + std::to_string(i) + ".exp", date, i);
  }
  return r.sites.emplace(std::make_pair(n, days), where).first->second;
}

/// How far the floor goes towards a scan, one step of the scan's own per-file work at a time.
enum class step { floor, fstat, read_all, parse, due_test };

/// The floor with the scan's per-file steps up to last added; gives the files read.
int64_t read_with_steps(const std::string& dir, step last) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  std::string buffer(64 * 1024, '\0');
  std::string path;
  int64_t files = 0;
  while (const dirent* e = readdir(d)) {
    if (e->d_type != DT_REG) continue;
    path.assign(dir).append(e->d_name);
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) continue;
    struct stat st {};
    if (last >= step::fstat && fstat(fd.fd, &st) != 0) continue;
    if (last >= step::read_all) {
      std::string content;
      if (read_all(fd.fd, content) != 0) continue;
      if (last >= step::parse) {
        const exp_record record = parse_description(content);
        if (last >= step::due_test) benchmark::DoNotOptimize(is_due(record, std::time(nullptr)));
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

// Arguments: the number of files, and in how many days they start (a week, or years).
void scan_waiting_files(benchmark::State& state) {
  // As under systemd: with TZ unset the C library checks the zone file on each conversion.
  unsetenv("TZ");
  const int64_t n = state.range(0);
  const site& where = waiting_site(n, state.range(1));
  poll_memory memory;
  if (check_files(where, memory) != 0) {
    state.SkipWithError("cannot scan the drop folder");
    return;
  }
  const side_by_side t = time_side_by_side(
      state, [&] { return check_files(where, memory) == 0; },
      [&] { return read_with_steps(where.drop_dir, step::floor) == n; });
  count_per_file(state, t, n, "scan", "floor");
}

BENCHMARK(scan_waiting_files)
    ->ArgNames({"files", "days"})
    ->ArgsProduct({{10, 1000, 10000}, {7, 1100}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Where a scan's cost per file goes: 0 the floor, then fstat, the library's read_all in place
// of one buffer, parsing, and the due test; 1,000 files starting in 7 days.
void scan_steps(benchmark::State& state) {
  unsetenv("TZ");
  const int64_t n = 1000;
  const site& where = waiting_site(n, 7);
  const step last = static_cast<step>(state.range(0));
  for (auto _ : state) {
    if (read_with_steps(where.drop_dir, last) != n) state.SkipWithError("read too few files");
  }
  state.counters["per_file"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

BENCHMARK(scan_steps)->ArgName("step")->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
