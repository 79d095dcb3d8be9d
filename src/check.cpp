// zul-check: the schedulers' view of description files and of a drop folder.
#include "check.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "deploy/deployment.h"
#include "deploy/schedule.h"
#include "exp/reader.h"
#include "exp/record.h"
#include "exp/validate.h"
#include "overlap.h"
#include "site.h"
#include "text.h"

namespace {

enum status { clean = 0, noticed = 1, unreadable = 2 };

/// One description file as the service would see it.
struct checked {
  std::string path;
  exp_record record;
  std::vector<problem> problems;
  time_t start = 0;
  bool due = false;
  bool refused = false;
  bool settling = false;  // modified too recently: the service leaves it for a later scan
};

void put(FILE* out, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), out);
}

std::string format_local(time_t t, const char* layout) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // strftime gives 0 when the text does not fit: grow until it does.
  std::string out(32, '\0');
  for (;;) {
    const size_t n = std::strftime(out.data(), out.size(), layout, &tm);
    if (n > 0 || out.size() > 4096) {
      out.resize(n);
      return out;
    }
    out.resize(out.size() * 2);
  }
}

std::string time_until(time_t start, time_t now) {
  const long long left = static_cast<long long>(start) - now;
  return "in " + std::to_string(left / 86400) + " d " + std::to_string(left % 86400 / 3600) +
         " h " + std::to_string(left % 3600 / 60) + " min";
}

std::string start_line(const checked& c, time_t now) {
  std::string when = c.due ? "due" : time_until(c.start, now);
  return format_local(c.start, "%Y-%m-%d %H:%M:%S %Z") + " (" + when + ")";
}

bool builds_without_source(const exp_record& r) {
  return r.arch == "arm" && !r.file;
}

/// Whether the service would refuse the experiment today.
bool would_refuse(const checked& c) {
  return refuses(c.problems) ||
         (builds_without_source(c.record) && binary_not_present(c.record, site{}));
}

checked check_record(const std::string& path, exp_record record, time_t now) {
  checked c{shown(path), std::move(record), {}, 0, false, false, false};
  c.problems = validate(c.record);
  c.start = start_time(c.record);
  c.due = c.start <= now;
  c.refused = would_refuse(c);
  return c;
}

const char* consequence(problem_kind kind) {
  switch (kind) {
    case problem_kind::refuses:
      return "the service refuses this experiment";
    case problem_kind::leaves_node_out:
      return "this node is left out";
    case problem_kind::capacity:
      return "left out, the rest deploys";
  }
  return "";
}

std::string starts_at(time_t start, time_t now) {
  return start <= now ? "due at once" : "starts " + format_local(start, "%Y-%m-%d %H:%M %Z");
}

// A complete date can still mean another time than it shows: text after the minute is
// ignored, and a day past its month's end (or a clock change) moves it.
std::string complete_date_warning(const std::string& date, const date_reading& reading,
                                  time_t start) {
  std::tm local{};
  localtime_r(&start, &local);
  const std::tm& f = reading.fields;
  const bool moved = local.tm_year != f.tm_year || local.tm_mon != f.tm_mon ||
                     local.tm_mday != f.tm_mday || local.tm_hour != f.tm_hour ||
                     local.tm_min != f.tm_min;
  const bool trailing = reading.consumed < date.size();
  if (!moved && !trailing) return "";
  std::string w = "date " + quoted(date) + " is " + format_local(start, "%Y-%m-%d %H:%M %Z");
  if (trailing) w += "; " + quoted(date.substr(reading.consumed)) + " after the minute ignored";
  return w;
}

std::string date_warning(const exp_record& r, time_t start, time_t now) {
  if (!r.date) return "no date; due at once";
  const date_reading reading = read_date(*r.date);
  if (reading.complete) return complete_date_warning(*r.date, reading, start);
  const std::string read = r.date->substr(0, reading.consumed);
  if (read.find_first_of("0123456789") == std::string::npos)
    return "date " + quoted(*r.date) + " cannot be read; due at once";
  return "date read only up to '" + escaped(read) + "'; " + starts_at(start, now);
}

