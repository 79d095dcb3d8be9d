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

/// Carries out a plan that runs (plan_runs): start message, build, pushes, inventory, launch.
deployment carry_out(const deployment_plan& plan, const exp_record& record, const site& where);

/// The service's plan of record at now, from the facts it needs: a waiting experiment's plan
/// looks at no more of the host than it reports on, a due one at everything it needs.
deployment_plan service_plan(const exp_record& record, const site& where, time_t now);

/// Gathers the facts, plans, and carries the plan out when it runs: the deployment of one
/// record at now, as the service does it. reports holds the plan's reports when due.
deployment process_exp(const exp_record& record, const site& where, time_t now);
