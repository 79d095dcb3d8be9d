// One service per drop folder. The lock is a root-only file named by the folder's device and
// inode, so that nobody who can open the folder (a scheduler in its group) can hold it; it
// follows a folder put in the place of the locked one.
#pragma once

#include <string>

#include "fd.h"
#include "site.h"

/// The outcome of taking the lock.
struct folder_lock {
  unique_fd folder;  // the folder, once opened: error, if any, then came from the lock file
  unique_fd file;    // the lock file, held when error is 0
  int error = 0;     // errno of opening the folder, the lock file, or of flock (EWOULDBLOCK: held)
};

/// Opens the drop folder and takes its lock without waiting.
folder_lock lock_drop_dir(const site& where);

/// The lock file of the folder open at dir_fd: where.lock_dir + "DEV-INO.lock"; empty when
/// fstat fails.
std::string lock_path(const site& where, int dir_fd);

/// When the folder now open at dir_fd is not the one whose lock file is held at lock (renamed
/// away and replaced), takes the new folder's lock instead; gives 0 or the errno.
int follow_lock(const site& where, unique_fd& lock, int dir_fd);

/// What the service says when the lock fails with err: another instance, or another error.
std::string lock_failure(const site& where, int err);
