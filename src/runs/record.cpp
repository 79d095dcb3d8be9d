// The files the service keeps of each deployment attempt, and their one text format.
#include "runs/record.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>

#include "fd.h"
#include "text.h"

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string temporary_name(const std::string& name) {
  uint64_t bits = 0;
  // GRND_NONBLOCK makes the call fail rather than wait while the kernel's random pool is not
  // ready; the time and the pid then stand in. A guessable name will do, since O_EXCL in
  // write_temporary() refuses one already taken.
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<uint64_t>(std::time(nullptr)) ^
           (uint64_t{static_cast<uint32_t>(getpid())} << 32);
  }
  std::string hex;
  // Sixteen digits, the highest four bits first, leading zeros kept.
  for (int shift = 60; shift >= 0; shift -= 4) hex += "0123456789abcdef"[(bits >> shift) & 15];
  return "." + name + "." + hex + ".tmp";
}

// The mode and owner a temporary file gets: the mode given whatever the umask, or those of
// the file it replaces (none there: as open() made it).
struct whole_mode {
  int mode = 0;
  bool exact = true;
  std::optional<struct stat> kept;
};

// *made says whether the temporary file is this write's own, to be removed on a failure.
int write_temporary(int dir_fd, const std::string& tmp, std::string_view content,
                    const whole_mode& how, bool* made) {
  unique_fd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        how.mode));
  if (!fd.valid()) return errno;
  *made = true;
  if (how.kept) {
    // The owner first: a change of owner may clear the mode's set-id bits.
    if (fchown(fd.fd, how.kept->st_uid, how.kept->st_gid) != 0) return errno;
    if (fchmod(fd.fd, how.kept->st_mode & 07777) != 0) return errno;
  } else if (how.exact && fchmod(fd.fd, static_cast<mode_t>(how.mode)) != 0) {
    // The umask must not make a record unreadable to the view.
    return errno;
  }
  if (int err = write_all(fd.fd, content)) return err;
  if (fsync(fd.fd) != 0) return errno;
  return fd.reset();
}

int write_whole_as(int dir_fd, const std::string& name, std::string_view content,
                   const whole_mode& how) {
  std::string tmp;
  int err = EEXIST;
  bool made = false;
  for (int attempt = 0; attempt < 16 && err == EEXIST && !made; ++attempt) {
    tmp = temporary_name(name);
    err = write_temporary(dir_fd, tmp, content, how, &made);
  }
  if (err == 0 && renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) err = errno;
  if (err != 0) {
    if (made) (void)unlinkat(dir_fd, tmp.c_str(), 0);
    return err;
  }
  return fsync(dir_fd) == 0 ? 0 : errno;
}

// The keys whose values only tell, which a record may cut; and those of them that are pairs.
bool may_cut(std::string_view key) {
  return key == "name" || key == "build" || key == "cancel_playbook" || key == "stop_playbook" ||
         key == "left_out" || key == "failed_push" || key == "freed";
}

bool is_pair(std::string_view key) {
  return key == "left_out" || key == "failed_push" || key == "freed";
}

// A tab escaped, between a pair's two sides.
constexpr size_t ESCAPED_TAB = 4;
// What a cut value takes at most whatever its room: a pair's two marks and its tab.
constexpr size_t CUT_LEAST = 2 * CUT_MARK.size() + ESCAPED_TAB;

// The value within room bytes escaped (CUT_MARK.size() at least): as it is when it fits, else
// its start and CUT_MARK. A value cut before is cut again from its text, not from its mark.
std::string cut_one(std::string_view value, size_t room) {
  if (escaped(value).size() <= room) return std::string(value);
  if (value.ends_with(CUT_MARK)) value.remove_suffix(CUT_MARK.size());
  size_t keep = escaped_prefix(value, room > CUT_MARK.size() ? room - CUT_MARK.size() : 0);
  // A reason is a message's text, whose escapes (\xHH) are never cut in two.
  const size_t from = keep > 3 ? keep - 3 : 0;
  if (const size_t slash = value.substr(from, keep - from).rfind('\\');
      slash != std::string_view::npos) {
    keep = from + slash;
  }
  return std::string(value.substr(0, keep)) + std::string(CUT_MARK);
}