bool same_minute(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min;
}

// Where the clock is set back, the times of the hour before repeat: the conversion takes one
// of the two, and a scheduler may have meant the other.
std::string repeated_time_warning(const exp_record& r, time_t start) {
  if (!r.date) return "";
  std::tm local{};
  localtime_r(&start, &local);
  for (const time_t shift : {-1800, 1800, -3600, 3600, -7200, 7200}) {
    const time_t other = start + shift;
    std::tm twin{};
    localtime_r(&other, &twin);
    if (!same_minute(local, twin)) continue;
    const char* layout = "%Y-%m-%d %H:%M %Z (UTC%z)";
    return "date " + quoted(*r.date) + " occurs twice, as the clock is set back; the service " +
           "takes the " + (other < start ? "later, " : "earlier, ") + format_local(start, layout) +
           ", not " + format_local(other, layout);
  }
  return "";
}

// Clamped numbers meet: every exp_id beyond the range is the same experiment.
std::string exp_id_range_warning(const exp_record& r) {
  if (!r.exp_id_out_of_range) return "";
  return "exp_id outside the 32-bit range; read as " + std::to_string(r.exp_id) +
         ", as is any number beyond it";
}

std::vector<std::string> warnings(const checked& c, time_t now) {
  const exp_record& r = c.record;
  std::vector<std::string> out;
  if (std::string w = date_warning(r, c.start, now); !w.empty()) out.push_back(w);
  if (std::string w = repeated_time_warning(r, c.start); !w.empty()) out.push_back(w);
  if (!r.time) out.push_back("no time; the duration is 0 s");
  if (!r.exp_id_given) out.push_back("no exp_id; the experiment is number 0");
  if (std::string w = exp_id_range_warning(r); !w.empty()) out.push_back(w);
  if (builds_without_source(r))
    out.push_back("arch \"arm\" without file: refused while there is no out.bin to deploy");
  out.insert(out.end(), r.ignored.begin(), r.ignored.end());
  if (r.ignored_more > 0)
    out.push_back(std::to_string(r.ignored_more) + " more passed-over items; ignored");
  return out;
}

/// Writes the file's problems and warnings on err; gives noticed when there was any.
int report_findings(const checked& c, time_t now, FILE* err) {
  int result = clean;
  for (const problem& p : c.problems) {
    put(err, c.path + ": " + p.text + "; " + consequence(p.kind) + "\n");
    result = noticed;
  }
  for (const std::string& w : warnings(c, now)) {
    put(err, c.path + ": warning: " + w + "\n");
    result = noticed;
  }
  return result;
}

void print_summary(const checked& c, time_t now, FILE* out) {
  print_exp(c.record, out);
  put(out, "dir: " + (c.record.dir ? terminal_safe(*c.record.dir) : "(none)") + "\n");
  put(out, "start: " + start_line(c, now) + "\n");
  put(out, "duration: " + std::to_string(process_time(c.record)) + " s\n");
}

