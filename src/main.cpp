// zul-launcher: scans the drop folder whenever something asks for it, for ever.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "deploy/keeper.h"
#include "options.h"
#include "service.h"
#include "site.h"

namespace {

// Each running playbook holds a descriptor of the service's wait.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // A typo must not start the service here: it would deploy what this folder holds.
  switch (parse_launcher_arguments(args)) {
    case command_action::help:
      std::fputs(launcher_usage().c_str(), stdout);
      return 0;
    case command_action::version:
      std::printf("zul-launcher %s\n", zul_version());
      return 0;
    case command_action::usage_error:
      std::fputs(launcher_usage_error(args).c_str(), stderr);
      return 2;
    case command_action::run:
      break;
  }
  // A closed standard output must not end the service; children get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  service s;
  service_end end = start_service(s);
  if (goes_on(end)) end = run_service(s);
  // As the signal would have, had it not been held during the pushes.
  if (end.stop_signal != 0) end_by_signal(end.stop_signal);
  return report_end(s.where, end);
}
