// The queue view of a drop folder: start order, overlaps by a sweep per node, shared exp_ids.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "deploy/occupancy.h"
#include "overlap.h"
#include "runs/read.h"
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

/// What first come, first served is decided from beside the files: when the service first
/// read each version of its drop folder, and the runs' holds.
struct occupancy_sources {
  std::map<std::string, int64_t> first_seen;  // ns, by "DEV INO SIZE MTIME_NS"
  std::vector<run_holding> runs;
};

/// Adds the state folder's first sights when folder is the service's drop folder (none for
/// another folder); what cannot be read adds none.
void read_first_sights(const std::string& folder, const site& where, occupancy_sources& out);

/// The holds of the runs in the listing.
std::vector<run_holding> run_holds(const run_listing& listing, const site& where);

/// The first come, first served verdict of each file, as the service decides it at now: the
/// refusal's text for each (empty when it may have its nodes). A file of nodes (numbers of
/// table, ascending, each once) refused already holds nothing; first sight is the service's
/// where sources give it, else the file's change time.
std::vector<std::string> decide_files(const std::vector<const checked*>& files,
                                      const std::vector<std::vector<uint32_t>>& nodes,
                                      node_table& table, const occupancy_sources& sources,
                                      const site& where, time_t now);

/// The file's nodes as numbers of table, ascending and each once.
std::vector<uint32_t> numbered_nodes(const exp_record& record, node_table& table);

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
