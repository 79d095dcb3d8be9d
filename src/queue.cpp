// The queue view of a drop folder: start order, overlaps by a sweep per node, shared exp_ids.
#include "queue.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "deploy/commands.h"
#include "deploy/schedule.h"
#include "exp/description_file.h"
#include "fd.h"
#include "overlap.h"
#include "runs/cancelled.h"
#include "runs/read.h"
#include "runs/record.h"
#include "runs/reported.h"
#include "text.h"
#include "verdict.h"
#include "warnings.h"

namespace {

// Other spellings of one node kept to show; a file of many more says nothing new.
constexpr size_t MAX_SPELLINGS = 3;

/// The node's number, a new one for an address not met before. The files of a queue tend
/// to name the same nodes in the same order, so the last file's node at the same place is
/// tried before the table.
uint32_t node_number(node_table& table, size_t place, std::string& address) {
  if (place < table.last.size() && table.names[table.last[place]] == address)
    return table.last[place];
  const auto number = static_cast<uint32_t>(table.names.size());
  const auto [at, added] = table.numbers.try_emplace(node_key(address), number);
  if (added) {
    table.names.push_back(std::move(address));
    table.also.emplace_back();
  } else if (address != table.names[at->second]) {
    std::vector<std::string>& also = table.also[at->second];
    if (also.size() < MAX_SPELLINGS && std::find(also.begin(), also.end(), address) == also.end())
      also.push_back(std::move(address));
  }
  return at->second;
}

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
    // Two spellings of one node in a file hold it once. Files tend to list their nodes in the
    // order the table met them, and a sorted list needs no sort.
    if (!std::is_sorted(numbers.begin(), numbers.end())) std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    q.hold.nodes = std::move(numbers);
  }
  // Swapped out, not assigned "= {}", which keeps the capacity: 16 KB a file of 128 nodes.
  std::vector<node_entry>().swap(c.record.nodes);
  q.file = std::move(c);
  return q;
}

// The file's path (as shown()) always in quotes: shown() quotes every text that holds a quote
// or a backslash, so one not quoted yet holds neither.
std::string in_quotes(const std::string& shown_path) {
  return !shown_path.empty() && shown_path.front() == '"' ? shown_path : '"' + shown_path + '"';
}

// The cancelled version the file at path (name below its folder) is, among versions.
const cancelled_version* cancelled_file(const std::vector<cancelled_version>& versions,
                                        const std::string& name, const std::string& path) {
  std::string content;
  std::optional<file_read> got;
  for (const cancelled_version& v : versions) {
    if (v.file != name) continue;
    if (!got) got = read_file(AT_FDCWD, path, false, content);
    if (got->error == 0 && is_cancelled_version(v, got->st, content)) return &v;
  }
  return nullptr;
}

constexpr const char* LOCAL_LAYOUT = "%Y-%m-%d %H:%M %Z";

/// The local times the view writes, each formatted once: files that start together share
/// theirs, and an overlap's start is a member's.
using local_times = std::unordered_map<time_t, std::string>;

const std::string& local_text(local_times& memo, time_t t) {
  const auto [at, added] = memo.try_emplace(t);
  if (added) at->second = format_local(t, LOCAL_LAYOUT);
  return at->second;
}

std::string start_shown(const checked& c, local_times& memo) {
  const std::string start = c.due ? "due now" : local_text(memo, c.start);
  return c.settling ? "settling, " + start : start;
}

void print_queue_line(const queued& q, local_times& memo, FILE* out) {
  const checked& c = q.file;
  const exp_record& r = c.record;
  // The name comes last and quoted: whatever it holds, it cannot read as a verdict.
  std::string line = start_shown(c, memo) + "  exp " + std::to_string(r.exp_id) + "  " +
                     quoted(r.name.value_or("")) + "  " + counted(q.node_count, "node") + "  " +
                     duration_words(process_time(r)) + "  ";
  if (!q.cancelled.empty()) line += q.cancelled + "  ";
  put(out, line + (c.refused && q.cancelled.empty() ? "refused  " : "") + in_quotes(c.path) + "\n");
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

// Every file that will deploy, due ones included: they would share one inventory file, and
// the later one would find its node folders present.
std::map<int32_t, std::vector<size_t>> shared_ids(const std::vector<queued>& queue) {
  std::map<int32_t, std::vector<size_t>> deploying;
  for (size_t i = 0; i < queue.size(); ++i) {
    if (!queue[i].file.refused) deploying[queue[i].file.record.exp_id].push_back(i);
  }
  std::erase_if(deploying, [](const auto& entry) { return entry.second.size() < 2; });
  return deploying;
}

// Enough names to recognise the nodes by; the rest only counted, so that the line stays short.
constexpr size_t NODES_NAMED = 3;

// The node as first written, and how else the files write it.
std::string node_named(uint32_t node, const node_table& table) {
  std::string out = quoted(table.names[node]);
  const std::vector<std::string>& also = table.also[node];
  for (size_t i = 0; i < also.size(); ++i) out += (i ? ", " : " (also ") + quoted(also[i]);
  return also.empty() ? out : out + ")";
}

std::string nodes_named(const std::vector<uint32_t>& nodes, const node_table& table) {
  std::string out =
      "on " + std::to_string(nodes.size()) + (nodes.size() == 1 ? " node: " : " nodes: ");
  for (size_t i = 0; i < nodes.size() && i < NODES_NAMED; ++i)
    out += (i ? ", " : "") + node_named(nodes[i], table);
  if (nodes.size() > NODES_NAMED)
    out += " and " + std::to_string(nodes.size() - NODES_NAMED) + " more";
  return out;
}

std::string overlap_line(const overlap_group& g, const std::vector<queued>& queue,
                         const node_table& table, local_times& memo) {
  std::string line = "overlap:";
  for (size_t i = 0; i < g.members.size(); ++i) {
    const checked& member = queue[g.members[i]].file;
    line += (i ? ", " : " ") + exp_label(in_quotes(member.path), member.record);
  }
  return line + " " + nodes_named(g.nodes, table) + " from " + local_text(memo, g.start) + " to " +
         local_text(memo, g.end) + "\n";
}

void print_shared_ids(const queue_summary& q, FILE* out) {
  for (const auto& [id, files] : q.shared_ids) {
    std::string line = "shared exp_id " + std::to_string(id) + ":";
    for (const size_t i : files) line += " " + in_quotes(q.queue[i].file.path);
    put(out, line + "\n");
  }
}

}  // namespace

