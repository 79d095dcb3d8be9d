// How late a start comes when it falls due during another experiment's build, beside the same
// start alone, in one run. Run by hand (zul_build_lateness, as root: the stand-ins stand for
// docker, runuser, ssh and ansible-playbook).
//
// Each pair is two services of their own, started at once, whose schedule clock (the site's
// offset) stands the same fraction of 10 s before the measured experiment's minute. On the
// built side an arm experiment due a minute earlier, on nodes of its own, is building then: the
// stand-in's build takes BUILD_SECONDS, longer than the wait for the minute. The lateness is
// the launch line's "start message ... after its start time"; the figure is the difference of
// each pair, built less alone.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "clock.h"
#include "service.h"
#include "support/sandbox.h"

namespace {

constexpr int PAIRS = 100;
constexpr int BUILD_SECONDS = 15;

std::string date_line(int64_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M", &local);
  return std::string("date: ") + text + "\n";
}

std::string description(int id, const std::string& rest, const std::string& nodes, int64_t minute) {
  return "exp_id: " + std::to_string(id) + "\nname: Bench\ntime: 00:01\n" + rest +
         date_line(minute) + "nodes: [" + nodes + "]\n";
}

pid_t start_service(const zul_test::sandbox& box, const site& where, const std::string& tag) {
  return zul_test::fork_to_files(box.log + "/" + tag + ".out", box.log + "/" + tag + ".err", [&] {
    service s;
    s.where = where;
    service_end end = start_service(s);
    if (goes_on(end)) end = run_service(s);
    return report_end(where, end);
  });
}

// The seconds the launch line of the measured experiment gives its start message, or -1.
double message_late(const zul_test::sandbox& box, const std::string& tag) {
  const std::string err = zul_test::slurp(box.log + "/" + tag + ".err").value_or("");
  const size_t line = err.find("(exp 1): launched ");
  if (line == std::string::npos) return -1;
  const std::string key = "; start message ";
  const size_t at = err.find(key, line);
  return at == std::string::npos ? -1 : std::atof(err.c_str() + at + key.size());
}

// True when the build experiment's launch line comes after the measured one's: the build
// still ran when the measured start came.
bool built_after(const zul_test::sandbox& box, const std::string& tag) {
  const std::string err = zul_test::slurp(box.log + "/" + tag + ".err").value_or("");
  const size_t measured = err.find("(exp 1): launched ");
  const size_t build = err.find("(exp 2): launched ");
  return measured != std::string::npos && build != std::string::npos && build > measured;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

void print_side(const char* name, const std::vector<double>& late) {
  std::printf("| %s | %d | %.3f s | %.3f s | %.3f s |\n", name, static_cast<int>(late.size()),
              quantile(late, 0.5), quantile(late, 0.99), quantile(late, 1.0));
}

}  // namespace

int main() {
  zul_test::sandbox box;
  for (const char* node : {"10.1.0.2", "10.1.0.3", "10.1.0.4", "10.2.0.2"}) box.add_node(node);
  box.add_experiment_dir("exp", true);
  const int64_t host = host_clock_ms();
  const int64_t minute = (host / 60000 + 2) * 60000;
  const std::string measured =
      description(1, "arch: x86\ndir: exp\n", "a@10.1.0.2, b@10.1.0.3, c@10.1.0.4", minute);
  std::vector<std::string> built_tags, alone_tags;
  std::vector<pid_t> services;
  for (int k = 0; k < PAIRS; ++k) {
    for (const bool built : {true, false}) {
      const std::string tag = std::to_string(k) + (built ? "b" : "a");
      site where = box.where;
      where.drop_dir = box.root + "/toflash-" + tag + "/";
      where.state_dir = box.root + "/state-" + tag + "/";
      zul_test::sandbox::make_dir(where.drop_dir, 0755);
      zul_test::sandbox::make_dir(where.state_dir, 0755);
      // The measured minute comes 0.5 to 10 s after the service starts.
      where.clock_offset_ms = minute - 500 - k * 9500 / PAIRS - host;
      zul_test::write_file(where.drop_dir + "e", measured);
      zul_test::set_age(where.drop_dir + "e", 60);
      if (built) {
        const std::string dir = "build-" + std::to_string(k);
        const std::string path = box.add_experiment_dir(dir, false);
        zul_test::write_file(path + "/a.c", "source\n");
        zul_test::write_file(path + "/build-seconds", std::to_string(BUILD_SECONDS) + "\n");
        zul_test::write_file(where.drop_dir + "b",
                             description(2, "arch: arm\nfile: a.c\ndir: " + dir + "\n",
                                         "s@10.2.0.2", minute - 60000));
        zul_test::set_age(where.drop_dir + "b", 60);
      }
      (built ? built_tags : alone_tags).push_back(tag);
      services.push_back(start_service(box, where, tag));
    }
  }
  // Every measured launch line is there some 12 s after the last minute at the latest; the
  // builds end 15 s after the start.
  usleep((12 + BUILD_SECONDS) * 1000 * 1000);
  std::vector<double> late_built, late_alone, difference;
  int missing = 0, during = 0;
  for (int k = 0; k < PAIRS; ++k) {
    const double b = message_late(box, built_tags[k]);
    const double a = message_late(box, alone_tags[k]);
    if (b < 0 || a < 0) {
      ++missing;
      continue;
    }
    during += built_after(box, built_tags[k]) ? 1 : 0;
    late_built.push_back(b);
    late_alone.push_back(a);
    difference.push_back(b - a);
  }
  for (const pid_t pid : services) kill(pid, SIGTERM);
  zul_test::wait_children();
  if (difference.empty()) {
    std::printf("no pair launched (%d missing)\n", missing);
    return 1;
  }
  std::printf("| side | starts | p50 | p99 | max |\n|---|---:|---:|---:|---:|\n");
  print_side("during a build", late_built);
  print_side("alone", late_alone);
  std::printf(
      "p99 of the pairs' difference, during a build less alone: %.3f s (%d pairs, %d "
      "missing)\n",
      quantile(difference, 0.99), static_cast<int>(difference.size()), missing);
  std::printf("the build still ran at the measured start in %d of those pairs\n", during);
  return 0;
}
