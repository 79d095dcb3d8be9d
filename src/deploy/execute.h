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
  std::vector<std::string> reports;  // the plan's and the inventory's: each says what happens next
  std::vector<event> events;         // how the pushes and the launch went
  int stop_signal = 0;               // with outcome::stopped
  pid_t launched = -1;               // the playbook's process, with outcome::launched
};

/// Carries out a plan that runs (plan_runs), without testing due again: start message (by
/// check_date, whose due branch the plan already took), build, pushes, inventory, launch.
deployment carry_out(const deployment_plan& plan, const exp_record& record, const site& where);

/// The deployment of one planned record, as the poller calls it: carries the plan out when
/// it runs; else nothing is done (outcome::waiting when not due). reports holds only what the
/// carrying out adds: the plan's own reports are the caller's to print.
deployment process_exp(const deployment_plan& plan, const exp_record& record, const site& where);
