// zul-check's own warnings: what a description file says that the service reads otherwise
// than its writer most likely meant.
#include "warnings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "deploy/schedule.h"
#include "text.h"

namespace {

// An hour's slack: a file written for "now" and dropped a little late is no slip.
constexpr time_t PAST_SLACK = 3600;

// True for "ARM" or "Arm", false for "arm" itself and for any other length. Setting bit 0x20 turns
// an ASCII capital into its small letter ('A' 0x41 becomes 'a' 0x61); as a, r and m all have that
// bit already, nothing but their two cases can match.
bool is_arm_but_for_case(std::string_view arch) {
  if (arch.size() != 3 || arch == "arm") return false;
  return std::equal(arch.begin(), arch.end(), "arm",
                    [](char a, char b) { return (a | 0x20) == b; });
}

std::string starts_at(time_t start, time_t now) {
  return start <= now ? "due at once" : "starts " + format_local(start, "%Y-%m-%d %H:%M %Z");
}

// Seconds and the daylight-saving flag are left out on purpose: two instants an hour apart can
// show the same minute, which repeated_time_warning relies on.
bool same_minute(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min;
}

// A complete date can still mean another time than it shows: text after the minute is
// ignored, and a day past its month's end (or a clock change) moves it.
std::string complete_date_warning(const std::string& date, const date_reading& reading,
                                  time_t start) {
  std::tm local{};
  localtime_r(&start, &local);
  // Compares the fields as written with the local time they led to: 30 February 2019 taken as 2
  // March differs in month and day, so it counts as moved.
  const bool moved = !same_minute(local, reading.fields);
  const bool trailing = reading.consumed < date.size();
  // An empty text means the date is read just as it stands; date_warning then gives no remark.
  if (!moved && !trailing) return "";
  std::string w = "date " + quoted(date) + " is " + format_local(start, "%Y-%m-%d %H:%M %Z");
  if (trailing) w += "; " + quoted(date.substr(reading.consumed)) + " after the minute ignored";
  return w;
}

// A date that gives no day is a problem of its own (date_remark).
std::optional<remark> date_warning(const exp_record& r, time_t start, time_t now) {
  // This test comes before *r.date is read, and it keeps this warning and date_remark apart: for
  // one record at most one of them speaks.
  if (!date_gives_day(r)) return std::nullopt;
  const date_reading reading = read_date(*r.date);
  if (reading.complete) {
    std::string w = complete_date_warning(*r.date, reading, start);
    if (w.empty()) return std::nullopt;
    return remark{"date-moved", r.lines.date, w, remark_kind::warning};
  }
  // The part that was understood, shown so that the writer sees where reading stopped.
  const std::string read = r.date->substr(0, reading.consumed);
  return remark{"date-partial", r.lines.date,
                "date read only up to '" + escaped(read) + "'; " + starts_at(start, now),
                remark_kind::warning};
}

// Where the clock is set back, the times of the hour before repeat: the conversion takes one
// of the two, and a scheduler may have meant the other.
std::optional<remark> repeated_time_warning(const exp_record& r, time_t start) {
  if (!r.date) return std::nullopt;
  std::tm local{};
  localtime_r(&start, &local);
  // Tries set-backs of half an hour, one hour and two hours, both ways, since start may be either
  // of the twins. If 03:00 goes back to 02:00, 02:30 comes twice, 3600 s apart: from the earlier
  // one +3600 finds the twin, from the later one -3600 does.
  for (const time_t shift : {-1800, 1800, -3600, 3600, -7200, 7200}) {
    const time_t other = start + shift;
    std::tm twin{};
    localtime_r(&other, &twin);
    if (!same_minute(local, twin)) continue;
    // The zone and its UTC offset are printed because the date and minute are the same for both.
    const char* layout = "%Y-%m-%d %H:%M %Z (UTC%z)";
    return remark{"date-repeated", r.lines.date,
                  "date " + quoted(*r.date) + " occurs twice, as the clock is set back; the " +
                      "service takes the " + (other < start ? "later, " : "earlier, ") +
                      format_local(start, layout) + ", not " + format_local(other, layout),
                  remark_kind::warning};
  }
  return std::nullopt;
}

/// The keys whose absence the service fills in, and what the reader passed over.
std::vector<remark> absence_remarks(const exp_record& r) {
  std::vector<remark> out;
  if (!r.time) out.push_back({"time-missing", 0, "no time; the duration is 0 s"});
  if (!r.exp_id_given)
    out.push_back({"exp_id-missing", 0, "no exp_id; the experiment is number 0"});
  for (const reader_note& n : r.ignored) out.push_back({std::string(n.code), n.line, n.text});
  if (r.ignored_more > 0) {
    out.push_back(
        {"more-passed-over", 0, counted(r.ignored_more, "more passed-over item") + "; ignored"});
  }
  return out;
}

}  // namespace

// A negative one reaches the playbook as it is, so it is shown with its sign.
std::string duration_words(int32_t seconds) {
  // Widened to 64 bits before the sign is turned: the lowest int32_t, -2147483648, has no positive
  // counterpart in 32 bits. For -1800 the magnitude is 1800 and the sign is put back in front of
  // its words.
  const int64_t magnitude = seconds < 0 ? -int64_t{seconds} : seconds;
  return (seconds < 0 ? "-" : "") + span_text(magnitude);
}

