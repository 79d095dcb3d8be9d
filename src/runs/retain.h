// How long runs are kept: ended runs go after the site's days, and beyond the site's number
// the oldest ended go first; a run not yet ended always stays.
#pragma once

#include <cstdint>

#include "runs/record.h"
#include "runs/state.h"
#include "site.h"

/// True for a state after which a run's record never changes again.
bool run_ended(run_state state);

/// True when the record's state is an ended one; a state this version does not know is not.
bool record_ended(const kv_fields& record);

/// Removes from the state folder's runs/ the ended runs older than where.runs_kept_days at
/// now (seconds), counted from their end, then the oldest ended until where.runs_kept are
/// left. A run whose lock is held or whose state is not an ended one stays; nothing is
/// followed through a link. Gives the number of runs removed.
int prune_runs(const state_folder& st, const site& where, int64_t now);
