// The queue view of a drop folder: start order, overlaps by a sweep per node, shared exp_ids.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "overlap.h"
#include "site.h"
#include "verdict.h"
#include "warnings.h"

/// The nodes met in a folder, each numbered once: addresses that the pushes take for one host
/// (node_key) are one node.
struct node_table {
  std::unordered_map<std::string, uint32_t> numbers;  // by node_key
  std::vector<std::string> names;                     // by number: the spelling met first
  std::vector<std::vector<std::string>> also;         // by number: other spellings, a few at most
  std::vector<uint32_t> last;  // the numbers of the last file's nodes, in order
};

/// What the queue view keeps of one file. The record's nodes go into the folder's node
/// table: 10,000 full records would otherwise hold some 130 MB.
struct queued {
  checked file;  // its record without nodes
  int32_t node_count = 0;
  node_hold hold;                // empty for a refused file
  std::vector<remark> findings;  // taken while the record had its nodes
  std::string cancelled;         // cancelled and not removed: why, as the service says it
};

/// One entry of the folder as it was listed: a file that could not be read (its message)
/// or the index of its place in the queue.
struct listed_entry {
  std::string path;        // as shown
  std::string unreadable;  // empty when the file was read
  size_t queued_at = 0;
};

/// A folder's queue, decided before anything is written.
struct queue_summary {
  int error = 0;                      // the folder could not be listed
  std::vector<listed_entry> entries;  // in listing order
  std::vector<queued> queue;          // in start order
  node_table table;
  std::vector<overlap_group> overlaps;                // members index the queue
  std::map<int32_t, std::vector<size_t>> shared_ids;  // exp_ids two deploying files share
};

/// Reads and checks every description the service would take from the folder.
queue_summary summarize_queue(const std::string& folder, const site& where, time_t now);

/// When the service starts the file: "due now" or its local start time, after "settling, "
/// while it settles.
std::string queue_start(const checked& c);

/// Checks every description the service would take from the folder and writes the queue to
/// out (after a blank line when printed says output came before), "no experiment waiting" when
/// none is, and the findings to err, what could not be checked once per run (said); gives the
/// exit status.
check_status view_queue(const std::string& folder, const site& where, time_t now, FILE* out,
                        FILE* err, bool& printed, said_once& said);
