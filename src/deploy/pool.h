// One pool of pushes for every experiment due at once: each launches as its own pushes end.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "deploy/execute.h"
#include "deploy/plan.h"
#include "exp/record.h"
#include "site.h"

/// One experiment of a pool: its plan and record (the caller's, kept through the pool), and
/// its deployment as begin_experiment left it; the pool adds the pushes' reports and time.
struct pool_entry {
  const deployment_plan* plan = nullptr;
  const exp_record* record = nullptr;
  deployment d;
  bool pushes = true;      // false: a launch tried again, without its pushes
  bool cancelled = false;  // set while the pool runs: no push of it starts, it is not launched
};

/// Cancel requests heard while the pushes run: heard() is called when fd is readable, and
/// may set entries' cancelled.
struct pool_watch {
  int fd = -1;
  std::function<void()> heard;
};

/// Runs the pushes of every entry whose d.result is outcome::pushed in one batch, entry
/// after entry and each in table order, at most where.push_parallel at a time in all, pushes
/// to one node of an experiment in turn. As soon as all pushes of an entry have ended, and
/// no stop came before that, launch(index) is called (entries without pushes first, before
/// any push starts): its launch follows at once while the other pushes run on. The entry
/// whose pushes end last is launched after the batch, with the stops given back. An entry
/// whose pushes had not all ended when a stop came is made outcome::stopped and not launched.
/// An entry cancelled meanwhile starts no more pushes, lets its running ones end (or reach
/// their deadline) and becomes outcome::cancelled instead of being launched.
/// Gives the stop signal that came, or 0.
int run_pool(std::vector<pool_entry>& entries, const site& where,
             const std::function<void(size_t)>& launch, const pool_watch* watch = nullptr);