// A FIFO or a device would block the reading or never end it.
bool names_other_than_file(const struct stat& st) {
  return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// As the service sees it at a scan, to the second; a time in the future counts as old.
bool still_settling(const struct stat& st, time_t now) {
  const long long age = static_cast<long long>(now) - st.st_mtim.tv_sec;
  return age >= 0 && age < SETTLE_SECONDS;
}

std::optional<checked> read_checked(const std::string& path, time_t now, FILE* err) {
  const std::string opening = "Error while opening the file " + shown(path) + ": ";
  struct stat st {};
  const bool stated = stat(path.c_str(), &st) == 0;
  if (stated && names_other_than_file(st)) {
    put(err, opening + "not a regular file\n");
    return std::nullopt;
  }
  file_read got = read_file(path);
  if (!got.record) {
    put(err, opening + std::strerror(got.error) + "\n");
    return std::nullopt;
  }
  checked c = check_record(path, std::move(*got.record), now);
  c.settling = stated && still_settling(st, now);
  return c;
}

/// Writes the blank line between the outputs of two paths.
void separate(FILE* out, bool& printed) {
  if (printed) put(out, "\n");
  printed = true;
}

int check_file(const std::string& path, time_t now, FILE* out, FILE* err, bool& printed) {
  std::optional<checked> c = read_checked(path, now, err);
  if (!c) return unreadable;
  separate(out, printed);
  print_summary(*c, now, out);
  return report_findings(*c, now, err);
}

// --- The queue view of a folder.

/// The entries the service would take: regular files, by name.
std::vector<std::string> listed_files(const std::string& folder, int& error) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (!d) {
    error = errno;
    return names;
  }
  while (const dirent* e = readdir(d)) {
    if (e->d_type == DT_REG) names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string join_path(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

/// The node addresses met in a folder, each numbered once.
struct node_table {
  std::unordered_map<std::string, uint32_t> numbers;
  std::vector<const std::string*> names;  // by number, pointing at the keys of numbers
  std::vector<uint32_t> last;             // the numbers of the last file's nodes, in order
};

/// The node's number, a new one for an address not met before. The files of a queue tend
/// to name the same nodes in the same order, so the last file's node at the same place is
/// tried before the table.
uint32_t node_number(node_table& table, size_t place, std::string& address) {
  if (place < table.last.size() && *table.names[table.last[place]] == address)
    return table.last[place];
  const auto number = static_cast<uint32_t>(table.names.size());
  // The address is moved only when it is new.
  const auto [at, added] = table.numbers.try_emplace(std::move(address), number);
  if (added) table.names.push_back(&at->first);
  return at->second;
}

/// What the queue view keeps of one file. The record's nodes go into the folder's node
/// table: 10,000 full records would otherwise hold some 130 MB.
struct queued {
  checked file;  // its record without nodes
  int32_t node_count = 0;
  node_hold hold;  // empty for a refused file
};

/// When the experiment will hold its nodes from: a due file deploys at the next scan.
long long effective_start(const checked& c, time_t now) {
  return c.due ? now : c.start;
}

queued enqueue(checked c, time_t now, node_table& table) {
  queued q;
  q.node_count = node_count(c.record);
  std::vector<uint32_t> numbers(c.record.nodes.size());
  for (size_t k = 0; k < numbers.size(); ++k)
    numbers[k] = node_number(table, k, c.record.nodes[k].address);
  table.last = numbers;
  if (!c.refused) {
    q.hold.start = effective_start(c, now);
    q.hold.end = q.hold.start + process_time(c.record);
    q.hold.nodes = std::move(numbers);
  }
  c.record.nodes = {};
  q.file = std::move(c);
  return q;
}

/// When the service starts the file: a due one at the next scan, a settling one not before
/// it has stayed unchanged for a while.
std::string queue_start(const checked& c) {
  if (c.settling) return "settling";
  if (c.due) return "due now";
  return format_local(c.start, "%Y-%m-%d %H:%M %Z");
}

void print_queue_line(const queued& q, FILE* out) {
  const checked& c = q.file;
  const exp_record& r = c.record;
  std::string line = queue_start(c) + "  exp " + std::to_string(r.exp_id) + "  " +
                     quoted(r.name.value_or("")) + "  " + std::to_string(q.node_count) +
                     " nodes  " + std::to_string(process_time(r)) + " s  " + c.path;
  put(out, line + (c.refused ? "  refused\n" : "\n"));
}

bool in_queue_order(const queued& a, const queued& b) {
  return a.file.start != b.file.start ? a.file.start < b.file.start : a.file.path < b.file.path;
}

/// The windows in which the experiments that will deploy hold their nodes, in queue order;
/// taken out of the queue, which needs them no more.
std::vector<node_hold> take_holds(std::vector<queued>& queue) {
  std::vector<node_hold> holds;
  holds.reserve(queue.size());
  for (queued& q : queue) holds.push_back(std::move(q.hold));
  return holds;
}

// Enough names to recognise the nodes by; the rest only counted, so that the line stays short.
constexpr size_t NODES_NAMED = 3;

std::string nodes_named(const std::vector<uint32_t>& nodes, const node_table& table) {
  std::string out =
      "on " + std::to_string(nodes.size()) + (nodes.size() == 1 ? " node: " : " nodes: ");
  for (size_t i = 0; i < nodes.size() && i < NODES_NAMED; ++i)
    out += (i ? ", " : "") + quoted(*table.names[nodes[i]]);
  if (nodes.size() > NODES_NAMED)
    out += " and " + std::to_string(nodes.size() - NODES_NAMED) + " more";
  return out;
}

std::string label(const checked& c) {
  return c.path + " (exp " + std::to_string(c.record.exp_id) + ")";
}

std::string overlap_line(const overlap_group& g, const std::vector<queued>& queue,
                         const node_table& table) {
  std::string line = "overlap:";
  for (size_t i = 0; i < g.members.size(); ++i)
    line += (i ? ", " : " ") + label(queue[g.members[i]].file);
  const char* layout = "%Y-%m-%d %H:%M %Z";
  return line + " " + nodes_named(g.nodes, table) + " from " + format_local(g.start, layout) +
         " to " + format_local(g.end, layout) + "\n";
}

int print_overlaps(std::vector<queued>& queue, const node_table& table, FILE* out) {
  const std::vector<overlap_group> groups = find_overlaps(take_holds(queue));
  for (const overlap_group& g : groups) put(out, overlap_line(g, queue, table));
  return groups.empty() ? clean : noticed;
}

int print_shared_ids(const std::vector<queued>& queue, FILE* out) {
  // Every file that will deploy, due ones included: they would share one inventory file, and
  // the later one would find its node folders present.
  std::map<int32_t, std::vector<const checked*>> deploying;
  for (const queued& q : queue) {
    if (!q.file.refused) deploying[q.file.record.exp_id].push_back(&q.file);
  }
  int result = clean;
  for (const auto& [id, files] : deploying) {
    if (files.size() < 2) continue;
    std::string line = "shared exp_id " + std::to_string(id) + ":";
    for (const checked* c : files) line += " " + c->path;
    put(out, line + "\n");
    result = noticed;
  }
  return result;
}

int check_folder(const std::string& folder, time_t now, FILE* out, FILE* err, bool& printed) {
  int error = 0;
  std::vector<std::string> entries = listed_files(folder, error);
  if (error) {
    put(err,
        "Error while opening the folder " + shown(folder) + ": " + std::strerror(error) + "\n");
    return unreadable;
  }
  int result = clean;
  node_table table;
  std::vector<queued> queue;
  for (const std::string& name : entries) {
    std::optional<checked> c = read_checked(join_path(folder, name), now, err);
    if (!c) {
      result = unreadable;
      continue;
    }
    result = std::max(result, report_findings(*c, now, err));
    queue.push_back(enqueue(std::move(*c), now, table));
  }
  std::sort(queue.begin(), queue.end(), in_queue_order);
  if (!queue.empty()) separate(out, printed);
  for (const queued& q : queue) print_queue_line(q, out);
  result = std::max(result, print_overlaps(queue, table, out));
  return std::max(result, print_shared_ids(queue, out));
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int check_paths(const std::vector<std::string>& paths, time_t now, FILE* out, FILE* err) {
  if (paths.empty()) {
    put(err, "usage: zul-check FILE|FOLDER...\n");
    return unreadable;
  }
  int result = clean;
  bool printed = false;
  for (const std::string& path : paths) {
    const int r = is_folder(path) ? check_folder(path, now, out, err, printed)
                                  : check_file(path, now, out, err, printed);
    result = std::max(result, r);
  }
  std::fflush(out);
  return result;
}