namespace {

// First come, first served over the queue: a refused file holds nothing and says why.
void decide_queue(queue_summary& q, const occupancy_sources& sources, const site& where,
                  time_t now) {
  std::vector<const checked*> files;
  std::vector<std::vector<uint32_t>> nodes;
  files.reserve(q.queue.size());
  nodes.reserve(q.queue.size());
  for (queued& e : q.queue) {
    files.push_back(&e.file);
    nodes.push_back(std::move(e.hold.nodes));
  }
  const std::vector<std::string> refusals =
      decide_files(files, nodes, q.table, sources, where, now);
  for (size_t i = 0; i < q.queue.size(); ++i) {
    q.queue[i].hold.nodes = std::move(nodes[i]);
    if (refusals[i].empty()) continue;
    q.queue[i].file.refused = true;
    q.queue[i].findings.push_back({"held", 0, refusals[i], remark_kind::problem});
  }
}

}  // namespace

// A due one at the next scan, a settling one not before it has stayed unchanged a while.
std::string queue_start(const checked& c) {
  local_times memo;
  return start_shown(c, memo);
}

namespace {

// "DEV INO SIZE MTIME_NS" of a version, as the reported file's keys begin.
std::string metadata_key(const struct stat& st) {
  const auto mtime =
      static_cast<uint64_t>(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
         std::to_string(st.st_size) + " " + std::to_string(mtime);
}

int64_t nanoseconds(const timespec& t) {
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

std::vector<uint32_t> ascending_once(std::vector<uint32_t> nodes) {
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return nodes;
}

}  // namespace

void read_first_sights(const std::string& folder, const site& where, occupancy_sources& out) {
  const unique_fd state(::open(where.state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat drop {};
  if (!state.valid() || ::stat(folder.c_str(), &drop) != 0) return;
  // The service's drop folder is the one its service file names, whatever the path says.
  const std::optional<kv_fields> service = read_fields(state.fd, "service");
  if (!service || service->get("drop_dev") != std::to_string(drop.st_dev) ||
      service->get("drop_ino") != std::to_string(drop.st_ino))
    return;
  kept_reports reports;
  kept_first_sights first;
  if (read_reported(state.fd, reports, first) != 0) return;
  for (const auto& [version, at] : first)
    out.first_seen[version.substr(0, version.rfind(' '))] = at;
}

std::vector<run_holding> run_holds(const run_listing& listing, const site& where) {
  std::vector<run_holding> holds;
  for (const run_files& r : listing.runs) {
    if (std::optional<run_holding> h = run_holding_of(r.record, where.node_guard))
      holds.push_back(std::move(*h));
  }
  return holds;
}

std::vector<uint32_t> numbered_nodes(const exp_record& record, node_table& table) {
  std::vector<uint32_t> nodes;
  nodes.reserve(record.nodes.size());
  for (const node_entry& n : record.nodes) {
    std::string address = n.address;
    nodes.push_back(node_number(table, SIZE_MAX, address));
  }
  return ascending_once(std::move(nodes));
}

std::vector<std::string> decide_files(const std::vector<const checked*>& files,
                                      const std::vector<std::vector<uint32_t>>& nodes,
                                      node_table& table, const occupancy_sources& sources,
                                      const site& where, time_t now) {
  std::vector<occupancy> runs;
  runs.reserve(sources.runs.size());
  for (const run_holding& r : sources.runs) {
    occupancy o{r.start, r.end, {}, r.exp_id};
    for (std::string address : r.nodes) o.nodes.push_back(node_number(table, SIZE_MAX, address));
    o.nodes = ascending_once(std::move(o.nodes));
    runs.push_back(std::move(o));
  }
  std::vector<waiting_occupant> waiting(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const checked& c = *files[i];
    if (c.refused) continue;  // holds nothing
    waiting[i].hold = file_occupancy(c.record, c.start, c.due, now, where.node_guard);
    waiting[i].hold.nodes = nodes[i];
    // The service's first sight where it keeps one, else when the file came (a rename into
    // the folder moves its change time).
    const auto kept = sources.first_seen.find(metadata_key(c.st));
    waiting[i].first_sight =
        kept != sources.first_seen.end() ? kept->second : nanoseconds(c.st.st_ctim);
    waiting[i].name = c.path;
  }
  const std::vector<occupancy_verdict> verdicts = decide_occupancy(runs, waiting);
  std::vector<std::string> texts(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const occupancy_verdict& v = verdicts[i];
    if (!v.refused) continue;
    std::vector<std::string> held;
    for (uint32_t n : v.held) held.push_back(table.names[n]);
    if (v.by_run) {
      const run_holding& r = sources.runs[v.by];
      const std::string run = r.name.empty() ? "a run not recorded" : "run " + r.name;
      texts[i] = refusal_text(held, r.exp_id, run, r.start, r.until, now);
    } else {
      const occupancy& other = waiting[v.by].hold;
      texts[i] = refusal_text(held, other.exp_id, files[v.by]->path, other.start, other.end, now);
    }
  }
  return texts;
}

queue_summary summarize_queue(const std::string& folder, const site& where, time_t now) {
  queue_summary q;
  std::vector<std::string> names = listed_descriptions(folder, q.error);
  if (q.error) return q;
  // Files cancelled whose removal failed: they stay and never deploy.
  const run_listing runs = read_runs(where.state_dir);
  const std::vector<cancelled_version> cancelled =
      cancelled_versions(runs, where.state_dir, absolute_folder(folder));
  occupancy_sources sources;
  sources.runs = run_holds(runs, where);
  read_first_sights(folder, where, sources);
  // Room for every file at once: a queue grown by doubling moved each entry again and again.
  q.entries.reserve(names.size());
  q.queue.reserve(names.size());
  for (const std::string& name : names) {
    std::string error;
    const std::string path = join_path(folder, name);
    std::optional<checked> c = read_checked(path, where, now, error);
    if (!c) {
      q.entries.push_back({shown(path), error, 0});
      continue;
    }
    const cancelled_version* v = cancelled_file(cancelled, name, path);
    // The service does not deploy it: refused as things are, holding no node.
    if (v) c->refused = true;
    q.entries.push_back({c->path, "", q.queue.size()});
    std::vector<remark> found = findings(*c, now);
    q.queue.push_back(enqueue(std::move(*c), now, q.table));
    q.queue.back().findings = std::move(found);
    if (v) q.queue.back().cancelled = cannot_remove_text(*v);
  }
  // Sorted by an order of indices, so that the entries keep pointing at their files.
  std::vector<size_t> order(q.queue.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&q](size_t a, size_t b) { return in_queue_order(q.queue[a], q.queue[b]); });
  std::vector<size_t> place(order.size());
  std::vector<queued> sorted;
  sorted.reserve(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    place[order[k]] = k;
    sorted.push_back(std::move(q.queue[order[k]]));
  }
  q.queue = std::move(sorted);
  for (listed_entry& e : q.entries) {
    if (e.unreadable.empty()) e.queued_at = place[e.queued_at];
  }
  decide_queue(q, sources, where, now);
  q.overlaps = find_overlaps(take_holds(q.queue));
  q.shared_ids = shared_ids(q.queue);
  return q;
}

check_status view_queue(const std::string& folder, const site& where, time_t now, FILE* out,
                        FILE* err, bool& printed, said_once& said) {
  const queue_summary q = summarize_queue(folder, where, now);
  if (q.error) {
    put(err,
        "Error while opening the folder " + shown(folder) + ": " + std::strerror(q.error) + "\n");
    return check_status::unreadable;
  }
  check_status result = check_status::clean;
  // Written in blocks: err is unbuffered, and a folder may give a line for every file.
  constexpr size_t BLOCK = size_t{64} * 1024;
  std::string said_now;
  for (const listed_entry& e : q.entries) {
    if (!e.unreadable.empty()) {
      said_now += e.unreadable + "\n";
      result = check_status::unreadable;
    } else {
      const queued& file = q.queue[e.queued_at];
      append_findings(file.file, file.findings, said, said_now);
      result = std::max(result, findings_status(file.findings));
    }
    if (said_now.size() >= BLOCK) {
      put(err, said_now);
      said_now.clear();
    }
  }
  put(err, said_now);
  separate(out, printed);
  if (q.queue.empty()) put(out, "no experiment waiting\n");
  local_times memo;
  for (const queued& file : q.queue) print_queue_line(file, memo, out);
  for (const overlap_group& g : q.overlaps) put(out, overlap_line(g, q.queue, q.table, memo));
  print_shared_ids(q, out);
  if (!q.overlaps.empty() || !q.shared_ids.empty())
    result = std::max(result, check_status::noticed);
  return result;
}
