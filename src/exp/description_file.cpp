// The one way description files are opened: no blocking on a FIFO, a regular file only.
#include "exp/description_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "exp/reader.h"
#include "site.h"

int open_description(int dir_fd, const std::string& name, bool follow, opened_description& out) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  out.fd = unique_fd(openat(dir_fd, name.c_str(), flags));
  if (!out.fd.valid()) return errno;
  if (fstat(out.fd.fd, &out.st) != 0) return errno;
  if (!S_ISREG(out.st.st_mode)) return ENODEV;
  return 0;
}

int read_description(opened_description& file, std::string& content) {
  // A description is small: a huge file is a mistake that must not exhaust memory.
  if (file.st.st_size > static_cast<off_t>(MAX_DESCRIPTION_SIZE)) return EFBIG;
  const size_t expected = static_cast<size_t>(file.st.st_size);
  if (int err = read_whole(file.fd.fd, content, MAX_DESCRIPTION_SIZE, expected)) return err;
  // The text is complete: a failing close of a read-only descriptor loses nothing.
  (void)file.fd.reset();
  return 0;
}

file_read read_opened(opened_description& file, std::string& content) {
  file_read got;
  got.error = read_description(file, content);
  got.st = file.st;
  if (got.error == 0) got.record = parse_description(content);
  return got;
}

file_read read_file(int dir_fd, const std::string& name, bool follow, std::string& content) {
  opened_description file;
  if (int err = open_description(dir_fd, name, follow, file)) {
    file_read got;
    got.error = err;
    got.st = file.st;
    return got;
  }
  return read_opened(file, content);
}

std::string exp_label(const std::string& path, const exp_record& record) {
  if (!record.exp_id_given) return path;
  return path + " (exp " + std::to_string(record.exp_id) + ")";
}

bool still_settling(const timespec& mtime, const timespec& now) {
  const auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  const int64_t age = ns(now) - ns(mtime);
  return age >= 0 && age < int64_t{SETTLE_SECONDS} * 1000000000;
}

std::string unreadable_text(const std::string& path, int err) {
  const std::string why = err == ENODEV ? "not a regular file" : std::strerror(err);
  return "Error while opening the file " + path + ": " + why + "; skipped";
}

std::vector<std::string> listed_descriptions(const std::string& folder, int& error) {
  std::vector<std::string> names;
  unique_dir d(opendir(folder.c_str()));
  if (!d) {
    error = errno;
    return names;
  }
  while (const dirent* e = readdir(d.get())) {
    // Some file systems report no types: lstat tells, and a link is still not taken.
    struct stat st {};
    const bool regular =
        e->d_type == DT_REG ||
        (e->d_type == DT_UNKNOWN &&
         fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode));
    if (regular) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string join_path(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}
