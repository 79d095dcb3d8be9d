// One service per drop folder: the folder's lock, which follows a folder put in its place.
#pragma once

#include <string>

#include "fd.h"
#include "site.h"

/// The outcome of taking the lock.
struct folder_lock {
  unique_fd folder;  // the folder, once opened: error, if any, then came from flock
  int error = 0;     // errno of opening the folder, or of flock (EWOULDBLOCK: held elsewhere)
};

/// Opens the drop folder and takes its lock without waiting.
folder_lock lock_drop_dir(const site& where);

/// When the folder now open at dir_fd is not the locked one (renamed away and replaced),
/// takes its lock instead; gives 0 or the errno of flock.
int follow_lock(unique_fd& lock, int dir_fd);

/// What the service says when flock fails with err: another instance, or another error.
std::string lock_failure(const site& where, int err);
