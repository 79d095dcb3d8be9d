// Who a process is, beyond its pid.
#include "runs/identity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fd.h"

namespace {

// Reads /proc to tell which process holds a pid now. identity_of parses one stat file and the
// other lookups build on it: process_with_file walks the numeric entries for a named process that
// has a given file open, is_keeper compares a process with a written start time and boot, and
// keeper_pidfd puts that check on both sides of opening a pidfd. A process that ends midway gives
// no match rather than an error.
std::optional<std::string> small_file(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!fd.valid() || read_whole(fd.fd, text, 65536) != 0) return std::nullopt;
  return text;
}

std::vector<std::string> names_in_folder(const std::string& path) {
  unique_fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.valid() ? names_in(dir.fd) : std::vector<std::string>{};
}

}  // namespace

std::optional<process_identity> identity_of(pid_t pid) {
  const std::optional<std::string> stat = small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The name lies between the first '(' and the last ')', and may hold anything.
  const size_t open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  process_identity id;
  id.pid = pid;
  id.name = stat->substr(open + 1, close - open - 1);
  // After the name: state (field 3) ... starttime (field 22).
  const char* p = stat->c_str() + close + 1;
  // Each pass skips blanks and one field, so after the 19 passes for fields 3 to 21, p stands on
  // the blank before field 22, which strtoull skips. Text that ends early leaves no digits to
  // parse, and end == p then rejects it.
  for (int field = 3; field < 22 && *p; ++field) {
    while (*p == ' ') ++p;
    if (field == 3) id.zombie = *p == 'Z' || *p == 'X';
    while (*p && *p != ' ') ++p;
  }
  char* end = nullptr;
  id.start_time = std::strtoull(p, &end, 10);
  if (end == p) return std::nullopt;
  id.boot_id = boot_id();
  return id;
}

std::string boot_id() {
  std::string id = small_file("/proc/sys/kernel/random/boot_id").value_or("");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

std::optional<pid_t> process_with_file(int fd, const std::string& name) {
  struct stat file {};
  if (fstat(fd, &file) != 0) return std::nullopt;
  for (const std::string& entry : names_in_folder("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::strtol(entry.c_str(), nullptr, 10));
    const std::optional<process_identity> id = identity_of(pid);
    // The name is checked before the descriptors are listed, which spares walking the fd folder of
    // unrelated processes.
    if (!id || id->zombie || id->name != name) continue;
    const std::string fds = "/proc/" + entry + "/fd";
    for (const std::string& n : names_in_folder(fds)) {
      struct stat st {};
      // stat follows the fd link to the open file itself, so device and inode match whatever path
      // it was opened by.
      if (stat((fds + "/" + n).c_str(), &st) == 0 && st.st_dev == file.st_dev &&
          st.st_ino == file.st_ino)
        return pid;
    }
  }
  return std::nullopt;
}

bool is_keeper(pid_t pid, const std::optional<std::string>& start_time,
               const std::optional<std::string>& boot) {
  const std::optional<process_identity> id = pid > 0 ? identity_of(pid) : std::nullopt;
  // An absent start time or boot compares unequal, and an unreadable boot id is refused so that it
  // cannot equal an empty written one.
  return id && !id->zombie && id->name == KEEPER_NAME && !id->boot_id.empty() &&
         id->boot_id == boot && std::to_string(id->start_time) == start_time;
}

unique_fd keeper_pidfd(pid_t pid, const std::optional<std::string>& start_time,
                       const std::optional<std::string>& boot) {
  // The pid may pass to another process between this check and open_pidfd, so one check alone
  // would not do.
  if (!is_keeper(pid, start_time, boot)) return {};
  unique_fd pidfd = open_pidfd(pid);
  // Once held, the pid cannot change owner behind the descriptor.
  if (!pidfd.valid() || !is_keeper(pid, start_time, boot)) return {};
  return pidfd;
}
