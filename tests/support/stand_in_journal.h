// A stand-in for journald's stream socket, for a test child in a private mount namespace:
// a tmpfs on /run, and in it the socket where sd_journal_stream_fd connects.
#pragma once

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fd.h"
#include "support/sandbox.h"

namespace zul_test {

struct stand_in_journal {
  unique_fd listener;

  /// Covers /run (the host's journald is never reached) and, when listening, takes the
  /// streams; false when the mounts or the socket cannot be made.
  bool open(bool listening) {
    if (mount("zul-test-run", "/run", "tmpfs", 0, "mode=0755") != 0) return false;
    if (!listening) return true;
    if (mkdir("/run/systemd", 0755) != 0 || mkdir("/run/systemd/journal", 0755) != 0) return false;
    listener = unique_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/run/systemd/journal/stdout");
    return listener.valid() &&
           bind(listener.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
           listen(listener.fd, 64) == 0;
  }

  /// Each stream connected so far, in the order they came, whole: its header, then its
  /// lines. Waits for each to be closed, so its writers must have ended.
  std::vector<std::string> streams() const {
    std::vector<std::string> all;
    for (;;) {
      const unique_fd c(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) return all;
      std::string text;
      char chunk[4096];
      for (ssize_t n; (n = ::read(c.fd, chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(chunk, static_cast<size_t>(n));
      }
      all.push_back(text);
    }
  }
};

/// What sd_journal_stream_fd(id, LOG_DEBUG, 0) sends first: the identifier, no unit, the
/// priority, level prefixes off, and no forwarding to syslog, kmsg or the console.
inline std::string debug_stream_header(const std::string& id) {
  return id + "\n\n7\n0\n0\n0\n0\n";
}

/// Sets JOURNAL_STREAM to name what fd is, as systemd does for a service's journal stream.
inline void name_journal_stream(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) fail_system("fstat");
  const std::string value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  if (setenv("JOURNAL_STREAM", value.c_str(), 1) != 0) fail_system("setenv");
}

}  // namespace zul_test
