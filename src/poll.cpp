// The drop-folder poller: one scan hands every description file to the deployment.
#include "poll.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "deploy/execute.h"
#include "deploy/runner.h"
#include "exp/reader.h"
#include "report.h"
#include "text.h"

namespace {

struct dir_closer {
  // Nothing useful can be done when closing a folder listing fails.
  void operator()(DIR* d) const { (void)closedir(d); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

std::string folder_prefix(const site& where) {
  std::string dir = where.drop_dir;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

// The path as the operator reads it; names holding bytes a terminal could act on are quoted.
std::string shown_path(const site& where, const std::string& name) {
  return shown(folder_prefix(where) + name);
}

std::string exp_prefix(const std::string& path, const exp_record& record) {
  if (!record.exp_id_given) return path;
  return path + " (exp " + std::to_string(record.exp_id) + ")";
}

file_version version_of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

bool same_version(const file_version& a, const file_version& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// A new version of the file starts with a clean memory: its reports are made again.
void remember_version(seen_file& seen, const struct stat& st) {
  const file_version version = version_of(st);
  if (same_version(seen.version, version)) return;
  seen = seen_file{};
  seen.version = version;
}

int64_t nanoseconds(const timespec& t) {
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Modified less than SETTLE_SECONDS ago: probably still being written. A modification time
// in the future counts as old, or a skewed clock would hold the file for ever.
bool still_settling(const struct stat& st) {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const int64_t age = nanoseconds(now) - nanoseconds(st.st_mtim);
  return age >= 0 && age < int64_t{SETTLE_SECONDS} * 1000000000;
}

void report_unreadable(seen_file& seen, const std::string& path, int err) {
  if (seen.unreadable) return;
  seen.unreadable = true;
  report("Error while opening the file " + path + ": " + std::strerror(err) + "; skipped");
}

bool already_reported(const seen_file& seen, const std::string& line) {
  const std::string haystack = "\n" + seen.reported;
  return haystack.find("\n" + line + "\n") != std::string::npos;
}

void report_once(seen_file& seen, const std::string& line) {
  if (already_reported(seen, line)) return;
  report(line);
  seen.reported += line + "\n";
}

// A build or a push can take minutes, in which a scheduler may rename a corrected file
// over the launched one: that one must stay for the next scan.
bool replaced_since(int dir_fd, const std::string& name, const struct stat& read) {
  struct stat now {};
  if (fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT;
  return !same_version(version_of(read), version_of(now));
}

// Gives true when the launched file is gone from the folder and its memory can go with it.
bool finish_launched(int dir_fd, const std::string& name, const struct stat& read,
                     const std::string& prefix, seen_file& seen) {
  if (replaced_since(dir_fd, name, read)) return false;
  if (unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  const int err = errno;
  report("cannot remove " + prefix + ": " + std::strerror(err) + "; it will not be launched again");
  seen.launched = true;
  return false;
}

struct opened_file {
  unique_fd fd;
  struct stat st {};
};

// Opens the entry without following a link or blocking on a FIFO; gives 0, or the errno.
int open_entry(int dir_fd, const std::string& name, opened_file& out) {
  out.fd = unique_fd(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!out.fd.valid()) return errno;
  if (fstat(out.fd.fd, &out.st) != 0) return errno;
  return 0;
}

int64_t monotonic_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

void remember_launch(poll_memory& memory, pid_t pid, const std::string& prefix,
                     const exp_record& record) {
  memory.launches[pid] = {prefix, quoted(text_or_empty(record.name)), monotonic_ms()};
}

std::string how_it_ended(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(WEXITSTATUS(status));
}

void report_launch_end(const running_launch& launch, int status) {
  const int64_t seconds = (monotonic_ms() - launch.started) / 1000;
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  report(clean ? priority::notice : priority::warning,
         launch.label + ": the playbook of " + launch.name + " ended with " +
             how_it_ended(status) + " after " + std::to_string(seconds) + " s");
}

// Handles one listed regular file; gives true when it was removed.
bool handle_file(const site& where, int dir_fd, const std::string& name, seen_file& seen,
                 poll_memory& memory) {
  const std::string path = shown_path(where, name);
  opened_file file;
  if (int err = open_entry(dir_fd, name, file)) {
    report_unreadable(seen, path, err);
    return false;
  }
  // Swapped for something else since the listing.
  if (!S_ISREG(file.st.st_mode)) return false;
  if (still_settling(file.st)) return false;
  remember_version(seen, file.st);
  if (seen.launched) return false;
  // A description is small: a huge file is a mistake that must not exhaust memory.
  if (file.st.st_size > static_cast<off_t>(MAX_DESCRIPTION_SIZE)) {
    report_unreadable(seen, path, EFBIG);
    return false;
  }

  std::string content;
  if (int err = read_all(file.fd.fd, content)) {
    report_unreadable(seen, path, err);
    return false;
  }
  (void)file.fd.reset();
  seen.unreadable = false;

  const exp_record record = parse_description(content);
  const deployment done = process_exp(record, where, std::time(nullptr));
  const std::string prefix = exp_prefix(path, record);
  for (const std::string& text : done.reports) report_once(seen, prefix + ": " + text);
  for (const event& e : done.events) report(e.level, prefix + ": " + e.text);
  if (done.result == outcome::stopped) memory.stop_signal = done.stop_signal;
  if (done.launched > 0) remember_launch(memory, done.launched, prefix, record);
  if (done.result != outcome::launched) return false;
  return finish_launched(dir_fd, name, file.st, prefix, seen);
}

bool is_listed_regular(const dirent* entry) {
  return entry->d_type == DT_REG;
}

bool worth_remembering(const seen_file& seen) {
  return seen.launched || seen.unreadable || !seen.reported.empty();
}

// Handles the entry with what is remembered of it, and keeps that memory only where it
// matters, so that a folder of waiting files costs no memory at all.
void scan_entry(const site& where, int dir_fd, const std::string& name, poll_memory& memory) {
  auto it = memory.files.find(name);
  seen_file seen = it != memory.files.end() ? std::move(it->second) : seen_file{};
  const bool removed = handle_file(where, dir_fd, name, seen, memory);
  if (removed || !worth_remembering(seen)) {
    if (it != memory.files.end()) memory.files.erase(it);
    return;
  }
  seen.scan = memory.scans;
  if (it != memory.files.end()) {
    it->second = std::move(seen);
  } else {
    memory.files.emplace(name, std::move(seen));
  }
}

// Forgets files that this scan did not list.
void forget_gone(poll_memory& memory) {
  std::erase_if(memory.files, [&](const auto& kv) { return kv.second.scan != memory.scans; });
}

// Two instances on one folder would deploy every experiment twice.
void lock_or_exit(const site& where, int fd) {
  int rc;
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return;
  const int err = errno;
  if (err == EWOULDBLOCK) {
    report("another zul-launcher is using " + where.drop_dir);
  } else {
    report("cannot lock " + where.drop_dir + ": " + std::strerror(err) + "; not started");
  }
  std::exit(1);
}

bool same_folder(int a, int b) {
  struct stat sa {
  }, sb{};
  if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return true;  // nothing better to compare
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The folder may have been renamed away and another put in its place since the lock was
// taken; the lock must follow, or a second instance could take the new folder too.
void follow_lock(const site& where, poll_memory& memory, int dir_fd) {
  if (!memory.lock.valid() || same_folder(memory.lock.fd, dir_fd)) return;
  unique_fd fd(fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return;
  lock_or_exit(where, fd.fd);
  memory.lock = std::move(fd);
}

}  // namespace

unique_fd lock_drop_dir(const site& where) {
  unique_fd fd(::open(where.drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) fatal("Dossier toflash non trouvable", errno);
  lock_or_exit(where, fd.fd);
  return fd;
}

void reap_launches(poll_memory& memory) {
  // Orphans a push left behind come here too; only playbooks are reported.
  for (const child_end& end : reap_children()) {
    const auto it = memory.launches.find(end.pid);
    if (it == memory.launches.end()) continue;
    report_launch_end(it->second, end.status);
    memory.launches.erase(it);
  }
}

int check_files(const site& where, poll_memory& memory) {
  reap_launches(memory);
  unique_fd dir_fd(::open(where.drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return errno;
  follow_lock(where, memory, dir_fd.fd);
  unique_dir listing(fdopendir(dir_fd.fd));
  if (!listing) return errno;
  const int fd = std::exchange(dir_fd.fd, -1);  // the listing owns it now

  ++memory.scans;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(listing.get());
    // A listing cut short by an error says nothing about the files it did not reach.
    if (!entry) {
      if (errno == 0) forget_gone(memory);
      return 0;
    }
    if (is_listed_regular(entry)) scan_entry(where, fd, entry->d_name, memory);
    // The rest of the folder waits for the next start.
    if (memory.stop_signal != 0) return 0;
  }
}
