// Owned file descriptors and folder listings, closed when their owner goes; whole writes.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

struct unique_fd {
  int fd = -1;

  unique_fd() = default;
  explicit unique_fd(int f) : fd(f) {}
  unique_fd(unique_fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  /// Closes the descriptor now; gives close's errno, or 0.
  int reset() {
    int err = 0;
    if (fd >= 0 && ::close(fd) != 0) err = errno;
    fd = -1;
    return err;
  }
  bool valid() const { return fd >= 0; }
};

struct dir_closer {
  // Nothing useful can be done when closing a folder listing fails.
  void operator()(DIR* d) const { (void)closedir(d); }
};

/// An owned folder listing.
using unique_dir = std::unique_ptr<DIR, dir_closer>;

/// Writes all of data to fd, going on after a signal; gives 0 or write's errno.
inline int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}
