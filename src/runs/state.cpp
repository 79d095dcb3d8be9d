// The state folder: its lock, the service file, and whether runs are recorded.
#include "runs/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "clock.h"
#include "report.h"
#include "runs/identity.h"
#include "runs/record.h"
#include "text.h"

namespace {

unique_fd open_folder(int at, const char* path) {
  return unique_fd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A missing folder is made; systemd makes it as StateDirectory, a run by hand here.
unique_fd make_folder(int at, const char* path, int& err) {
  if (::mkdirat(at, path, 0755) != 0 && errno != EEXIST) {
    err = errno;
    return {};
  }
  unique_fd fd = open_folder(at, path);
  if (!fd.valid()) err = errno;
  return fd;
}

// Held shared for an instant by zul-check's probe: a start waits that out before it takes
// another instance to hold the lock.
constexpr int LOCK_TRIES = 50;
constexpr useconds_t LOCK_TRY_SPACING_US = 10000;

// Root's alone: nobody who can read the folder can hold its lock and keep the service out. A
// read-only descriptor locks too, so a read-only folder still keeps a second service out.
int lock_state(const site& where, int dir_fd, unique_fd& out) {
  if (int err = clear_state_entry(where, dir_fd, "lock")) return err;
  unique_fd fd(
      ::openat(dir_fd, "lock", O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd.valid() || fstat(fd.fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  for (int tries = 1;; ++tries) {
    if (flock(fd.fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || tries == LOCK_TRIES) return errno;
    usleep(LOCK_TRY_SPACING_US);
  }
  out = std::move(fd);
  return 0;
}

int write_service_file(const site& where, int drop_fd, const state_folder& st) {
  kv_fields f;
  const std::optional<process_identity> me = identity_of(getpid());
  struct stat drop {};
  (void)fstat(drop_fd, &drop);
  f.add("pid", std::to_string(getpid()));
  f.add("start_time", me ? std::to_string(me->start_time) : "");
  f.add("boot_id", boot_id());
  f.add("drop_dir", absolute_folder(where.drop_dir));
  f.add("drop_dev", std::to_string(drop.st_dev));
  f.add("drop_ino", std::to_string(drop.st_ino));
  f.add("started", rfc3339_utc(st.started));
  if (int err = clear_state_entry(where, st.dir.fd, "service")) return err;
  return write_whole(st.dir.fd, "service", kv_text(f), 0644);
}

}  // namespace

// An entry of ours that is not a regular file (a folder, a link, a FIFO put there) would turn
// off every record and cancel, and let a second service in: it goes to aside/, said once, and
// is made anew.
int clear_state_entry(const site& where, int dir_fd, const char* name) {
  struct stat st {};
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISREG(st.st_mode)) return 0;
  const std::string to = move_aside(dir_fd, dir_fd, name);
  if (to.empty()) return errno;
  report(priority::warning,
         where.state_dir + name + ": not a regular file; moved to " + where.state_dir + to);
  return 0;
}

int open_state(const site& where, int drop_fd, state_folder& st) {
  int err = 0;
  // By the schedule's clock, which the start times are compared with.
  if (st.started == 0) st.started = schedule_time(where);
  unique_fd dir = make_folder(AT_FDCWD, where.state_dir.c_str(), err);
  if (dir.valid() && !st.lock.valid()) err = lock_state(where, dir.fd, st.lock);
  if (err == EWOULDBLOCK) return err;
  st.unlocked = dir.valid() && !st.lock.valid();
  if (err == 0) st.runs = make_folder(dir.fd, "runs", err);
  // Without its lock the folder is not this service's: no records, no requests taken there.
  if (st.lock.valid()) st.dir = std::move(dir);
  if (err == 0) err = write_service_file(where, drop_fd, st);
  if (err != 0) {
    // Without its folder or its runs the service still deploys, holding the lock if it has it.
    st.runs.reset();
    st.error = err;
  }
  return 0;
}

bool reopen_state(const site& where, int drop_fd, state_folder& st) {
  if (st.runs.valid()) return false;
  const int err = open_state(where, drop_fd, st);
  if (err != 0) st.error = err;  // another instance took the folder meanwhile: still none
  if (!st.runs.valid()) return false;
  note_state_ok(where, st);
  return true;
}

std::string state_lock_failure(const site& where) {
  return "another zul-launcher is using the state folder " + where.state_dir;
}

void tell_not_recorded(const site& where, state_folder& st) {
  if (st.error == 0 || st.told) return;
  if (st.unlocked) {
    report(priority::error, "cannot record runs in " + where.state_dir +
                                ": cannot lock it: " + std::strerror(st.error) +
                                "; experiments are deployed, cancel requests are not taken, and "
                                "runs are recorded again once the folder can be locked");
  } else {
    report(priority::error, "cannot record runs in " + where.state_dir + ": " +
                                std::strerror(st.error) +
                                "; experiments are deployed, and runs are recorded again once "
                                "the folder can be written");
  }
  st.told = true;
}

void note_state_error(const site& where, state_folder& st, int err) {
  if (st.error == 0) st.told = false;
  st.error = err;
  tell_not_recorded(where, st);
}

void note_state_ok(const site& where, state_folder& st) {
  if (!st.unsaved.empty()) return;
  if (st.error != 0 && st.told)
    report(priority::notice, "runs are recorded again in " + where.state_dir);
  st.error = 0;
  st.told = false;
}

int write_run_files(state_folder& st, const std::string& name, std::string_view record) {
  unique_fd dir(
      ::openat(st.runs.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return errno;
  const auto it = st.unsaved.find(name);
  // The description first: a record without it would be a launch that cannot be completed.
  if (it != st.unsaved.end() && it->second.description) {
    if (int err = write_whole(dir.fd, "description", *it->second.description, 0600)) return err;
    it->second.description.reset();
  }
  if (int err = write_whole(dir.fd, "record", record, 0644)) return err;
  st.unsaved.erase(name);
  return 0;
}

void save_unsaved(const site& where, state_folder& st) {
  if (st.unsaved.empty() || !st.runs.valid()) return;
  std::vector<std::pair<std::string, std::string>> waiting;
  for (const auto& [name, u] : st.unsaved) waiting.emplace_back(name, u.record);
  for (const auto& [name, record] : waiting) {
    // A run's folder removed meanwhile has nothing left to write into.
    if (write_run_files(st, name, record) == ENOENT) st.unsaved.erase(name);
  }
  note_state_ok(where, st);
}

std::string move_aside(int state_fd, int from_fd, const std::string& name,
                       const std::string& prefix) {
  if (mkdirat(state_fd, "aside", 0755) != 0 && errno != EEXIST) return {};
  std::string to = "aside/" + prefix + name + "." + std::to_string(std::time(nullptr));
  if (renameat(from_fd, name.c_str(), state_fd, to.c_str()) != 0) return {};
  return to;
}
