// Owned file descriptors and folder listings, closed when their owner goes; whole reads and
// writes; pidfds.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

/// A pidfd of the process pid holds now; invalid when there is none (or on an old kernel).
inline unique_fd open_pidfd(pid_t pid) {
  // Through syscall: this C library's header declares the wrappers without C linkage.
  return unique_fd(pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1);
}

/// Sends sig to the process the pidfd holds; 0 or the errno.
inline int signal_pidfd(int pidfd, int sig) {
  return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 ? 0 : errno;
}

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

/// Reads what the file open at fd holds from its start, whatever its offset (a child may
/// have moved it), into out, which then holds exactly that; expected (a size fstat gave)
/// sizes the first read, and a regular file's short read is its end. Gives 0, the errno of the
/// failing read, or EFBIG beyond limit bytes, out then emptied. out's buffer only grows: one
/// kept from file to file is not filled anew.
inline int read_whole(int fd, std::string& out, size_t limit = SIZE_MAX - 1, size_t expected = 0) {
  // One byte more than expected meets the end at once; a file that grew is read on. Sized to
  // that and no more: a kept buffer grown by resize is filled first, a cost per file.
  const size_t cap = limit + 1;
  const size_t first = std::min<size_t>(expected != 0 ? expected + 1 : 4096, cap);
  if (out.size() < first) out.resize(first);
  size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(std::min(used * 2, cap));
    const size_t asked = out.size() - used;
    const ssize_t got = ::pread(fd, out.data() + used, asked, static_cast<off_t>(used));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    used += static_cast<size_t>(got);
    if (used > limit) {
      std::string().swap(out);  // a kept buffer must not keep what was too much
      return EFBIG;
    }
    // The caller who gives a size reads a regular file: a read that falls short met its end,
    // which one more read would only say again.
    if (expected != 0 && static_cast<size_t>(got) < asked) break;
  }
  out.resize(used);
  return 0;
}

/// Opens the file path (below dir_fd when relative), making it root's alone when missing, and
/// locks it without waiting; out then holds the lock. Gives 0 or an errno (EWOULDBLOCK: held).
inline int lock_file(int dir_fd, const char* path, unique_fd& out) {
  unique_fd fd(::openat(dir_fd, path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno;
  int rc;
  while ((rc = flock(fd.fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return errno;
  out = std::move(fd);
  return 0;
}

/// The folder's path made absolute, ending in '/'; the path as given when it cannot be resolved.
inline std::string absolute_folder(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out = real;
  std::free(real);
  return out.back() == '/' ? out : out + "/";
}

/// The names in the folder open at dir_fd, "." and ".." left out, listed from its start: the
/// listing's copy of the descriptor shares its offset, which an earlier listing left at its end.
/// Empty when the folder cannot be listed.
inline std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> names;
  unique_fd dup(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) return names;
  unique_dir listing(fdopendir(dup.fd));
  if (!listing) return names;
  dup.fd = -1;
  rewinddir(listing.get());
  while (const dirent* e = readdir(listing.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  return names;
}
