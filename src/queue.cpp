// The queue view of a drop folder: start order, overlaps by a sweep per node, shared exp_ids.
#include "queue.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "deploy/schedule.h"
#include "exp/description_file.h"
#include "overlap.h"
#include "text.h"
#include "verdict.h"

namespace {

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

}  // namespace

int view_queue(const std::string& folder, const site& where, time_t now, FILE* out, FILE* err,
               bool& printed) {
  int error = 0;
  std::vector<std::string> entries = listed_descriptions(folder, error);
  if (error) {
    put(err,
        "Error while opening the folder " + shown(folder) + ": " + std::strerror(error) + "\n");
    return unreadable;
  }
  int result = clean;
  node_table table;
  std::vector<queued> queue;
  for (const std::string& name : entries) {
    std::optional<checked> c = read_checked(join_path(folder, name), where, now, err);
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
