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

/// Adds a run of one node; members are ascending. Gives the group's number.
size_t add_group(group_merger& merger, const std::vector<size_t>& members, uint32_t node,
                 const std::vector<node_hold>& holds) {
  std::vector<size_t>& same_first = merger.by_first_member[members.front()];
  for (size_t k : same_first) {
    if (merger.groups[k].members == members) {
      merger.groups[k].nodes.push_back(node);
      return k;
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
  return merger.groups.size() - 1;
}

/// The sweep of one node: its holds in start order, cut where a start reaches the latest end.
/// Gives the groups its runs went to, in the order of the runs.
std::vector<size_t> sweep_node(const std::vector<uint32_t>& listed, uint32_t node,
                               const std::vector<node_hold>& holds, group_merger& merger) {
  const auto in_start_order = [&](size_t a, size_t b) {
    return holds[a].start != holds[b].start ? holds[a].start < holds[b].start : a < b;
  };
  // Holds given in start order, as a queue is, need no sorting.
  std::vector<uint32_t> sorted;
  const bool in_order = std::is_sorted(listed.begin(), listed.end(), in_start_order);
  if (!in_order) {
    sorted = listed;
    std::sort(sorted.begin(), sorted.end(), in_start_order);
  }
  const std::vector<uint32_t>& on_node = in_order ? listed : sorted;
  std::vector<size_t> run;
  std::vector<size_t> went_to;
  const auto close_run = [&] {
    if (run.size() < 2) return;
    if (!std::is_sorted(run.begin(), run.end())) std::sort(run.begin(), run.end());
    went_to.push_back(add_group(merger, run, node, holds));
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
  return went_to;
}

}  // namespace

std::vector<overlap_group> find_overlaps(const std::vector<node_hold>& holds) {
  const std::vector<std::vector<uint32_t>> by_node = holds_by_node(holds);
  group_merger merger;
  merger.by_first_member.resize(holds.size());
  // The files of a queue tend to name the same nodes: a node held by the same holds as the one
  // before it has the same runs, so it joins that node's groups without a sweep of its own.
  std::vector<size_t> last_groups;
  for (size_t n = 0; n < by_node.size(); ++n) {
    const auto node = static_cast<uint32_t>(n);
    if (n > 0 && by_node[n] == by_node[n - 1]) {
      for (size_t k : last_groups) merger.groups[k].nodes.push_back(node);
      continue;
    }
    last_groups = sweep_node(by_node[n], node, holds, merger);
  }
  std::vector<overlap_group> groups = std::move(merger.groups);
  std::sort(groups.begin(), groups.end(), [](const overlap_group& a, const overlap_group& b) {
    return a.start != b.start ? a.start < b.start : a.members < b.members;
  });
  return groups;
}
