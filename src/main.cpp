// zul-launcher: scans the drop folder, then sleeps, for ever.
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "options.h"
#include "poll.h"
#include "report.h"
#include "site.h"

namespace {

void sleep_seconds(int seconds) {
  timespec left{seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Only these two are looked at: any other arguments are ignored and the service runs.
  switch (parse_launcher_arguments({argv + 1, argv + argc})) {
    case command_action::help:
      std::fputs(launcher_usage().c_str(), stdout);
      return 0;
    case command_action::version:
      std::printf("zul-launcher %s\n", zul_version());
      return 0;
    default:
      break;
  }
  const site where;
  poll_memory memory;
  memory.lock = lock_drop_dir(where);
  for (;;) {
    if (int err = check_files(where, memory)) fatal("Dossier toflash non trouvable", err);
    sleep_seconds(POLL_INTERVAL);
  }
}
