// How long runs are kept.
#include "runs/retain.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fd.h"
#include "runs/record.h"

namespace {

// A run's folder holds files only; a deeper tree was put there by hand and is not gone into.
constexpr int REMOVE_DEPTH = 8;

unique_fd open_folder_at(int at, const char* name) {
  return unique_fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Empties the folder open at dir_fd: links and files are unlinked where they are, never
// followed; a folder in it is emptied the same way, through its own descriptor.
void empty_folder(int dir_fd, int depth) {
  for (const std::string& name : names_in(dir_fd)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno != EISDIR || depth == 0) continue;
    unique_fd sub = open_folder_at(dir_fd, name.c_str());
    if (!sub.valid()) continue;
    empty_folder(sub.fd, depth - 1);
    (void)::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  }
}

// An ended run that may go: its name and the second of its end.
struct ended_run {
  int64_t ended = 0;
  std::string name;
};

// The end of the run in the folder open at dir_fd when it has ended, else nothing: its
// record's end time, or the record's last write (a run stopped or lost keeps no end time).
std::optional<int64_t> end_of(int dir_fd) {
  struct stat st {};
  const std::optional<kv_fields> f = read_fields(dir_fd, "record", &st);
  if (!f || !record_ended(*f)) return std::nullopt;
  // A cancelled file still there: its record keeps that version from deploying.
  if (f->get(REMOVING_FIELD)) return std::nullopt;
  if (const std::optional<std::string> ended = f->get("ended")) {
    if (const std::optional<int64_t> at = utc_seconds(*ended)) return at;
  }
  return st.st_mtim.tv_sec;
}

// True while some process (a keeper, or a command it left) holds the run's lock; otherwise
// the lock is taken into held, kept for as long as the removal lasts.
bool lock_held(int dir_fd, unique_fd& held) {
  unique_fd lock(::openat(dir_fd, "lock", O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!lock.valid()) return false;
  int rc;
  while ((rc = flock(lock.fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return errno == EWOULDBLOCK;
  held = std::move(lock);
  return false;
}

// Removes the run name below runs_fd unless it is held or not ended (looked at again here:
// it may have changed since the listing). Gives true when it went.
bool remove_run(int runs_fd, const std::string& name) {
  unique_fd dir = open_folder_at(runs_fd, name.c_str());
  unique_fd held;
  if (!dir.valid() || !end_of(dir.fd) || lock_held(dir.fd, held)) return false;
  empty_folder(dir.fd, REMOVE_DEPTH);
  return ::unlinkat(runs_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

bool run_ended(run_state state) {
  switch (state) {
    case run_state::ended:
    case run_state::overran:
    case run_state::stopped:
    case run_state::launch_failed:
    case run_state::lost:
    case run_state::cancelled:
      return true;
    case run_state::building:
    case run_state::pushing:
    case run_state::launching:
    case run_state::launched:
    case run_state::not_launched:
    case run_state::cancelling:
      return false;
  }
  return false;
}

bool record_ended(const kv_fields& record) {
  const std::optional<run_state> state = record_state(record);
  return state && run_ended(*state);
}

int prune_runs(const state_folder& st, const site& where, int64_t now) {
  if (!st.runs.valid()) return 0;
  std::vector<ended_run> ended;
  size_t kept = 0;
  for (std::string& name : names_in(st.runs.fd)) {
    const unique_fd dir = open_folder_at(st.runs.fd, name.c_str());
    if (!dir.valid()) continue;  // not a run's folder: the start moves it aside
    ++kept;
    if (const std::optional<int64_t> at = end_of(dir.fd)) ended.push_back({*at, std::move(name)});
  }
  // The oldest ended first; a name orders the runs of one second.
  std::sort(ended.begin(), ended.end(), [](const ended_run& a, const ended_run& b) {
    return a.ended != b.ended ? a.ended < b.ended : a.name < b.name;
  });
  const int64_t oldest_kept = now - int64_t{where.runs_kept_days} * 86400;
  const size_t most = static_cast<size_t>(std::max(where.runs_kept, 0));
  int removed = 0;
  for (const ended_run& r : ended) {
    if (r.ended >= oldest_kept && kept <= most) break;
    if (!remove_run(st.runs.fd, r.name)) continue;
    --kept;
    ++removed;
  }
  return removed;
}
