// Carries a deployment's plan out: build, pushes side by side, inventory, background launch.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include "deploy/plan.h"
#include "exp/record.h"
#include "report.h"
#include "site.h"

enum class outcome {
  waiting,   // not due: nothing done
  launched,  // the playbook was started: the file is done
  refused,   // nothing ran, or what ran must be retried: the file stays
  stopped,   // a stop signal came during the pushes: the file stays, the service ends
};

/// A report on what happened, with its weight for the journal.
struct event {
  priority level;
  std::string text;
};

struct deployment {
  outcome result = outcome::waiting;
  std::vector<event> events;  // how the pushes and the launch went
  int stop_signal = 0;        // with outcome::stopped
  int failed_pushes = 0;      // for the launch line; kept by whoever tries the launch again
  int inventory_error = 0;    // the inventory could not be written: not launched
  int remove_error = 0;       // the file could not be removed before the launch
  pid_t launched = -1;        // the playbook's process, with outcome::launched
};

/// The description file that a launch removes just before its spawn, name below dir_fd; with
/// dir_fd -1 nothing is removed.
struct launched_file {
  int dir_fd = -1;
  std::string name;
};

/// The steps of a launch, in their order.
enum class launch_step { inventory, removal, spawn, spawned };

/// A test's hook, called at each step of a launch when set; the service never sets it.
inline void (*launch_step_hook)(launch_step) = nullptr;

/// The part of a deployment that runs once (plan_runs): start message (by check_date, whose
/// due branch the plan already took), build, pushes. Gives outcome::refused when the launch
/// is to follow (launch_experiment), outcome::stopped when a stop signal came.
deployment push_experiment(const deployment_plan& plan, const exp_record& record,
                           const site& where);

/// The part that may be tried again, with stop signals held throughout: writes the inventory,
/// removes the file, spawns the playbook; a stop that came meanwhile acts right after the
/// spawn, before the launch line is added to d.events. Sets d.result to outcome::launched, or
/// d.inventory_error (nothing removed, nothing spawned).
void launch_experiment(const deployment_plan& plan, const exp_record& record, const site& where,
                       const launched_file& file, deployment& d);

/// Both parts, removing no file.
deployment carry_out(const deployment_plan& plan, const exp_record& record, const site& where);

/// The deployment of one planned record: carries the plan out when it runs; else nothing is
/// done (outcome::waiting when not due). The plan's own reports are the caller's to print.
deployment process_exp(const deployment_plan& plan, const exp_record& record, const site& where);

/// "cannot write the inventory <path>: <reason>; ..." for a launch tried again in pause
/// seconds, without the pushes.
std::string inventory_retry_text(const std::string& path, int err, int pause);
