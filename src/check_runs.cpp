// zul-check --runs and --run: what ran and how it ended, from the service's records.
#include "check_runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "fd.h"
#include "json_text.h"
#include "runs/read.h"
#include "runs/recap.h"
#include "runs/tails.h"
#include "text.h"
#include "verdict.h"

namespace {

using nlohmann::json;
using maybe_text = std::optional<std::string>;

/// A node and why, for the nodes left out and the failed pushes.
struct node_reason {
  // Both halves come from one record value, split at its first tab by add_pair().
  std::string address;
  std::string reason;
};

/// One run as the views show it; what the record does not hold is nothing.
struct run_summary {
  std::string run;
  std::optional<int64_t> exp_id, seconds;
  maybe_text name, file, drop_dir, state, build, lateness_s, duration_s;
  std::optional<int64_t> start, announced, launched, ended;
  std::vector<std::string> nodes;
  std::vector<node_reason> left_out, failed_pushes;
  int64_t left_out_count = 0;  // a left_out value that is a bare count, as records may hold
  std::optional<int64_t> exit_status, signal;
  bool end_recorded = true;  // false: the end is the keeper's, not yet in the record
  bool time_limit = false;   // its keeper ended the playbook at its time limit
  // A cancel: when asked and over, each step's outcome, each node's.
  std::optional<int64_t> cancel_requested, cancelled;
  maybe_text cancel_playbook, stop_playbook;
  bool cancel_cut = false;
  std::vector<node_reason> freed;  // address, result
  // The playbook's recap per node; none when not known (not ended, or an older keeper's end),
  // empty when its output held none.
  std::optional<std::vector<node_recap>> recap;
  std::vector<std::string> tails;  // the output tails in its folder, for --run alone
};

// Empty values are not known yet: the record writes a field before it has its value.
maybe_text text_value(std::string& v) {
  if (v.empty()) return std::nullopt;
  // Moves the text out of v, so the caller must not need v afterwards.
  return std::move(v);
}

// Takes a value only when the whole of it is a number that fits: "-5" gives -5, while "5 ", "5x",
// an empty value and one too large for the type give nothing.
std::optional<int64_t> integer_value(const std::string& v) {
  if (v.empty() || !std::isdigit(static_cast<unsigned char>(v.back()))) return std::nullopt;
  // strtoll() sets errno on overflow but does not clear it, so an error left from an earlier call
  // would reject a good number.
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(v.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return n;
}

// Seconds as the record writes them, "12.345": kept as text, so that nothing is rounded.
maybe_text seconds_value(std::string& v) {
  // The character test keeps out forms that strtod() would accept, such as "inf", "1e5",
  // hexadecimal and leading spaces.
  if (v.empty() || v.find_first_not_of("-0123456789.") != std::string::npos) return std::nullopt;
  // The characters alone do not make a number: "1.2.3" stops at its second dot and "-" at its
  // start, so both leave text behind and are refused.
  char* end = nullptr;
  (void)std::strtod(v.c_str(), &end);
  if (*end != '\0') return std::nullopt;
  return std::move(v);
}

std::optional<int64_t> time_value(const std::string& v) {
  return v.empty() ? std::nullopt : utc_seconds(v);
}

void add_pair(std::vector<node_reason>& list, const std::string& v) {
  if (auto pair = split_pair(v)) list.push_back({std::move(pair->first), std::move(pair->second)});
}

// The fields of an end, in the record or in the keeper's end file; the first value counts.
bool take_end_field(run_summary& s, std::string_view key, std::string& v) {
  if (key == "ended") {
    // An empty or unreadable value leaves the field unset, so a later line, or the keeper's end
    // file, can still fill it.
    if (!s.ended) s.ended = time_value(v);
  } else if (key == "exit_status") {
    if (!s.exit_status) s.exit_status = integer_value(v);
  } else if (key == "signal") {
    if (!s.signal) s.signal = integer_value(v);
  } else if (key == "duration_s") {
    if (!s.duration_s) s.duration_s = seconds_value(v);
  } else if (key == "time_limit") {
    // Once set it stays set: a "1" followed by a "0" still means that the limit was reached.
    s.time_limit = s.time_limit || v == "1";
  } else {
    // False means that the key is not one of an end; a known key gives true even when its value
    // was ignored, so nobody else looks at it.
    return false;
  }
  return true;
}

void take_text(maybe_text& field, std::string& v) {
  // A value that comes after the field is filled is left where it is, not moved.
  if (!field) field = text_value(v);
}

void take_time(std::optional<int64_t>& field, const std::string& v) {
  if (!field) field = time_value(v);
}

// Last in the chain of take_field(), so a key that is unknown here too is passed over without a
// word.
void take_cancel_field(run_summary& s, std::string_view key, std::string& v) {
  if (key == "freed") {
    add_pair(s.freed, v);
  } else if (key == "cancel_requested") {
    take_time(s.cancel_requested, v);
  } else if (key == "cancelled") {
    take_time(s.cancelled, v);
  } else if (key == "cancel_playbook") {
    take_text(s.cancel_playbook, v);
  } else if (key == "stop_playbook") {
    take_text(s.stop_playbook, v);
  } else if (key == "cancel_cut") {
    // Here the last value counts, unlike the cancel's times and outcomes, which keep their first.
    s.cancel_cut = v == "1";
  }
}

void take_recap(run_summary& s, const std::string& v) {
  if (!s.recap) s.recap.emplace();
  const std::optional<std::pair<std::string, std::string>> pair = split_pair(v);
  if (!pair) return;  // NO_RECAP
  if (std::optional<node_recap> r = parse_recap_counts(pair->second)) {
    r->host = pair->first;
    s.recap->push_back(std::move(*r));
  }
}

// One pass over the record: it is read once and its values moved, for 10,000 runs at a time.
void take_field(run_summary& s, std::string_view key, std::string& v) {
  if (take_end_field(s, key, v)) return;
  if (key == "node") {
    s.nodes.push_back(std::move(v));
  } else if (key == "failed_push") {
    add_pair(s.failed_pushes, v);
  } else if (key == "recap") {
    take_recap(s, v);
  } else if (key == "left_out") {
    const std::optional<int64_t> count = integer_value(v);
    if (count && v.find('\t') == std::string::npos) {
      s.left_out_count += *count;
    } else {
      add_pair(s.left_out, v);
    }
  } else if (key == "exp_id") {
    if (!s.exp_id) s.exp_id = integer_value(v);
  } else if (key == "seconds") {
    if (!s.seconds) s.seconds = integer_value(v);
  } else if (key == "lateness_s") {
    if (!s.lateness_s) s.lateness_s = seconds_value(v);
  } else if (key == "start") {
    take_time(s.start, v);
  } else if (key == "announced") {
    take_time(s.announced, v);
  } else if (key == "launched") {
    take_time(s.launched, v);
  } else if (key == "name") {
    take_text(s.name, v);
  } else if (key == "file") {
    take_text(s.file, v);
  } else if (key == "drop_dir") {
    take_text(s.drop_dir, v);
  } else if (key == "state") {
    take_text(s.state, v);
  } else if (key == "build") {
    take_text(s.build, v);
  } else {
    take_cancel_field(s, key, v);
  }
}

run_summary summary_of(run_files& r) {
  run_summary s;
  s.run = r.name;
  for (auto& [key, value] : r.record.items) take_field(s, key, value);
  // Shown as it stands, whatever version wrote it; only a state known here is acted on.
  const std::optional<run_state> state = parse_run_state(s.state.value_or(""));
  // The playbook ended while no service was there to record it: its keeper's end says how.
  if (!s.ended && r.end) {
    for (auto& [key, value] : r.end->items) (void)take_end_field(s, key, value);
    s.end_recorded = !s.ended;
    // Shown as the service will record it: overran when its keeper ended it at its limit;
    // a cancel under way stays one.
    if (!s.end_recorded && state != run_state::cancelling)
      s.state = std::string(state_spelling(s.time_limit ? run_state::overran : run_state::ended));
  }
  if (state == run_state::overran) s.time_limit = true;
  return s;
}

/// The command that shows the run's output, from its start message to a minute after its end
/// (the last lines may reach the journal a little later).
std::string journal_command(const run_summary& s) {
  const auto at = [](int64_t t) {
    std::string u = rfc3339_utc(static_cast<time_t>(t));
    // Index 10 is the T between date and time, replaced by a space; the final Z is cut off and UTC
    // written instead. The single quotes keep the two halves one argument in a shell.
    return "'" + u.replace(10, 1, " ").substr(0, u.size() - 1) + " UTC'";
  };
  std::string cmd = "journalctl -t zul-exp-" + (s.exp_id ? std::to_string(*s.exp_id) : "0");
  // A bound whose time is not known is left out, so a run still going gets a command without an
  // end.
  if (s.announced) cmd += " --since " + at(*s.announced);
  if (s.ended) cmd += " --until " + at(*s.ended + 60);
  return cmd;
}

/// How many nodes were left out: those named, or the count when only that was recorded.
int64_t left_out_of(const run_summary& s) {
  // The larger of the two, not their sum, so that nodes both named and counted are not counted
  // twice: 2 names and a count of 3 give 3.
  return std::max(static_cast<int64_t>(s.left_out.size()), s.left_out_count);
}

// --- Text

std::string or_dash(const maybe_text& t) {
  return t ? *t : "-";
}

// Seconds as the record keeps them, to the millisecond: as they stand under a minute, else in
// words, with the record's figure after them when asked for.
std::string span_or_dash(const maybe_text& seconds, bool with_figure) {
  if (!seconds) return "-";
  const double value = std::strtod(seconds->c_str(), nullptr);
  if (std::fabs(value) < 60) return *seconds + " s";
  // A figure past what milliseconds hold (a damaged record's, up to the infinite) is said in
  // whole seconds, at most the longest span there is: converting it would be undefined.
  const double magnitude = std::fabs(value);
  const std::string words =
      magnitude < 9e15 ? measured_span(std::llround(value * 1000))
                       : (value < 0 ? "-" : "") +
                             span_text(magnitude < 9e18 ? static_cast<int64_t>(magnitude)
                                                        : std::numeric_limits<int64_t>::max());
  return with_figure ? words + " (" + *seconds + " s)" : words;
}

std::string local_or_dash(const std::optional<int64_t>& t, const char* layout) {
  return t ? format_local(static_cast<time_t>(*t), layout) : "-";
}

std::string status_text(const run_summary& s) {
  // A signal is shown in words, so that signal 9 cannot be taken for exit status 9.
  if (s.signal) return "signal " + std::to_string(*s.signal);
  if (s.exit_status) return std::to_string(*s.exit_status);
  return "-";
}

std::string exp_text(const run_summary& s) {
  return "exp " + (s.exp_id ? std::to_string(*s.exp_id) : "-") + "  " +
         (s.name ? ::quoted(*s.name) : "(no name)");
}

std::string run_line(const run_summary& s) {
  const char* layout = "%Y-%m-%d %H:%M %Z";
  std::string line = s.run + "  " + exp_text(s) + "  " + or_dash(s.state);
  line += "  start " + local_or_dash(s.start, layout);
  line += "  late " + span_or_dash(s.lateness_s, false);
  line += "  nodes " + std::to_string(s.nodes.size()) + ", failed " +
          std::to_string(s.failed_pushes.size());
  line += "  end " + local_or_dash(s.ended, layout);
  line += "  status " + status_text(s);
  line += "  ran " + span_or_dash(s.duration_s, false);
  return line + "\n";
}

void put_field(FILE* out, const char* key, const std::string& value) {
  put(out, std::string(key) + ": " + value + "\n");
}

bool frees(const std::string& result) {
  // A node that had no folder to rename counts as set free too: its result starts with "free: ".
  return result == "set free" || result.starts_with("free: ");
}

// Each step of a cancel with its outcome, then each node's.
void print_cancel(const run_summary& s, FILE* out) {
  const char* layout = "%Y-%m-%d %H:%M:%S %Z";
  std::string when = "asked " + local_or_dash(s.cancel_requested, layout);
  if (s.cancel_cut) {
    when += ", cut short by the service's end";
  } else {
    when += s.cancelled ? ", over " + local_or_dash(s.cancelled, layout) : ", going on";
  }
  put_field(out, "cancel", when);
  put_field(out, "cancel playbook", s.cancel_playbook ? terminal_safe(*s.cancel_playbook) : "-");
  put_field(out, "cancel stop playbook", s.stop_playbook ? terminal_safe(*s.stop_playbook) : "-");
  const auto count = [&](auto pred) {
    return std::to_string(std::count_if(s.freed.begin(), s.freed.end(),
                                        [&](const node_reason& n) { return pred(n.reason); }));
  };
  // A cancel cut short has results of some nodes only: the others are not known to be free.
  const size_t nodes = std::max(s.freed.size(), s.nodes.size());
  put_field(
      out, "cancel nodes",
      count(frees) + " of " + std::to_string(nodes) + " set free, " +
          count([](const std::string& r) { return r.starts_with("failed: "); }) + " failed, " +
          count([](const std::string& r) { return r.starts_with("skipped: "); }) + " skipped");
  for (const node_reason& n : s.freed)
    put_field(out, "freed", ::quoted(n.address) + ": " + terminal_safe(n.reason));
}

void print_run(const run_summary& s, int grace, FILE* out) {
  const char* layout = "%Y-%m-%d %H:%M:%S %Z";
  put_field(out, "run", s.run);
  put_field(out, "exp", exp_text(s));
  put_field(out, "file",
            (s.file ? ::quoted(*s.file) : "-") + " in " + (s.drop_dir ? shown(*s.drop_dir) : "-"));
  put_field(out, "state", or_dash(s.state));
  put_field(
      out, "start",
      local_or_dash(s.start, layout) +
          (s.lateness_s ? ", start message " + span_or_dash(s.lateness_s, true) + " after" : ""));
  put_field(out, "launched", local_or_dash(s.launched, layout));
  put_field(out, "build", s.build ? terminal_safe(*s.build) : "-");
  put_field(out, "nodes",
            std::to_string(s.nodes.size()) + " pushed, " + std::to_string(s.failed_pushes.size()) +
                " failed, " + std::to_string(left_out_of(s)) + " left out");
  for (const std::string& n : s.nodes) put_field(out, "node", ::quoted(n));
  for (const node_reason& n : s.left_out)
    put_field(out, "left out", ::quoted(n.address) + ": " + terminal_safe(n.reason));
  for (const node_reason& n : s.failed_pushes)
    put_field(out, "failed push", ::quoted(n.address) + ": " + terminal_safe(n.reason));
  put_field(out, "ended",
            local_or_dash(s.ended, layout) +
                (s.ended && !s.end_recorded ? " (from its keeper, not yet recorded)" : ""));
  put_field(out, "status",
            s.signal        ? "killed by signal " + std::to_string(*s.signal)
            : s.exit_status ? "exit status " + std::to_string(*s.exit_status)
                            : "-");
  put_field(out, "running time", span_or_dash(s.duration_s, true));
  if (s.recap && s.recap->empty()) put_field(out, "recap", std::string(NO_RECAP));
  for (const node_recap& r : s.recap.value_or(std::vector<node_recap>{}))
    put_field(out, "recap", ::quoted(r.host) + ": " + recap_counts(r));
  if (s.time_limit) {
    put_field(out, "time limit",
              "reached: its keeper ended the playbook at its duration and " + span_text(grace) +
                  " of grace");
  }
  if (s.cancel_requested) print_cancel(s, out);
  put_field(out, "output", journal_command(s));
  if (!s.tails.empty()) {
    std::string kept;
    for (const std::string& t : s.tails) kept += (kept.empty() ? "" : ", ") + t;
    put_field(out, "output kept", kept + " (zul-check --run " + s.run + " --output)");
  }
}

std::string skipped_line(const run_listing& l, const run_skipped& k) {
  // Ends with a newline, which view_run() takes off again when it uses the line as an error text.
  return shown(l.folder + k.name) + ": " + k.reason + "; skipped\n";
}

std::string folder_error(const run_listing& l) {
  return "Error while opening the folder " + shown(l.folder) + ": " + std::strerror(l.error);
}

std::string no_run(const run_listing& l, const std::string& which) {
  // An exp_id and a run's name are both accepted, so the message says which of them was looked
  // for.
  return (names_exp_id(which) ? "no run of exp " + which : "no run " + ::quoted(which)) + " in " +
         shown(l.folder);
}

// --- JSON

json or_null(const maybe_text& t) {
  return t ? json(*t) : json();
}

json or_null(const std::optional<int64_t>& n) {
  return n ? json(*n) : json();
}

json time_or_null(const std::optional<int64_t>& t) {
  return t ? json(rfc3339_utc(static_cast<time_t>(*t))) : json();
}

// Seconds as a number with its fraction: 12.5, and 12.0 for a whole one.
json seconds_or_null(const maybe_text& t) {
  // The text has passed seconds_value(), which saw strtod() read it to its end, so the end is not
  // tested again.
  return t ? json(std::strtod(t->c_str(), nullptr)) : json();
}

json pairs_json(const std::vector<node_reason>& list) {
  json out = json::array();
  for (const node_reason& n : list) out.push_back({{"address", n.address}, {"reason", n.reason}});
  return out;
}

// Same pairs as pairs_json(), but the second half is the outcome of a rename and not a reason, and
// its key says so.
json freed_json(const std::vector<node_reason>& list) {
  json out = json::array();
  for (const node_reason& n : list) out.push_back({{"address", n.address}, {"result", n.reason}});
  return out;
}

json recap_json(const run_summary& s) {
  if (!s.recap) return json();
  json out = json::array();
  for (const node_recap& r : *s.recap) {
    out.push_back({{"address", r.host},
                   {"ok", r.ok},
                   {"changed", r.changed},
                   {"unreachable", r.unreachable},
                   {"failed", r.failed}});
  }
  return out;
}

json cancel_json(const run_summary& s) {
  if (!s.cancel_requested) return json();
  return {{"requested", time_or_null(s.cancel_requested)},
          {"over", time_or_null(s.cancelled)},
          {"cut_short", s.cancel_cut},
          {"playbook", or_null(s.cancel_playbook)},
          {"stop_playbook", or_null(s.stop_playbook)}};
}

json run_json(const run_summary& s) {
  return {{"run", s.run},
          {"exp_id", or_null(s.exp_id)},
          {"name", or_null(s.name)},
          {"file", or_null(s.file)},
          {"drop_dir", or_null(s.drop_dir)},
          {"state", or_null(s.state)},
          {"start", time_or_null(s.start)},
          {"announced", time_or_null(s.announced)},
          {"launched", time_or_null(s.launched)},
          {"lateness_s", seconds_or_null(s.lateness_s)},
          {"seconds", or_null(s.seconds)},
          {"build", or_null(s.build)},
          {"nodes", s.nodes},
          {"left_out", pairs_json(s.left_out)},
          {"left_out_count", left_out_of(s)},
          {"failed_pushes", pairs_json(s.failed_pushes)},
          {"status", or_null(s.exit_status)},
          {"signal", or_null(s.signal)},
          {"ended", time_or_null(s.ended)},
          {"end_recorded", s.ended ? json(s.end_recorded) : json()},
          {"duration_s", seconds_or_null(s.duration_s)},
          {"time_limit_reached", s.time_limit},
          {"recap", recap_json(s)},
          {"cancel", cancel_json(s)},
          {"nodes_freed", freed_json(s.freed)},
          {"journal", journal_command(s)}};
}

json skipped_json(const run_listing& l) {
  json out = json::array();
  for (const run_skipped& k : l.skipped) out.push_back({{"run", k.name}, {"reason", k.reason}});
  return out;
}

void put_json(FILE* out, const json& doc) {
  put(out, json_text(doc) + "\n");
}

}  // namespace

int view_runs(const site& where, bool as_json, FILE* out, FILE* err) {
  run_listing l = read_runs(where.state_dir);
  // A folder error outranks skipped records: both together give 2, skipped records alone give 1.
  const check_status status = l.error != 0        ? check_status::unreadable
                              : l.skipped.empty() ? check_status::clean
                                                  : check_status::noticed;
  if (as_json) {
    json runs = json::array();
    // summary_of() empties r, so the loop takes a reference that is not const and visits each run
    // once.
    for (run_files& r : l.runs) runs.push_back(run_json(summary_of(r)));
    // The document is written even when the folder could not be read, with the error inside it;
    // err gets nothing in this mode.
    put_json(out, {{"format", 1},
                   {"folder", l.folder},
                   {"error", l.error != 0 ? json(folder_error(l)) : json()},
                   {"runs", runs},
                   {"skipped", skipped_json(l)}});
  } else {
    if (l.error != 0) put(err, folder_error(l) + "\n");
    // All lines are gathered and put out in one go; the skipped records follow on err, so out
    // holds nothing but runs.
    std::string text;
    for (run_files& r : l.runs) text += run_line(summary_of(r));
    put(out, text);
    for (const run_skipped& k : l.skipped) put(err, skipped_line(l, k));
  }
  std::fflush(out);
  return static_cast<int>(status);
}

std::string run_lookup_error(const run_listing& l, const std::string& which) {
  if (l.error != 0) return folder_error(l);
  if (!l.skipped.empty()) {
    std::string error = skipped_line(l, l.skipped.front());
    error.pop_back();
    return error;
  }
  return l.runs.empty() ? no_run(l, which) : std::string();
}

namespace {

// The names in the run's folder, never through a link; none when it cannot be listed.
std::optional<std::vector<std::string>> run_folder_names(const std::string& runs,
                                                         const std::string& name, int& fd) {
  const unique_fd parent(::open(runs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return std::nullopt;
  fd = ::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const int listing = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = listing >= 0 ? fdopendir(listing) : nullptr;
  if (!d) {
    if (listing >= 0) ::close(listing);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  return names;
}

// A tail as written is escaped lines already; one changed by hand still reaches no terminal.
std::string safe_lines(std::string_view text) {
  std::string out;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out += line_safe(text.substr(start, nl - start)) + "\n";
    start = nl + 1;
  }
  return out;
}

}  // namespace

int view_run_output(const site& where, const std::string& which, const std::string& step, FILE* out,
                    FILE* err) {
  const run_listing l = read_run(where.state_dir, which);
  const std::string error = run_lookup_error(l, which);
  if (l.runs.empty() || !error.empty()) {
    put(err, (error.empty() ? "no run " + shown(which) : error) + "\n");
    return static_cast<int>(check_status::unreadable);
  }
  const std::string& name = l.runs.front().name;
  int dir_fd = -1;
  const std::optional<std::vector<std::string>> names = run_folder_names(l.folder, name, dir_fd);
  const unique_fd dir(dir_fd);
  if (!names) {
    put(err, "cannot read the run's folder " + shown(l.folder + name) + ": " +
                 std::strerror(errno) + "\n");
    return static_cast<int>(check_status::unreadable);
  }
  std::string text;
  for (const std::string& tail : tails_in_order(*names)) {
    if (!step.empty() && tail_step(tail) != step) continue;
    struct stat st {};
    const std::optional<std::string> content = read_small(dir.fd, tail, &st);
    if (!content) {
      put(err, "cannot read " + shown(l.folder + name + "/" + tail) + ": " + std::strerror(errno) +
                   "\n");
      continue;
    }
    if (step.empty()) text += "--- " + tail + "\n";
    text += safe_lines(*content);
  }
  put(out, text);
  std::fflush(out);
  if (!text.empty()) return static_cast<int>(check_status::clean);
  put(err, "run " + name + " kept no output" + (step.empty() ? "" : " of " + step) +
               " (a push's only when it failed)\n");
  return static_cast<int>(check_status::noticed);
}

int view_run(const site& where, const std::string& which, bool as_json, FILE* out, FILE* err) {
  run_listing l = read_run(where.state_dir, which);
  std::optional<run_summary> s;
  if (!l.runs.empty()) s = summary_of(l.runs.front());
  const std::string error = run_lookup_error(l, which);
  if (s) {
    int dir_fd = -1;
    if (std::optional<std::vector<std::string>> names =
            run_folder_names(l.folder, l.runs.front().name, dir_fd)) {
      s->tails = tails_in_order(*names);
    }
    if (dir_fd >= 0) ::close(dir_fd);
  }
  if (as_json) {
    put_json(out, {{"format", 1},
                   {"folder", l.folder},
                   {"error", error.empty() ? json() : json(error)},
                   {"run", s ? run_json(*s) : json()}});
  } else if (s) {
    print_run(*s, where.run_grace, out);
  } else {
    put(err, error + "\n");
  }
  std::fflush(out);
  return static_cast<int>(s ? check_status::clean : check_status::unreadable);
}
