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
  poll_memory memory;
  memory.lock = lock_drop_dir(where);
  for (;;) {
    if (int err = check_files(where, memory)) fatal("Dossier toflash non trouvable", err);
    sleep_seconds(POLL_INTERVAL);
  }
}
