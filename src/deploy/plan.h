// The deployment's plan: what one experiment's deployment does, decided without side effects.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "deploy/facts.h"
#include "deploy/schedule.h"
#include "exp/record.h"
#include "site.h"

/// What the plan says, once, of a due file whose date gives no day, as it deploys.
inline constexpr const char* NO_READABLE_DATE = "no readable date: due at once, it deploys now";

/// One of the plan's sentences, with a short stable code (zul-check's JSON names it) and the
/// line of the description it concerns, from 1, or 0 for none.
struct plan_report {
  std::string code;
  std::string text;
  int32_t line = 0;
  bool warning = false;  // the file deploys as it stands, only otherwise than it may mean
  bool operator==(const plan_report&) const = default;
};

struct deployment_plan {
  time_t now = 0;  // the time it was decided for
  bool due = false;
  due_key key;  // what the due test looked at: the poller keeps it for a waiting file
  /// Problems of the file's content (refusals, nodes left out, capacity cuts), due or not.
  std::vector<plan_report> content_reports;
  bool refused = false;  // the content refuses the experiment: nothing runs
  /// Problems of the host that stop the experiment while they last (checked when it matters).
  std::vector<plan_report> host_reports;
  bool blocked = false;  // a host fact stops it now
  /// Facts the finder could not check, as "could not check ..." texts; never a refusal.
  std::vector<std::string> unchecked;

  // What runs, when due and neither refused nor blocked.
  bool build = false;
  std::vector<int> pushes;                // indices into record.nodes, in table order
  int left_out = 0;                       // nodes left out by validation
  std::vector<std::string> left_out_why;  // of each, "ADDRESS<TAB>REASON", in table order
  int32_t seconds = 0;                    // the duration handed to the playbook
  std::string inventory_path;
  std::string inventory;
};

/// True when the plan deploys now.
inline bool plan_runs(const deployment_plan& plan) {
  return plan.due && !plan.refused && !plan.blocked;
}

/// "exp_<id>": the experiment's group in the inventory and its folder on the nodes.
std::string group_name(int32_t exp_id);

/// "<inventory_dir>exp_<id>.hosts".
std::string inventory_path(int32_t exp_id, const site& where);

/// Decides the deployment of the record at now from the facts gathered for it; due is the
/// due test's answer at now.
deployment_plan plan_deployment(const exp_record& record, const host_facts& facts,
                                const site& where, time_t now, bool due);

/// The one planning entry: tests whether the record is due at now (silently), gathers the
/// facts that state needs as finder sees them, and plans. A waiting experiment's plan looks
/// at no more of the host than its binary, or with fact_scope::reported at no more than it
/// reports on. Prints nothing.
deployment_plan plan_for(const exp_record& record, const site& where, time_t now,
                         fact_finder finder, fact_scope waiting = fact_scope::waiting);

/// True when a file whose plan gave key falls due at now: the poller asks this of a planned
/// version instead of reading and planning it again.
bool falls_due(const due_key& key, time_t now);