std::string duration_shown(int32_t seconds) {
  return std::to_string(seconds) + " s (" + duration_words(seconds) + ")";
}

std::optional<remark> duration_remark(const exp_record& record) {
  if (!record.time) return std::nullopt;
  const std::string& time = *record.time;
  const bool colon = time.find(':') != std::string::npos;
  // Silent only when there is a colon and nothing but digits and colons: "01:30" passes, "90"
  // fails for want of a colon, and "1:30h" fails for its letter.
  if (colon && time.find_first_not_of("0123456789:") == std::string::npos) return std::nullopt;
  return remark{"time-format", record.lines.time,
                "time " + quoted(time) + " is read as " + duration_words(process_time(record)) +
                    "; write HH:MM",
                remark_kind::warning};
}

std::vector<remark> list_remarks(const exp_record& record) {
  std::vector<remark> out;
  for (const unopened_list& u : record.unopened) {
    std::string text = "nodes list does not begin with '[' after the colon and one space, so ";
    // An empty first element means that nothing was read from the list, so the text says that
    // rather than quoting an empty name.
    text += u.first_element.empty() ? "no element is read from it"
                                    : "its first element is read as " + quoted(u.first_element);
    out.push_back({"nodes-bracket", u.line, text + "; write nodes: [SENSOR@ADDRESS, ...]",
                   remark_kind::warning});
  }
  return out;
}

std::optional<remark> arch_remark(const exp_record& record) {
  if (!record.arch || !is_arm_but_for_case(*record.arch)) return std::nullopt;
  return remark{"arch-case", record.lines.arch,
                "arch " + quoted(*record.arch) + " never builds: only arch arm is built",
                remark_kind::warning};
}

std::optional<remark> past_start_remark(const exp_record& record, time_t start, time_t now,
                                        bool deploys) {
  // The slack's edge is still accepted: with now at 15:30:00, a start at 14:30:00 gives nothing
  // and one at 14:29:59 is reported. A date without a day is left to date_remark.
  if (!date_gives_day(record) || start >= now - PAST_SLACK) return std::nullopt;
  return remark{"start-past", record.lines.date,
                "its start, " + format_local(start, "%Y-%m-%d %H:%M %Z") + ", passed " +
                    span_text(now - start) +
                    " ago: " + (deploys ? "it deploys at the next scan" : "it is due at once"),
                remark_kind::warning};
}

std::optional<remark> date_remark(const exp_record& record, time_t start, time_t now,
                                  bool deploys) {
  // A file that deploys now has the plan's own sentence for it.
  if (deploys || date_gives_day(record)) return std::nullopt;
  std::string text;
  if (!record.date) {
    text = "no date: due at once";
  } else {
    // Empty when reading stopped at the first character; the clause about how far it was read is
    // then dropped.
    const std::string read = record.date->substr(0, read_date(*record.date).consumed);
    text = "date " + quoted(*record.date) + " gives no day";
    if (!read.empty()) text += ", being read only up to '" + escaped(read) + "'";
    text += start <= now ? "; due at once" : "; starts " + format_local(start, "%Y-%m-%d %H:%M %Z");
  }
  // A problem, where the other remarks on dates are warnings: the start was not taken from a day
  // the writer gave.
  return remark{"date-unreadable", record.lines.date, text, remark_kind::problem};
}

std::optional<remark> dir_remark(const exp_record& record, const site& where, bool builds) {
  const std::string dir = text_or_empty(record.dir);
  // The two are joined with nothing between them, so files_root has to bring its own closing
  // slash.
  const std::string path = where.files_root + dir;
  struct stat st {};
  // Three outcomes in one value: stat's errno when it fails, 0 for a folder, and ENOTDIR for
  // something there that is not a folder. stat follows links, so a link to a folder counts as one.
  const int err = stat(path.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err == 0) return std::nullopt;
  const std::string named = "dir " + quoted(dir) + " below the files root " + where.files_root;
  // ENOENT and ENOTDIR settle that there is no such folder. Any other error, such as EACCES, says
  // only that this user could not look, so it must not be reported as a missing folder.
  if (err != ENOENT && err != ENOTDIR) {
    return remark{"unchecked", 0, "could not check " + named + ": " + std::strerror(err),
                  remark_kind::unchecked};
  }
  return remark{"dir-missing", record.lines.dir,
                named + " is not a folder: " + std::strerror(err) + "; when it is due, " +
                    (builds ? "its build fails and " : "") + "the playbook starts without out.bin",
                remark_kind::warning};
}

// Gathers the remarks that need only the record and the two times. dir_remark, which looks at the
// disk, is not among them and has to be called separately.
std::vector<remark> checker_remarks(const exp_record& record, time_t start, time_t now,
                                    bool deploys) {
  std::vector<remark> out;
  // The order of this list is the order of the output; nothing is sorted by line afterwards.
  // Elements of a braced list are const, so they are copied out, while the vectors below can be
  // moved from.
  for (const std::optional<remark>& r :
       {date_remark(record, start, now, deploys), date_warning(record, start, now),
        repeated_time_warning(record, start), past_start_remark(record, start, now, deploys),
        duration_remark(record), arch_remark(record)}) {
    if (r) out.push_back(*r);
  }
  for (remark& r : list_remarks(record)) out.push_back(std::move(r));
  for (remark& r : absence_remarks(record)) out.push_back(std::move(r));
  return out;
}
