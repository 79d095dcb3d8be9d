// Overlapping holds on nodes: a sweep over each node's windows, groups merged across nodes.
#include "overlap.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace {

/// The holds on each node, by node number; the numbers follow first appearance.
struct node_table {
  std::vector<std::string_view> names;
  std::vector<std::vector<size_t>> holds;
};

node_table holds_by_node(const std::vector<node_hold>& holds) {
  node_table table;
  std::unordered_map<std::string_view, size_t> number;
  for (size_t i = 0; i < holds.size(); ++i) {
    if (holds[i].end <= holds[i].start) continue;
    for (std::string_view node : holds[i].nodes) {
      const auto [at, added] = number.try_emplace(node, table.names.size());
      if (added) {
        table.names.push_back(node);
        table.holds.emplace_back();
      }
      table.holds[at->second].push_back(i);
    }
  }
  return table;
}

struct members_hash {
  size_t operator()(const std::vector<size_t>& members) const {
    size_t h = members.size();
    for (size_t m : members) h = h * 1000003 ^ m;
    return h;
  }
};

/// Groups with the same members, whatever their node, gathered into one.
struct group_merger {
  std::vector<overlap_group> groups;
  std::unordered_map<std::vector<size_t>, size_t, members_hash> by_members;
};

void add_group(group_merger& merger, std::vector<size_t> members, std::string_view node,
               const std::vector<node_hold>& holds) {
  std::sort(members.begin(), members.end());
  const auto found = merger.by_members.find(members);
  if (found != merger.by_members.end()) {
    merger.groups[found->second].nodes.push_back(node);
    return;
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
  merger.by_members.emplace(std::move(members), merger.groups.size());
  merger.groups.push_back(std::move(g));
}

/// The sweep of one node: its holds in start order, cut where a start reaches the latest end.
void sweep_node(std::vector<size_t>& on_node, std::string_view node,
                const std::vector<node_hold>& holds, group_merger& merger) {
  std::sort(on_node.begin(), on_node.end(), [&](size_t a, size_t b) {
    return holds[a].start != holds[b].start ? holds[a].start < holds[b].start : a < b;
  });
  std::vector<size_t> run;
  int64_t latest_end = 0;
  for (size_t i : on_node) {
    if (!run.empty() && holds[i].start >= latest_end) {
      if (run.size() > 1) add_group(merger, std::move(run), node, holds);
      run.clear();
    }
    latest_end = run.empty() ? holds[i].end : std::max(latest_end, holds[i].end);
    run.push_back(i);
  }
  if (run.size() > 1) add_group(merger, std::move(run), node, holds);
}

}  // namespace

std::vector<overlap_group> find_overlaps(const std::vector<node_hold>& holds) {
  node_table table = holds_by_node(holds);
  group_merger merger;
  for (size_t n = 0; n < table.names.size(); ++n)
    sweep_node(table.holds[n], table.names[n], holds, merger);
  std::vector<overlap_group> groups = std::move(merger.groups);
  std::sort(groups.begin(), groups.end(), [](const overlap_group& a, const overlap_group& b) {
    return a.start != b.start ? a.start < b.start : a.members < b.members;
  });
  return groups;
}
