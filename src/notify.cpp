// What the service tells its service manager: ready, reloading, stopping, and a status line.
#include "notify.h"

#include <systemd/sd-daemon.h>

#include <ctime>

#include "text.h"

namespace {

// The result is of no use: the service works the same with or without a manager.
void send(const std::string& assignments) {
  (void)sd_notify(0, assignments.c_str());
}

bool continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The cut backs off to the start of a character, and before a \xHH escape it would split.
size_t cut_point(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t cut = limit;
  while (cut > 0 && continuation(static_cast<unsigned char>(text[cut]))) --cut;
  for (size_t back = 1; back <= 3 && back <= cut; ++back) {
    if (text[cut - back] == '\\' && text.compare(cut - back + 1, 1, "x") == 0) return cut - back;
  }
  return cut;
}

}  // namespace

std::string status_assignment(std::string_view line) {
  const std::string safe = terminal_safe(line);
  return "STATUS=" + safe.substr(0, cut_point(safe, STATUS_LIMIT));
}

void notify_ready() {
  send("READY=1");
}

void notify_reloading() {
  // The manager pairs a reload with its end by the time it began.
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  const long long usec = static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
  send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void notify_stopping() {
  send("STOPPING=1");
}

void notify_status(std::string_view line) {
  send(status_assignment(line));
}
