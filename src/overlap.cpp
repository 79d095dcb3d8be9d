// Overlapping holds on nodes: a sweep over each node's windows, groups merged across nodes.
#include "overlap.h"

#include <algorithm>

namespace {

bool holds_nothing(const node_hold& h) {
  return h.end <= h.start;
}

/// The holds on each node, by node number; counted first, so that each list is made once.
/// 32-bit indices: the lists are the sweep's largest memory, one entry per node of a file.
std::vector<std::vector<uint32_t>> holds_by_node(const std::vector<node_hold>& holds) {
  std::vector<size_t> counts;
  for (const node_hold& h : holds) {
    if (holds_nothing(h)) continue;
    for (uint32_t node : h.nodes) {
      if (node >= counts.size()) counts.resize(size_t{node} + 1);
      ++counts[node];
    }
  }
  std::vector<std::vector<uint32_t>> by_node(counts.size());
  for (size_t n = 0; n < counts.size(); ++n) by_node[n].reserve(counts[n]);
  for (size_t i = 0; i < holds.size(); ++i) {
    if (holds_nothing(holds[i])) continue;
    for (uint32_t node : holds[i].nodes) by_node[node].push_back(static_cast<uint32_t>(i));
  }
  return by_node;
}

/// Groups with the same members, whatever their node, gathered into one. The runs of one
/// node are apart, so a node adds at most one run with a given first member: looking among
/// the groups of that first member (as a rule one) finds the match without hashing.
struct group_merger {
  std::vector<overlap_group> groups;
  std::vector<std::vector<size_t>> by_first_member;  // group numbers, by first member
};

/// Adds a run of one node; members are ascending.
void add_group(group_merger& merger, const std::vector<size_t>& members, uint32_t node,
               const std::vector<node_hold>& holds) {
  std::vector<size_t>& same_first = merger.by_first_member[members.front()];
  for (size_t k : same_first) {
    if (merger.groups[k].members == members) {
      merger.groups[k].nodes.push_back(node);
      return;
    }
  }
  overlap_group g;
  g.start = holds[members.front()].start;
  g.end = holds[members.front()].end;
  for (size_t m : members) {
    g.start = std::min(g.start, holds[m].start);
    g.end = std::max(g.end, holds[m].end);
  }
  g.nodes.push_back(node);
  g.members = members;
  same_first.push_back(merger.groups.size());
  merger.groups.push_back(std::move(g));
}

/// The sweep of one node: its holds in start order, cut where a start reaches the latest end.
void sweep_node(std::vector<uint32_t>& on_node, uint32_t node, const std::vector<node_hold>& holds,
                group_merger& merger) {
  const auto in_start_order = [&](size_t a, size_t b) {
    return holds[a].start != holds[b].start ? holds[a].start < holds[b].start : a < b;
  };
  // Holds given in start order, as a queue is, need no sorting.
  if (!std::is_sorted(on_node.begin(), on_node.end(), in_start_order))
    std::sort(on_node.begin(), on_node.end(), in_start_order);
  std::vector<size_t> run;
  const auto close_run = [&] {
    if (run.size() < 2) return;
    if (!std::is_sorted(run.begin(), run.end())) std::sort(run.begin(), run.end());
    add_group(merger, run, node, holds);
  };
  int64_t latest_end = 0;
  for (size_t i : on_node) {
    if (!run.empty() && holds[i].start >= latest_end) {
      close_run();
      run.clear();
    }
    latest_end = run.empty() ? holds[i].end : std::max(latest_end, holds[i].end);
    run.push_back(i);
  }
  close_run();
}

}  // namespace

std::vector<overlap_group> find_overlaps(const std::vector<node_hold>& holds) {
  std::vector<std::vector<uint32_t>> by_node = holds_by_node(holds);
  group_merger merger;
  merger.by_first_member.resize(holds.size());
  for (size_t n = 0; n < by_node.size(); ++n)
    sweep_node(by_node[n], static_cast<uint32_t>(n), holds, merger);
  std::vector<overlap_group> groups = std::move(merger.groups);
  std::sort(groups.begin(), groups.end(), [](const overlap_group& a, const overlap_group& b) {
    return a.start != b.start ? a.start < b.start : a.members < b.members;
  });
  return groups;
}
