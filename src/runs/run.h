// One deployment attempt as it is recorded: its folder below runs/, its record, written at
// each change of its state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fd.h"
#include "runs/record.h"
#include "runs/state.h"
#include "site.h"

/// A run the service records; name stays empty when its folder could not be made.
struct kept_run {
  std::string name;  // below runs/
  kv_fields record;
};

/// Makes the run's folder, named by the UTC time at and exp_id, writes the description's
/// content (0600) and the record in the state; r.record holds the fields already known.
/// A failure is reported once through the state folder, and the run is not recorded.
void begin_run(state_folder& st, const site& where, kept_run& r, int64_t at, int32_t exp_id,
               std::string_view description, run_state state);

/// Sets the state and writes the record whole; nothing when the run is not recorded.
void save_run(state_folder& st, const site& where, kept_run& r, run_state state);

/// The record after a playbook's spawn: launched, with the keeper that runs it (keeper_pid,
/// keeper_start, boot_id), or launch failed when there is none (keeper <= 0); then saved.
void record_launch(state_folder& st, const site& where, kept_run& r, pid_t keeper);

/// A run's folder and its lock file, flocked: handed to the playbook's keeper, whose life the
/// lock then tells.
struct run_hold {
  unique_fd dir;
  unique_fd lock;
};

/// Opens the run's folder and takes its lock; both invalid when it cannot.
run_hold hold_run(const state_folder& st, const kept_run& r);

/// The run's folder, or invalid.
unique_fd open_run(const state_folder& st, const std::string& name);

/// "YYYYMMDDTHHMMSSZ-exp_N" for the time at and the experiment.
std::string run_folder_name(int64_t at, int32_t exp_id);

/// The record's fields of an end: exit_status or signal of the wait status.
void set_status(kv_fields& f, int status);

/// The wait status a keeper's end file gives (its signal, else its exit_status); none without.
std::optional<int> end_status(const kv_fields& end);

/// A playbook's end as its keeper gives it, through its channel or its end file.
struct playbook_end {
  std::optional<int> status;  // its wait status, when known
  std::string ended;          // when it ended, as records write times
  std::string duration_s;     // its main process's running time, as duration_text() writes it
  bool at_limit = false;      // its keeper ended it at its time limit
};

/// The record's fields of a playbook's end: ended, its status when known, duration_s.
void set_playbook_end(kv_fields& f, const playbook_end& e);

/// Seconds with three decimals, as the records write durations.
std::string duration_text(int64_t ms);
