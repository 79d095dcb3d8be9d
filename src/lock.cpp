// One service per drop folder: the folder's lock, which follows a folder put in its place.
#include "lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Two instances on one folder would deploy every experiment twice.
int take(int fd) {
  int rc;
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return rc == 0 ? 0 : errno;
}

bool same_folder(int a, int b) {
  struct stat sa {
  }, sb{};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return true;  // nothing better to compare
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

folder_lock lock_drop_dir(const site& where) {
  folder_lock lock;
  lock.folder = unique_fd(::open(where.drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock.folder.valid()) {
    lock.error = errno;
    return lock;
  }
  lock.error = take(lock.folder.fd);
  return lock;
}

int follow_lock(unique_fd& lock, int dir_fd) {
  // The folder may have been renamed away and another put in its place since the lock was
  // taken; the lock must follow, or a second instance could take the new folder too.
  if (!lock.valid() || same_folder(lock.fd, dir_fd)) return 0;
  unique_fd fd(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return 0;
  if (int err = take(fd.fd)) return err;
  lock = std::move(fd);
  return 0;
}

std::string lock_failure(const site& where, int err) {
  if (err == EWOULDBLOCK) return "another zul-launcher is using " + where.drop_dir;
  return "cannot lock " + where.drop_dir + ": " + std::strerror(err) + "; not started";
}
