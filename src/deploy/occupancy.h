// Which experiment may have its nodes: first come, first served, over the waiting files and
// the runs' holds, decided the same way by the service and by zul-check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "exp/record.h"
#include "runs/record.h"

/// A hold on nodes: [start, end) in seconds, on node numbers ascending and each once. A
/// window with end <= start holds nothing.
struct occupancy {
  int64_t start = 0;
  int64_t end = 0;
  std::vector<uint32_t> nodes;
  int32_t exp_id = 0;  // holds of one exp_id are never tested against each other
};

/// A waiting file as the decision orders it: those accepted by the last decision first, then
/// by first sight, start and name.
struct waiting_occupant {
  occupancy hold;
  bool accepted_before = false;
  int64_t first_sight = 0;  // nanoseconds
  std::string name;
};

/// What became of one waiting file.
struct occupancy_verdict {
  bool refused = false;
  bool by_run = false;         // the side that holds its nodes is a run (else a waiting file)
  size_t by = 0;               // that side: an index into the runs or into the files
  std::vector<uint32_t> held;  // the file's nodes that side holds, ascending
};

/// The window a waiting file holds its nodes in: from its start (from now when due) to the
/// end of its duration (none when 0 or less) and the guard.
occupancy file_occupancy(const exp_record& record, time_t start, bool due, time_t now, int guard);

/// Decides every file, in order, against the runs and the files accepted before it: one that
/// meets any of them on a node is refused, naming the first it meets (a run before any file,
/// files in decision order). Gives one verdict per file, in the files' order. Costs about
/// O(N log N) for N node holds in all.
std::vector<occupancy_verdict> decide_occupancy(const std::vector<occupancy>& runs,
                                                const std::vector<waiting_occupant>& files);

/// The refusal as it is reported: "refused: 12 of its nodes (10.0.0.7, ...) are held by exp 42
/// (toflash/a.exp) from 14:00 to 15:32 (guard included); nothing runs, and the file stays
/// until it or the other changes". held names the nodes as written; other is "toflash/a.exp"
/// or "run NAME". Times are local, with the date when not the day of now.
std::string refusal_text(const std::vector<std::string>& held, int32_t other_exp_id,
                         const std::string& other, int64_t from, int64_t to, time_t now);

/// A run's hold as its record gives it.
struct run_holding {
  int64_t start = 0;  // its start message
  int64_t end = 0;    // INT64_MAX while it may still run
  int64_t until = 0;  // its nominal end and the guard: what a refusal names
  int32_t exp_id = 0;
  std::string name;                // its folder below runs/
  std::vector<std::string> nodes;  // those it pushed to, as written
};

/// The run's hold from its record (guard the site's NODE_GUARD): from its start message until
/// its free time (its end in a record written before free was), a lost one's until its
/// nominal end and the guard; none when it holds nothing.
std::optional<run_holding> run_holding_of(const kv_fields& record, int guard);

/// What is said once when a refused file is free again.
inline constexpr const char* NO_LONGER_IN_CONFLICT = "no longer in conflict";
