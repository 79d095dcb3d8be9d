// The versions already reported at first sight, kept in the state folder.
#include "runs/reported.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <string_view>

#include "fd.h"
#include "runs/record.h"

namespace {

// A few lines per file in the drop folder: far below this for any real folder.
constexpr size_t REPORTED_MAX = size_t{64} << 20;
// A version's key has five numbers, the report's hash a sixth.
constexpr int KEY_NUMBERS = 5;

// The next space-separated decimal number of text, taken off it.
std::optional<uint64_t> take_number(std::string_view& text) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return n;
}

// "DEV INO SIZE MTIME_NS CONTENT REPORT" into the map; false when it is not that.
bool take_line(std::string_view value, kept_reports& out) {
  // take_number() takes the space after a number too: the last may have none.
  if (value.ends_with(' ')) return false;
  std::string_view rest = value;
  for (int k = 0; k < KEY_NUMBERS; ++k) {
    if (!take_number(rest)) return false;
  }
  const std::string_view key = value.substr(0, value.size() - rest.size());
  const std::optional<uint64_t> report = take_number(rest);
  if (!report || !rest.empty() || key.empty() || key.back() != ' ') return false;
  out[std::string(key.substr(0, key.size() - 1))].push_back(*report);
  return true;
}

}  // namespace

int read_reported(int dir_fd, kept_reports& out) {
  out.clear();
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
    if (key == "reported" && !take_line(value, out)) {
      out.clear();
      return EBADMSG;
    }
  }
  return 0;
}

int write_reported(int dir_fd, const kept_reports& reports) {
  kv_fields f;
  for (const auto& [version, hashes] : reports) {
    for (uint64_t h : hashes) f.add("reported", version + " " + std::to_string(h));
  }
  return write_whole(dir_fd, REPORTED_FILE, kv_text(f), 0644);
}
