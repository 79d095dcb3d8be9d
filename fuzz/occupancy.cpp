// Fuzz target: the occupancy decision against a pairwise oracle. Files in decision order are
// refused when they meet a run or a file accepted before them, of another exp_id, on a node;
// the side named is the first met (runs, then files in decision order), with the nodes it
// holds.
#include "deploy/occupancy.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "require.h"

namespace {

// A hold from 4 bytes: a start, a length that may be 0, an exp_id out of 4 and up to 8 nodes
// out of 8, so that holds meet often.
occupancy hold_of(const uint8_t* at) {
  occupancy o;
  o.start = at[0] % 64;
  o.end = o.start + at[1] % 24;
  o.exp_id = at[2] % 4;
  for (uint32_t n = 0; n < 8; ++n) {
    if (at[3] & (1u << n)) o.nodes.push_back(n);
  }
  return o;
}

bool meet(const occupancy& a, const occupancy& b) {
  return a.start < a.end && b.start < b.end && a.start < b.end && b.start < a.end &&
         a.exp_id != b.exp_id;
}

bool shares(const occupancy& a, const occupancy& b, uint32_t node) {
  return std::count(a.nodes.begin(), a.nodes.end(), node) &&
         std::count(b.nodes.begin(), b.nodes.end(), node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte: how many of the holds are runs.
  const size_t run_count = data[0] % 4;
  std::vector<occupancy> runs;
  std::vector<waiting_occupant> files;
  for (size_t at = 1; at + 5 <= size && runs.size() + files.size() < 48; at += 5) {
    if (runs.size() < run_count) {
      runs.push_back(hold_of(data + at));
      continue;
    }
    waiting_occupant w;
    w.hold = hold_of(data + at);
    w.accepted_before = data[at + 4] & 0x80;
    w.first_sight = data[at + 4] & 0x07;
    w.name =
        std::string(1, static_cast<char>('a' + files.size() % 26)) + std::to_string(files.size());
    files.push_back(std::move(w));
  }
  const std::vector<occupancy_verdict> got = decide_occupancy(runs, files);
  require(got.size() == files.size(), "one verdict per file");

  std::vector<size_t> order(files.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const waiting_occupant& x = files[a];
    const waiting_occupant& y = files[b];
    if (x.accepted_before != y.accepted_before) return x.accepted_before;
    if (x.first_sight != y.first_sight) return x.first_sight < y.first_sight;
    if (x.hold.start != y.hold.start) return x.hold.start < y.hold.start;
    return x.name < y.name;
  });
  std::vector<size_t> accepted;  // in decision order
  for (size_t i : order) {
    const occupancy& o = files[i].hold;
    const occupancy_verdict& v = got[i];
    // The first side met, of all runs, then of the files accepted so far.
    const occupancy* first = nullptr;
    bool first_is_run = false;
    size_t first_index = 0;
    for (size_t r = 0; r < runs.size() && !first; ++r) {
      for (uint32_t n : o.nodes) {
        if (meet(o, runs[r]) && shares(o, runs[r], n)) {
          first = &runs[r], first_is_run = true, first_index = r;
          break;
        }
      }
    }
    for (size_t k = 0; k < accepted.size() && !first; ++k) {
      const occupancy& a = files[accepted[k]].hold;
      for (uint32_t n : o.nodes) {
        if (meet(o, a) && shares(o, a, n)) {
          first = &a, first_index = accepted[k];
          break;
        }
      }
    }
    require(v.refused == (first != nullptr), "refused exactly when it meets one come before");
    if (!first) {
      accepted.push_back(i);
      continue;
    }
    require(v.by_run == first_is_run && v.by == first_index, "the first side met is named");
    std::vector<uint32_t> held;
    for (uint32_t n : o.nodes) {
      if (shares(o, *first, n)) held.push_back(n);
    }
    require(v.held == held, "the nodes named are those the side holds");
  }
  return 0;
}
