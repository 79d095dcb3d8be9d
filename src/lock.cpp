// One service per drop folder: a root-only lock file per folder, which follows a folder put
// in its place.
#include "lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace {

// Two instances on one folder would deploy every experiment twice. A missing folder for the
// files is made root-only (systemd makes it as RuntimeDirectory; a run by hand makes it here).
int take(const std::string& path, unique_fd& out) {
  const std::string dir = path.substr(0, path.rfind('/'));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return lock_file(AT_FDCWD, path.c_str(), out);
}

bool same_file(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string lock_path(const site& where, int dir_fd) {
  struct stat st {};
  if (fstat(dir_fd, &st) != 0) return {};
  std::string dir = where.lock_dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + ".lock";
}

folder_lock lock_drop_dir(const site& where) {
  folder_lock lock;
  lock.folder = unique_fd(::open(where.drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock.folder.valid()) {
    lock.error = errno;
    return lock;
  }
  const std::string path = lock_path(where, lock.folder.fd);
  lock.error = path.empty() ? errno : take(path, lock.file);
  return lock;
}

int follow_lock(const site& where, unique_fd& lock, int dir_fd) {
  // The folder may have been renamed away and another put in its place since the lock was
  // taken; the lock must follow, or a second instance could take the new folder too. The
  // held file is the folder's when the name the folder gives now is that file.
  if (!lock.valid()) return 0;
  const std::string path = lock_path(where, dir_fd);
  if (path.empty() || same_file(lock.fd, path)) return 0;
  return take(path, lock);
}

std::string lock_failure(const site& where, int err) {
  if (err == EWOULDBLOCK) return "another zul-launcher is using " + where.drop_dir;
  return "cannot lock " + where.drop_dir + " (in " + where.lock_dir + "): " + std::strerror(err) +
         "; not started";
}
