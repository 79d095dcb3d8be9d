// Reading the runs' files for the view: it reads only, never locks and never writes, so that
// any user may run it while the service records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runs/record.h"

/// What a run folder's name says: YYYYMMDDTHHMMSSZ-exp_N, then -K for the K-th of one second.
struct run_name_parts {
  int64_t stamp = 0;  // YYYYMMDDHHMMSS as one number, which orders as the time does
  int64_t exp_id = 0;
  int64_t sequence = 1;
};

/// The parts of a run folder's name, or nothing for any other name.
std::optional<run_name_parts> parse_run_name(std::string_view name);

/// True when run a began after run b (names as parse_run_name() reads them).
bool run_newer(const run_name_parts& a, const run_name_parts& b);

/// A run's files as read.
struct run_files {
  std::string name;  // the folder's, below runs/
  kv_fields record;
  // The keeper's end file, read while the record says the playbook may still run: the
  // playbook may have ended while no service was there to record it.
  std::optional<kv_fields> end;
};

/// An entry of runs/ that is not shown, and why.
struct run_skipped {
  std::string name;
  std::string reason;
};

/// What the view found below the state folder's runs/.
struct run_listing {
  std::string folder;           // the runs folder, as the messages name it
  int error = 0;                // the runs folder could not be listed (a missing one holds no runs)
  std::vector<run_files> runs;  // newest first
  std::vector<run_skipped> skipped;
};

/// Every run below state_dir's runs/, newest first; a folder without its record yet (being
/// made) is left out, a damaged record or a foreign entry is skipped with its reason.
run_listing read_runs(const std::string& state_dir);

/// The run that which names: a decimal exp_id for its latest run, else a folder's name.
/// runs holds it, or nothing when there is none (skipped says why when it was damaged).
run_listing read_run(const std::string& state_dir, std::string_view which);

/// True when which reads as an exp_id: an optional '-' and decimal digits in the 32-bit range.
bool names_exp_id(std::string_view which);
