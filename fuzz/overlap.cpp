// Fuzz target: the overlap sweep against the pairwise answer. On each node the groups are the
// connected sets (two or more) of holds whose windows meet there; a group on several nodes is
// one, with all of them.
#include "overlap.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <set>
#include <vector>

#include "require.h"

namespace {

// Each hold from 4 bytes and a node set: a start, a length that may be 0 (holds nothing), and
// up to 8 nodes out of 8, so that holds meet often. When the first byte is odd, nodes come in
// neighbouring pairs that the same holds hold, as the nodes of a queue's files tend to.
std::vector<node_hold> holds_of(const uint8_t* data, size_t size) {
  std::vector<node_hold> holds;
  const bool paired = size > 0 && (data[0] & 1) != 0;
  for (size_t at = 0; at + 3 <= size && holds.size() < 64; at += 3) {
    node_hold h;
    h.start = data[at] % 64;
    h.end = h.start + data[at + 1] % 16;
    for (uint32_t n = 0; n < 8; ++n) {
      const uint32_t bit = paired ? n / 2 : n;
      if (data[at + 2] & (1u << bit)) h.nodes.push_back(n);
    }
    holds.push_back(h);
  }
  return holds;
}

bool meet(const node_hold& a, const node_hold& b) {
  return a.start < a.end && b.start < b.end && a.start < b.end && b.start < a.end;
}

size_t root(std::vector<size_t>& parent, size_t i) {
  while (parent[i] != i) i = parent[i] = parent[parent[i]];
  return i;
}

// member set -> nodes, from every pair on every node.
std::map<std::vector<size_t>, std::set<uint32_t>> pairwise(const std::vector<node_hold>& holds) {
  std::map<std::vector<size_t>, std::set<uint32_t>> groups;
  for (uint32_t node = 0; node < 8; ++node) {
    std::vector<size_t> on;
    for (size_t i = 0; i < holds.size(); ++i) {
      const auto& ns = holds[i].nodes;
      if (std::find(ns.begin(), ns.end(), node) != ns.end()) on.push_back(i);
    }
    std::vector<size_t> parent(holds.size());
    std::iota(parent.begin(), parent.end(), 0);
    for (size_t a : on) {
      for (size_t b : on) {
        if (a < b && meet(holds[a], holds[b])) parent[root(parent, a)] = root(parent, b);
      }
    }
    std::map<size_t, std::vector<size_t>> sets;
    for (size_t i : on) {
      if (holds[i].start < holds[i].end) sets[root(parent, i)].push_back(i);
    }
    for (auto& [r, members] : sets) {
      if (members.size() >= 2) groups[members].insert(node);
    }
  }
  return groups;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<node_hold> holds = holds_of(data, size);
  const std::vector<overlap_group> found = find_overlaps(holds);
  const auto expected = pairwise(holds);
  require(found.size() == expected.size(), "the sweep finds another number of groups");
  std::set<std::vector<size_t>> seen;
  for (size_t k = 0; k < found.size(); ++k) {
    const overlap_group& g = found[k];
    require(seen.insert(g.members).second, "a set of members twice");
    const auto it = expected.find(g.members);
    require(it != expected.end(), "a group the pairs do not make");
    require(std::vector<uint32_t>(it->second.begin(), it->second.end()) == g.nodes,
            "a group on other nodes than the pairs say");
    int64_t start = INT64_MAX, end = INT64_MIN;
    for (size_t m : g.members) {
      start = std::min(start, holds[m].start);
      end = std::max(end, holds[m].end);
    }
    require(g.start == start && g.end == end, "a group's window is not its members'");
    if (k > 0) {
      const overlap_group& p = found[k - 1];
      require(p.start < g.start || (p.start == g.start && p.members < g.members),
              "groups out of order");
    }
  }
  return 0;
}
