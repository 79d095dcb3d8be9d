// The versions already reported at first sight, kept in the state folder.
#include "runs/reported.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include "fd.h"
#include "runs/record.h"

namespace {

// A few lines per file in the drop folder: far below this for any real folder.
constexpr size_t REPORTED_MAX = size_t{64} << 20;
// A version's key has five numbers, the report's hash a sixth.
constexpr int KEY_NUMBERS = 5;
// A version's first sight: its key and the nanoseconds.
constexpr const char* FIRST_SEEN_KEY = "first_seen";

// The next space-separated decimal number of text, taken off it.
std::optional<uint64_t> take_number(std::string_view& text) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return n;
}

// "DEV INO SIZE MTIME_NS CONTENT NUMBER" as the version and the number; nothing when it is not
// that.
std::optional<std::pair<std::string_view, uint64_t>> version_and_number(std::string_view value) {
  // take_number() takes the space after a number too: the last may have none.
  if (value.ends_with(' ')) return std::nullopt;
  std::string_view rest = value;
  for (int k = 0; k < KEY_NUMBERS; ++k) {
    if (!take_number(rest)) return std::nullopt;
  }
  const std::string_view key = value.substr(0, value.size() - rest.size());
  const std::optional<uint64_t> number = take_number(rest);
  if (!number || !rest.empty() || key.empty() || key.back() != ' ') return std::nullopt;
  return std::pair(key.substr(0, key.size() - 1), *number);
}

}  // namespace

int read_reported(int dir_fd, kept_reports& out) {
  kept_first_sights ignored;
  return read_reported(dir_fd, out, ignored);
}

int read_reported(int dir_fd, kept_reports& out, kept_first_sights& first_seen) {
  out.clear();
  first_seen.clear();
  unique_fd fd(::openat(dir_fd, REPORTED_FILE, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? 0 : errno;
  struct stat st {};
  if (fstat(fd.fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EBADMSG;
  std::string text;
  if (int err = read_whole(fd.fd, text, REPORTED_MAX)) return err == EFBIG ? EBADMSG : err;
  const std::optional<kv_fields> f = parse_kv(text);
  if (!f) return EBADMSG;
  for (const auto& [key, value] : f->items) {
    // Other keys are a later version's: skipped, as this one's first_seen was by earlier ones.
    if (key != "reported" && key != FIRST_SEEN_KEY) continue;
    const auto line = version_and_number(value);
    if (!line || (key == FIRST_SEEN_KEY && line->second > INT64_MAX)) {
      out.clear();
      first_seen.clear();
      return EBADMSG;
    }
    if (key == "reported") {
      out[std::string(line->first)].push_back(line->second);
    } else {
      first_seen[std::string(line->first)] = static_cast<int64_t>(line->second);
    }
  }
  return 0;
}

int write_reported(int dir_fd, const kept_reports& reports) {
  return write_reported(dir_fd, reports, {});
}

int write_reported(int dir_fd, const kept_reports& reports, const kept_first_sights& first_seen) {
  kv_fields f;
  for (const auto& [version, hashes] : reports) {
    for (uint64_t h : hashes) f.add("reported", version + " " + std::to_string(h));
  }
  for (const auto& [version, at] : first_seen) {
    if (at >= 0) f.add(FIRST_SEEN_KEY, version + " " + std::to_string(at));
  }
  return write_whole(dir_fd, REPORTED_FILE, kv_text(f), 0644);
}
