// The sweep for overlapping holds against the plain answer of comparing every pair.
#include "overlap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// Windows are half-open, so [14, 20) and [20, 30) do not meet. The first two tests are needed for
// windows without length: [29, 29) inside [20, 30) would pass the last two alone.
bool meet(const node_hold& a, const node_hold& b) {
  return a.start < a.end && b.start < b.end && a.start < b.end && b.start < a.end;
}

bool holds_node(const node_hold& h, uint32_t node) {
  return std::find(h.nodes.begin(), h.nodes.end(), node) != h.nodes.end();
}

// Each step points i at its grandparent, which shortens the path for later calls. It ends because
// pairwise links only roots, so no cycle forms.
size_t root_of(std::vector<size_t>& parent, size_t i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

/// Per node, the connected parts of the "windows meet" relation over every pair; parts with
/// the same members merged across nodes, in the order the sweep promises.
std::vector<overlap_group> pairwise(const std::vector<node_hold>& holds) {
  std::vector<uint32_t> nodes;
  for (const node_hold& h : holds) {
    if (h.end <= h.start) continue;
    for (uint32_t n : h.nodes) {
      if (std::find(nodes.begin(), nodes.end(), n) == nodes.end()) nodes.push_back(n);
    }
  }
  std::sort(nodes.begin(), nodes.end());
  std::map<std::vector<size_t>, overlap_group> merged;
  for (uint32_t node : nodes) {
    std::vector<size_t> parent(holds.size());
    std::iota(parent.begin(), parent.end(), 0);
    for (size_t i = 0; i < holds.size(); ++i) {
      for (size_t j = i + 1; j < holds.size(); ++j) {
        if (holds_node(holds[i], node) && holds_node(holds[j], node) && meet(holds[i], holds[j]))
          parent[root_of(parent, i)] = root_of(parent, j);
      }
    }
    std::map<size_t, std::vector<size_t>> parts;
    // Indexes go in ascending, so the same set of holds gives the same key in merged whatever node
    // it was found on.
    for (size_t i = 0; i < holds.size(); ++i) parts[root_of(parent, i)].push_back(i);
    for (const auto& [root, members] : parts) {
      // A hold that is not on this node, or meets nothing there, stays its own root and is dropped
      // here.
      if (members.size() < 2) continue;
      overlap_group& g = merged[members];
      // The window depends on the members only, so the first node sets it and later nodes just add
      // their number, in ascending order.
      if (g.members.empty()) {
        g.members = members;
        g.start = holds[members[0]].start;
        g.end = holds[members[0]].end;
        for (size_t m : members) {
          g.start = std::min(g.start, holds[m].start);
          g.end = std::max(g.end, holds[m].end);
        }
      }
      g.nodes.push_back(node);
    }
  }
  std::vector<overlap_group> out;
  out.reserve(merged.size());
  for (auto& [members, g] : merged) out.push_back(g);
  // Groups with equal starts keep the map's order, which is lexicographic by member indexes.
  std::stable_sort(out.begin(), out.end(), [](const overlap_group& a, const overlap_group& b) {
    return a.start < b.start;
  });
  return out;
}

std::string described(const std::vector<overlap_group>& groups) {
  std::string out;
  for (const overlap_group& g : groups) {
    for (size_t m : g.members) out += std::to_string(m) + " ";
    out += "on";
    for (uint32_t n : g.nodes) out += " " + std::to_string(n);
    out += " [" + std::to_string(g.start) + ", " + std::to_string(g.end) + ")\n";
  }
  return out;
}

TEST(Overlaps, SweepGivesThePairwiseGroupsOnRandomQueues) {
  // Sparse numbers, as a folder's table gives them when some nodes hold nothing.
  const uint32_t numbers[] = {0, 2, 5, 7};
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(12);
  for (int round = 0; round < 3000; ++round) {
    std::vector<node_hold> holds(std::uniform_int_distribution<size_t>(0, 9)(random));
    for (node_hold& h : holds) {
      h.start = std::uniform_int_distribution<int64_t>(0, 24)(random);
      // Now and then a window of no length or a negative one, which holds nothing.
      h.end = h.start + std::uniform_int_distribution<int64_t>(-2, 8)(random);
      for (uint32_t n : numbers) {
        if (random() % 2) h.nodes.push_back(n);
      }
      // The order of a hold's nodes must not change the groups.
      std::shuffle(h.nodes.begin(), h.nodes.end(), random);
    }
    const std::string want = described(pairwise(holds));
    ASSERT_EQ(described(find_overlaps(holds)), want) << "round " << round;
  }
}

TEST(Overlaps, AChainIsOneGroupAndTouchingWindowsAreApart) {
  // Holds 0 and 2 do not meet, since 10 < 14, but hold 1 joins them. Hold 3 starts just where hold
  // 2 ends, and hold 4 has no length, so neither is in a group.
  const std::vector<node_hold> holds = {
      {0, 10, {3}}, {5, 15, {3}}, {14, 20, {3}}, {20, 30, {3}}, {29, 29, {3}},
  };
  EXPECT_EQ(described(find_overlaps(holds)), "0 1 2 on 3 [0, 20)\n");
}

}  // namespace
