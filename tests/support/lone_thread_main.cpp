// A program whose main thread ends while a second thread runs on, so that /proc shows it as a
// zombie although it lives: writes its pid to the file named by its first argument, and with
// a second argument "deaf" ignores SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

void* sleep_for_ever(void*) {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[2], "deaf") == 0) signal(SIGTERM, SIG_IGN);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, sleep_for_ever, nullptr) != 0) return 1;
  if (argc > 1) {
    FILE* f = std::fopen(argv[1], "w");
    if (!f) return 1;
    std::fprintf(f, "%d\n", static_cast<int>(getpid()));
    std::fclose(f);
  }
  pthread_exit(nullptr);
}