// The field's value within room bytes escaped (CUT_LEAST at least); a pair keeps its tab and
// shares the room between its sides, the shorter side whole when it fits in half.
std::string cut_value(std::string_view key, std::string_view value, size_t room) {
  const std::optional<std::pair<std::string, std::string>> pair =
      is_pair(key) ? split_pair(value) : std::nullopt;
  if (!pair) return cut_one(value, room);
  const size_t address = escaped(pair->first).size(), reason = escaped(pair->second).size();
  if (address + ESCAPED_TAB + reason <= room) return std::string(value);
  const size_t sides = room > CUT_LEAST ? room - ESCAPED_TAB : CUT_LEAST - ESCAPED_TAB;
  const size_t half = sides / 2;
  const size_t address_room = address <= half ? address : reason <= half ? sides - reason : half;
  return cut_one(pair->first, address_room) + "\t" + cut_one(pair->second, sides - address_room);
}

}  // namespace

std::optional<std::string> kv_fields::get(std::string_view key) const {
  for (const auto& [k, v] : items) {
    if (k == key) return v;
  }
  // Nothing means that the key is absent; a line "key=" gives an empty string instead.
  return std::nullopt;
}

std::vector<std::string> kv_fields::all(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items) {
    if (k == key) out.push_back(v);
  }
  return out;
}

void kv_fields::add(std::string key, std::string value) {
  items.emplace_back(std::move(key), std::move(value));
}

void kv_fields::set(std::string_view key, std::string value) {
  // Later repeats of the key stay: setting a to 3 in a=1, a=2 gives a=3, a=2. To replace a whole
  // list, drop() the key first.
  for (auto& [k, v] : items) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  add(std::string(key), std::move(value));
}

void kv_fields::drop(std::string_view key) {
  std::erase_if(items, [&](const auto& kv) { return kv.first == key; });
}

namespace {

// In the enum's order.
constexpr std::string_view state_spellings[] = {
    "building",     "pushing",       "launching", "launched", "ended",      "stopped",
    "not launched", "launch failed", "lost",      "overran",  "cancelling", "cancelled"};
static_assert(std::size(state_spellings) == static_cast<size_t>(run_state::cancelled) + 1);

}  // namespace

std::string_view state_spelling(run_state state) {
  return state_spellings[static_cast<size_t>(state)];
}

std::optional<run_state> parse_run_state(std::string_view spelling) {
  for (size_t i = 0; i < std::size(state_spellings); ++i) {
    if (state_spellings[i] == spelling) return static_cast<run_state>(i);
  }
  return std::nullopt;
}

std::optional<run_state> record_state(const kv_fields& record) {
  const std::optional<std::string> spelling = record.get("state");
  return spelling ? parse_run_state(*spelling) : std::nullopt;
}

bool final_state(run_state state) {
  switch (state) {
    case run_state::ended:
    case run_state::stopped:
    case run_state::not_launched:
    case run_state::launch_failed:
    case run_state::lost:
    case run_state::overran:
    case run_state::cancelled:
      return true;
    default:
      return false;
  }
}

void set_record_state(kv_fields& record, run_state state) {
  record.set("state", std::string(state_spelling(state)));
}

std::string kv_escape(std::string_view value) {
  return escaped(value);
}

