// zul-launcher: scans the drop folder, then sleeps, for ever.
#include <csignal>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "deploy/runner.h"
#include "poll.h"
#include "report.h"
#include "site.h"

namespace {

void sleep_seconds(int seconds) {
  timespec left{seconds, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Ends the process as the signal would have, had it not been held during the pushes.
[[noreturn]] void end_by(int sig) {
  std::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

int main() {
  // A closed standard output must not end the service; children get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  // What a push leaves behind when it is ended is collected here, not by init.
  (void)become_subreaper();
  const site where;
  poll_memory memory;
  memory.lock = lock_drop_dir(where);
  for (;;) {
    if (int err = check_files(where, memory)) fatal("Dossier toflash non trouvable", err);
    if (memory.stop_signal != 0) end_by(memory.stop_signal);
    sleep_seconds(POLL_INTERVAL);
  }
}
