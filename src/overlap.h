// Overlapping holds on nodes: a sweep over each node's windows, groups merged across nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/// One experiment's hold on its nodes: the window [start, end) and the numbers of the
/// nodes, each once. A window with end <= start holds nothing.
struct node_hold {
  int64_t start = 0;
  int64_t end = 0;
  std::vector<uint32_t> nodes;
};

/// Experiments whose windows run into each other on every one of the nodes: on each node
/// they form a maximal run, in start order, in which each window starts before the latest
/// end so far.
struct overlap_group {
  std::vector<size_t> members;  // indices into the holds, ascending
  std::vector<uint32_t> nodes;  // ascending
  int64_t start = 0;            // the earliest start of the members
  int64_t end = 0;              // the latest end of the members
};

/// The groups of two or more holds, each set of members once, ordered by start, then
/// members. Costs O(H log H) for H node holds in all, and gives O(H) members and nodes.
std::vector<overlap_group> find_overlaps(const std::vector<node_hold>& holds);
