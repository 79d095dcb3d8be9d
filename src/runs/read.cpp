// Reading the runs' files for the view: it reads only, never locks and never writes.
#include "runs/read.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fd.h"

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only, at most 18 of them, so that the value fits.
std::optional<int64_t> small_number(std::string_view s) {
  if (!all_digits(s) || s.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool is_stamp(std::string_view s) {
  return s.size() == 16 && all_digits(s.substr(0, 8)) && s[8] == 'T' &&
         all_digits(s.substr(9, 6)) && s[15] == 'Z';
}

std::string runs_folder(const std::string& state_dir) {
  if (state_dir.empty()) return "runs/";
  return state_dir + (state_dir.back() == '/' ? "" : "/") + "runs/";
}

bool may_still_run(const kv_fields& record) {
  const std::optional<run_state> state = record_state(record);
  return state == run_state::launching || state == run_state::launched;
}

// A run's file below runs/, read into buffer: 0, or the errno. Links are never followed, so
// that the view shows only what the service wrote.
int read_run_file(int runs_fd, const std::string& name, const char* file, std::string& buffer) {
  const std::string path = name + "/" + file;
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  unique_fd fd(static_cast<int>(syscall(SYS_openat2, runs_fd, path.c_str(), &how, sizeof how)));
  if (!fd.valid() && (errno == ENOSYS || errno == EPERM)) {
    // A kernel or a filter without openat2: the folder and its file, each without a link.
    const unique_fd dir(
        ::openat(runs_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return errno;
    fd = unique_fd(::openat(dir.fd, file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  if (!fd.valid()) return errno;
  return read_whole(fd.fd, buffer, RUN_FILE_MAX);
}

/// The listing's runs folder, open; l.error is set when it cannot be opened but exists.
unique_fd open_runs(const std::string& state_dir, run_listing& l) {
  l.folder = runs_folder(state_dir);
  unique_fd fd(::open(l.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() && errno != ENOENT) l.error = errno;
  return fd;
}

/// The entries of runs/ that name runs, with their parts; others go to l.skipped.
std::vector<std::pair<run_name_parts, std::string>> list_names(int runs_fd, run_listing& l) {
  std::vector<std::pair<run_name_parts, std::string>> names;
  const int listing_fd = fcntl(runs_fd, F_DUPFD_CLOEXEC, 0);
  unique_dir dir(listing_fd >= 0 ? fdopendir(listing_fd) : nullptr);
  if (!dir) {
    l.error = errno;
    if (listing_fd >= 0) (void)close(listing_fd);
    return names;
  }
  while (const dirent* e = readdir(dir.get())) {
    const std::string_view name = e->d_name;
    // The service's temporary files begin with a dot.
    if (name.empty() || name[0] == '.') continue;
    std::optional<run_name_parts> parts = parse_run_name(name);
    if (!parts) {
      l.skipped.push_back({std::string(name), "not a run's folder"});
    } else if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) {
      l.skipped.push_back({std::string(name), "not a folder"});
    } else {
      names.emplace_back(*parts, std::string(name));
    }
  }
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return run_newer(a.first, b.first); });
  return names;
}

enum class read_result { shown, absent, skipped };

read_result read_one(int runs_fd, const std::string& name, std::string& buffer, run_listing& l) {
  const int err = read_run_file(runs_fd, name, "record", buffer);
  // A folder without its record is being made, or was never written: nothing to show yet.
  if (err == ENOENT) return read_result::absent;
  if (err != 0) {
    // A link met on the way is the folder itself, or its record.
    struct stat st {};
    const bool folder =
        fstatat(runs_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    l.skipped.push_back({name, err == ENOTDIR || (err == ELOOP && !folder) ? "not a folder"
                               : err == ELOOP                              ? "its record is a link"
                                              : "its record: " + std::string(std::strerror(err))});
    return read_result::skipped;
  }
  std::optional<kv_fields> record = parse_kv(buffer);
  if (!record) {
    l.skipped.push_back({name, "its record is damaged (cut short, or not format 1)"});
    return read_result::skipped;
  }
  if (!record->get("state")) {
    l.skipped.push_back({name, "its record has no state"});
    return read_result::skipped;
  }
  run_files r{name, std::move(*record), std::nullopt};
  // An end that cannot be read is left to the service, which reads it at its start.
  if (may_still_run(r.record) && read_run_file(runs_fd, name, "end", buffer) == 0)
    r.end = parse_kv(buffer);
  l.runs.push_back(std::move(r));
  return read_result::shown;
}

}  // namespace

std::optional<run_name_parts> parse_run_name(std::string_view name) {
  constexpr std::string_view infix = "-exp_";
  if (name.size() < 16 + infix.size() + 1 || !is_stamp(name.substr(0, 16)) ||
      name.substr(16, infix.size()) != infix) {
    return std::nullopt;
  }
  run_name_parts parts;
  parts.stamp = *small_number(name.substr(0, 8)) * 1000000 + *small_number(name.substr(9, 6));
  std::string_view rest = name.substr(16 + infix.size());
  const bool negative = rest[0] == '-';
  if (negative) rest.remove_prefix(1);
  const size_t dash = rest.find('-');
  const std::optional<int64_t> id = small_number(rest.substr(0, dash));
  if (!id) return std::nullopt;
  parts.exp_id = negative ? -*id : *id;
  if (dash != std::string_view::npos) {
    const std::optional<int64_t> k = small_number(rest.substr(dash + 1));
    if (!k || *k < 2) return std::nullopt;
    parts.sequence = *k;
  }
  return parts;
}

bool run_newer(const run_name_parts& a, const run_name_parts& b) {
  if (a.stamp != b.stamp) return a.stamp > b.stamp;
  if (a.sequence != b.sequence) return a.sequence > b.sequence;
  return a.exp_id > b.exp_id;
}

bool names_exp_id(std::string_view which) {
  const bool negative = !which.empty() && which[0] == '-';
  std::string_view digits = which.substr(negative ? 1 : 0);
  if (!all_digits(digits)) return false;
  // Leading zeros are allowed: what counts is the value.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
  const std::optional<int64_t> n = small_number(digits);
  return n && *n <= (negative ? 2147483648LL : 2147483647LL);
}

run_listing read_runs(const std::string& state_dir) {
  run_listing l;
  const unique_fd runs = open_runs(state_dir, l);
  if (!runs.valid()) return l;
  std::string buffer;
  for (const auto& [parts, name] : list_names(runs.fd, l)) (void)read_one(runs.fd, name, buffer, l);
  return l;
}

run_listing read_run(const std::string& state_dir, std::string_view which) {
  run_listing l;
  const unique_fd runs = open_runs(state_dir, l);
  if (!runs.valid()) return l;
  std::string buffer;
  if (!names_exp_id(which)) {
    if (parse_run_name(which)) (void)read_one(runs.fd, std::string(which), buffer, l);
    return l;
  }
  const int64_t exp_id = std::stoll(std::string(which));
  run_listing names;
  for (const auto& [parts, name] : list_names(runs.fd, names)) {
    // The latest that has a record: a newer one may be being made.
    if (parts.exp_id == exp_id && read_one(runs.fd, name, buffer, l) != read_result::absent) break;
  }
  if (names.error != 0) l.error = names.error;
  return l;
}