std::string kv_unescape(std::string_view value) {
  if (value.find('\\') == std::string_view::npos) return std::string(value);
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // An escape needs all four characters; a shorter or non-hex one is kept as it stands.
    if (value[i] == '\\' && i + 3 < value.size() && value[i + 1] == 'x') {
      const int high = hex_value(value[i + 2]), low = hex_value(value[i + 3]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // Together with the loop's own step this passes the four characters, so a decoded
        // backslash never begins another escape: \x5cx41 becomes the text \x41, not A.
        i += 3;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

std::string kv_text(const kv_fields& fields) {
  std::string text = "format=" + std::to_string(RUN_FORMAT) + "\n";
  // Only the value is escaped, so a key must hold neither '=' nor a line feed.
  for (const auto& [k, v] : fields.items) text += k + "=" + kv_escape(v) + "\n";
  return text;
}

std::string record_text(const kv_fields& fields, size_t limit) {
  std::string text = kv_text(fields);
  if (text.size() <= limit) return text;
  // The longest room that every value that only tells may keep, the record within the bound:
  // what the others take is fixed, a value cut takes at most its room (or CUT_LEAST).
  size_t fixed = text.size(), longest = 0;
  std::vector<size_t> sizes(fields.items.size(), 0);
  for (size_t i = 0; i < fields.items.size(); ++i) {
    const auto& [key, value] = fields.items[i];
    if (!may_cut(key)) continue;
    sizes[i] = kv_escape(value).size();
    fixed -= sizes[i];
    longest = std::max(longest, sizes[i]);
  }
  const auto fits = [&](size_t room) {
    size_t total = fixed;
    for (size_t n : sizes) total += n <= room ? n : std::max(room, CUT_LEAST);
    return total <= limit;
  };
  size_t low = 0, high = longest;
  while (low < high) {
    const size_t mid = low + (high - low + 1) / 2;
    if (fits(mid)) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  kv_fields cut;
  cut.items.reserve(fields.items.size());
  for (size_t i = 0; i < fields.items.size(); ++i) {
    const auto& [key, value] = fields.items[i];
    cut.add(key, sizes[i] > low ? cut_value(key, value, low) : value);
  }
  return kv_text(cut);
}

std::string address_pair(std::string_view address, std::string_view reason) {
  std::string out(address);
  out += '\t';
  for (const char c : reason) {
    if (c == '\t') {
      out += "\\x09";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> split_pair(std::string_view value) {
  const size_t tab = value.rfind('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(value.substr(0, tab)), std::string(value.substr(tab + 1))};
}

std::optional<kv_fields> parse_kv(std::string_view text) {
  const std::string first = "format=" + std::to_string(RUN_FORMAT) + "\n";
  // The line feed is part of the comparison, so "format=10" does not pass for format 1.
  if (text.substr(0, first.size()) != first) return std::nullopt;
  text.remove_prefix(first.size());
  kv_fields fields;
  fields.items.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, nl);
    // The first '=' divides the line, so "a=b=c" is key a with value b=c. An empty value is
    // accepted, an empty key is not.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    fields.add(std::string(line.substr(0, eq)), kv_unescape(line.substr(eq + 1)));
    text.remove_prefix(nl + 1);
  }
  return fields;
}

std::optional<int64_t> utc_seconds(std::string_view text) {
  // The layout rfc3339_utc() writes, read by hand: the view reads thousands of records at once.
  constexpr std::string_view layout = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != layout.size()) return std::nullopt;
  for (size_t i = 0; i < layout.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (layout[i] == 'd' ? !digit : text[i] != layout[i]) return std::nullopt;
  }
  const auto number = [&](size_t at, size_t n) {
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const int64_t y = number(0, 4), m = number(5, 2), d = number(8, 2);
  const int64_t hh = number(11, 2), mm = number(14, 2), ss = number(17, 2);
  static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes month_days. Second 60 is let through for a leap second
  // and counts as second 0 of the next minute.
  if (m < 1 || m > 12 || d < 1 || d > month_days[m - 1] || (m == 2 && d == 29 && !leap) ||
      hh > 23 || mm > 59 || ss > 60) {
    return std::nullopt;
  }
  // Days from the civil date (proleptic Gregorian), counted from 1970-01-01.
  const int64_t yy = m <= 2 ? y - 1 : y;
  // The year is taken to begin in March, which puts the leap day at its end; 400 such years have
  // 146097 days.
  const int64_t era = yy / 400, yoe = yy - era * 400;
  // Days since 1 March. For 1970-01-01, yy is 1969, era 4, yoe 369 and doy 306, so days is 584388
  // + 134685 + 92 - 3 + 306 - 719468 = 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  return days * 86400 + hh * 3600 + mm * 60 + ss;
}

int write_whole(int dir_fd, const std::string& name, std::string_view content, int mode) {
  return write_whole_as(dir_fd, name, content, {.mode = mode, .exact = true, .kept = std::nullopt});
}

int write_whole_kept(int dir_fd, const std::string& name, std::string_view content, int mode) {
  whole_mode how{.mode = mode, .exact = false, .kept = std::nullopt};
  struct stat old {};
  if (fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errno;
  } else if (S_ISREG(old.st_mode)) {
    // Only a regular file's: a link put there is replaced, never read through.
    how.kept = old;
  }
  return write_whole_as(dir_fd, name, content, how);
}

std::optional<std::string> read_small(int dir_fd, const std::string& name, struct stat* st) {
  unique_fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || (st && (fstat(fd.fd, st) != 0 || !S_ISREG(st->st_mode)))) return std::nullopt;
  std::string text;
  if (read_whole(fd.fd, text, RUN_FILE_MAX) != 0) return std::nullopt;
  return text;
}

std::optional<kv_fields> read_fields(int dir_fd, const std::string& name, struct stat* st) {
  const std::optional<std::string> text = read_small(dir_fd, name, st);
  return text ? parse_kv(*text) : std::nullopt;
}
