// How long runs are kept: ended runs go after the site's days, and beyond the site's number
// the oldest ended go first; a run not yet ended always stays.
#pragma once

#include <cstdint>
#include <string_view>

#include "runs/state.h"
#include "site.h"

/// True for a state after which a run's record never changes again.
bool run_ended(std::string_view state);

/// Removes from the state folder's runs/ the ended runs older than where.runs_kept_days at
/// now (seconds), counted from their end, then the oldest ended until where.runs_kept are
/// left. A run whose lock is held or whose state is not an ended one stays; nothing is
/// followed through a link. Gives the number of runs removed.
int prune_runs(const state_folder& st, const site& where, int64_t now);
