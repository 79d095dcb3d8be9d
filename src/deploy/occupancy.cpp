// First come, first served over the nodes: one decision for the service and for zul-check.
#include "deploy/occupancy.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <numeric>

#include "deploy/schedule.h"
#include "text.h"

namespace {

bool holds_nothing(const occupancy& o) {
  return o.end <= o.start;
}

// A hold on one node, as the node's blocks keep it: side numbers the runs first, then the
// files in decision order, so that the lower number is the one that came first.
struct member {
  int64_t start;
  int64_t end;
  int32_t exp_id;
  uint32_t side;
};

// Holds of one node that run into each other, merged: the blocks of a node are apart, so a
// window meets only the blocks between two lookups. Members of other exp_ids never meet each
// other but where runs do, so a block is as a rule one member, kept in place, or one exp_id's
// many, kept in the pool.
struct block {
  int64_t start = 0;  // a member alone is the block, with its window
  int64_t end = 0;
  int32_t exp_id = 0;   // its members' when one_id, else the first's
  uint32_t side = 0;    // the member alone's
  int32_t pooled = -1;  // with more than one member, the index of them in the pool
  bool one_id = true;   // every member has exp_id
};

// Every node's blocks, each node's in start order; a node not met yet has none.
struct node_blocks {
  std::vector<std::vector<block>> by_node;
  std::vector<std::vector<member>> pool;
};

// The place of the first block that may meet a window from start: the one before start when
// it reaches past it. Holds come mostly in start order, so the search ends at once.
size_t first_meeting(const std::vector<block>& blocks, int64_t start) {
  auto it = std::upper_bound(blocks.begin(), blocks.end(), start,
                             [](int64_t s, const block& b) { return s < b.start; });
  if (it != blocks.begin() && std::prev(it)->end > start) --it;
  return static_cast<size_t>(it - blocks.begin());
}

// The lowest side on the node that the window of exp_id meets, or none (UINT32_MAX).
uint32_t first_met(const node_blocks& all, const std::vector<block>& blocks, int64_t start,
                   int64_t end, int32_t exp_id) {
  uint32_t found = UINT32_MAX;
  const auto look = [&](const member& m) {
    if (m.exp_id != exp_id && m.start < end && start < m.end) found = std::min(found, m.side);
  };
  for (size_t i = first_meeting(blocks, start); i < blocks.size() && blocks[i].start < end; ++i) {
    const block& b = blocks[i];
    if (b.one_id && b.exp_id == exp_id) continue;
    if (b.pooled < 0) {
      look({b.start, b.end, b.exp_id, b.side});
    } else {
      for (const member& m : all.pool[static_cast<size_t>(b.pooled)]) look(m);
    }
  }
  return found;
}

// Adds the hold to the node, merging the blocks it meets into one.
void add_member(node_blocks& all, std::vector<block>& blocks, const member& m) {
  const size_t from = first_meeting(blocks, m.start);
  size_t to = from;
  while (to < blocks.size() && blocks[to].start < m.end) ++to;
  block merged;
  merged.start = m.start;
  merged.end = m.end;
  merged.exp_id = m.exp_id;
  merged.side = m.side;
  if (from == to) {
    blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(from), merged);
    return;
  }
  std::vector<member> members{m};
  for (size_t i = from; i < to; ++i) {
    const block& b = blocks[i];
    merged.start = std::min(merged.start, b.start);
    merged.end = std::max(merged.end, b.end);
    merged.one_id = merged.one_id && b.one_id && b.exp_id == m.exp_id;
    if (b.pooled < 0) {
      members.push_back({b.start, b.end, b.exp_id, b.side});
    } else {
      std::vector<member>& kept = all.pool[static_cast<size_t>(b.pooled)];
      members.insert(members.end(), kept.begin(), kept.end());
      std::vector<member>().swap(kept);
    }
  }
  merged.pooled = static_cast<int32_t>(all.pool.size());
  all.pool.push_back(std::move(members));
  blocks[from] = merged;
  blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(from) + 1,
               blocks.begin() + static_cast<std::ptrdiff_t>(to));
}

void add_hold(node_blocks& all, const occupancy& o, uint32_t side) {
  if (holds_nothing(o)) return;
  for (uint32_t node : o.nodes) {
    if (node >= all.by_node.size()) all.by_node.resize(size_t{node} + 1);
    add_member(all, all.by_node[node], {o.start, o.end, o.exp_id, side});
  }
}

bool in_decision_order(const waiting_occupant& a, const waiting_occupant& b) {
  if (a.accepted_before != b.accepted_before) return a.accepted_before;
  if (a.first_sight != b.first_sight) return a.first_sight < b.first_sight;
  if (a.hold.start != b.hold.start) return a.hold.start < b.hold.start;
  return a.name < b.name;
}

}  // namespace

