// zul-check --runs and --run: what ran and how it ended, from the service's records.
#pragma once

#include <cstdio>
#include <string>

#include "runs/read.h"
#include "site.h"

/// The runs below where.state_dir, newest first, one line each on out (or one JSON document
/// when json); a skipped entry is one line on err. Gives 0, 1 when an entry was skipped, 2
/// when the runs folder cannot be read.
int view_runs(const site& where, bool json, FILE* out, FILE* err);

/// One run whole: which is a decimal exp_id (its latest run) or a run folder's name. Gives
/// 0, or 2 when there is no such run or it cannot be read.
int view_run(const site& where, const std::string& which, bool json, FILE* out, FILE* err);

/// The output tails kept in the run's folder, each after a "--- NAME" line in the steps'
/// order, or only step's ("playbook", "push-007", ...) as it stands. Gives 0, 1 when it kept
/// none (or none of step), or 2 when there is no such run or it cannot be read.
int view_run_output(const site& where, const std::string& which, const std::string& step, FILE* out,
                    FILE* err);

/// Why the listing holds no run that which names (the runs folder unreadable, the run's record
/// damaged or none there), or empty when it holds it.
std::string run_lookup_error(const run_listing& l, const std::string& which);
