// The drop-folder poller: one scan hands every description file to the deployment.
#include "poll.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "deploy/deployment.h"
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

bool same_version(const seen_file& seen, const struct stat& st) {
  return seen.dev == st.st_dev && seen.ino == st.st_ino && seen.size == st.st_size &&
         seen.mtime.tv_sec == st.st_mtim.tv_sec && seen.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// A new version of the file starts with a clean memory: its reports are made again.
void remember_version(seen_file& seen, const struct stat& st) {
  if (same_version(seen, st)) return;
  seen = seen_file{};
  seen.dev = st.st_dev;
  seen.ino = st.st_ino;
  seen.size = st.st_size;
  seen.mtime = st.st_mtim;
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

// Gives true when the file is gone from the folder and its memory can go with it.
bool finish_launched(int dir_fd, const std::string& name, const std::string& prefix,
                     seen_file& seen) {
  if (unlinkat(dir_fd, name.c_str(), 0) == 0) return true;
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

// Handles one listed regular file; gives true when it was removed.
bool handle_file(const site& where, int dir_fd, const std::string& name, seen_file& seen) {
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
  if (done.result != outcome::launched) return false;
  return finish_launched(dir_fd, name, prefix, seen);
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
  const bool removed = handle_file(where, dir_fd, name, seen);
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

}  // namespace

unique_fd lock_drop_dir(const site& where) {
  unique_fd fd(::open(where.drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) fatal("Dossier toflash non trouvable", errno);
  int rc;
  while ((rc = flock(fd.fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      report("another zul-launcher is using " + where.drop_dir);
    } else {
      report("cannot lock " + where.drop_dir + ": " + std::strerror(err) + "; not started");
    }
    std::exit(1);
  }
  return fd;
}

int check_files(const site& where, poll_memory& memory) {
  reap_children();
  unique_fd dir_fd(::open(where.drop_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return errno;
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
  }
}
