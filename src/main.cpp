// zul-launcher: scans the drop folder, then sleeps, for ever.
#include <cerrno>
#include <ctime>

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

int main() {
  const site where;
  const unique_fd lock = lock_drop_dir(where);
  poll_memory memory;
  for (;;) {
    if (int err = check_files(where, memory)) fatal("Dossier toflash non trouvable", err);
    sleep_seconds(POLL_INTERVAL);
  }
}