std::optional<run_holding> run_holding_of(const kv_fields& record, int guard) {
  const std::optional<int64_t> announced = utc_seconds(record.get("announced").value_or(""));
  const std::optional<int64_t> launched = utc_seconds(record.get("launched").value_or(""));
  if (!announced && !launched) return std::nullopt;
  run_holding h;
  h.start = announced ? *announced : *launched;
  const int64_t seconds = read_decimal(record.get("seconds").value_or(""));
  h.until = (launched ? *launched : h.start) + std::max<int64_t>(seconds, 0) + guard;
  h.exp_id = read_decimal(record.get("exp_id").value_or(""));
  h.name = record.get("run").value_or("");
  h.nodes = record.all("node");
  // A state this version does not know is a later one's: its run may still be on its nodes.
  const std::optional<run_state> state = record_state(record);
  if (state == run_state::lost) {
    h.end = h.until;
  } else if (!state || !final_state(*state)) {
    h.end = INT64_MAX;
  } else {
    const std::optional<int64_t> free = utc_seconds(record.get(FREE_FIELD).value_or(""));
    const std::optional<int64_t> ended = utc_seconds(record.get("ended").value_or(""));
    h.end = free ? *free : ended ? *ended : h.start;
  }
  if (h.end <= h.start || h.nodes.empty()) return std::nullopt;
  return h;
}

occupancy file_occupancy(const exp_record& record, time_t start, bool due, time_t now, int guard) {
  occupancy o;
  o.start = due ? now : start;
  o.end = o.start + std::max<int64_t>(process_time(record), 0) + guard;
  o.exp_id = record.exp_id;
  return o;
}

std::vector<occupancy_verdict> decide_occupancy(const std::vector<occupancy>& runs,
                                                const std::vector<waiting_occupant>& files) {
  node_blocks by_node;
  for (size_t r = 0; r < runs.size(); ++r) add_hold(by_node, runs[r], static_cast<uint32_t>(r));
  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return in_decision_order(files[a], files[b]); });
  // The side of each file in decision order, back to its index.
  std::vector<size_t> file_at(order.size());
  std::vector<occupancy_verdict> verdicts(files.size());
  const auto first_file = static_cast<uint32_t>(runs.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t i = order[k];
    file_at[k] = i;
    const occupancy& o = files[i].hold;
    if (holds_nothing(o)) continue;
    // The lowest side met on each node: the one named is the lowest of all, and it holds
    // exactly the nodes where it is the lowest.
    std::vector<uint32_t> met(o.nodes.size(), UINT32_MAX);
    uint32_t lowest = UINT32_MAX;
    for (size_t n = 0; n < o.nodes.size(); ++n) {
      if (o.nodes[n] >= by_node.by_node.size()) continue;
      met[n] = first_met(by_node, by_node.by_node[o.nodes[n]], o.start, o.end, o.exp_id);
      lowest = std::min(lowest, met[n]);
    }
    if (lowest == UINT32_MAX) {
      add_hold(by_node, o, first_file + static_cast<uint32_t>(k));
      continue;
    }
    occupancy_verdict& v = verdicts[i];
    v.refused = true;
    v.by_run = lowest < first_file;
    v.by = v.by_run ? lowest : file_at[lowest - first_file];
    for (size_t n = 0; n < o.nodes.size(); ++n) {
      if (met[n] == lowest) v.held.push_back(o.nodes[n]);
    }
  }
  return verdicts;
}

namespace {

// Enough nodes to recognise them by; the rest only counted.
constexpr size_t NODES_NAMED = 3;

// A time of the refusal: the hour alone on the day of now.
std::string refusal_time(int64_t t, time_t now) {
  const auto at = static_cast<time_t>(t);
  const bool today = format_local(at, "%Y-%m-%d") == format_local(now, "%Y-%m-%d");
  return format_local(at, today ? "%H:%M" : "%Y-%m-%d %H:%M");
}

}  // namespace

std::string refusal_text(const std::vector<std::string>& held, int32_t other_exp_id,
                         const std::string& other, int64_t from, int64_t to, time_t now) {
  std::string nodes;
  for (size_t i = 0; i < held.size() && i < NODES_NAMED; ++i)
    nodes += (i ? ", " : "") + shown(held[i]);
  if (held.size() > NODES_NAMED) nodes += ", ...";
  return "refused: " + std::to_string(held.size()) + " of its nodes (" + nodes + ") " +
         (held.size() == 1 ? "is" : "are") + " held by exp " + std::to_string(other_exp_id) + " (" +
         other + ") from " + refusal_time(from, now) + " to " + refusal_time(to, now) +
         " (guard included); nothing runs, and the file stays until it or the other changes";
}
