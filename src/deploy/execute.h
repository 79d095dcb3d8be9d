// Carries a deployment's plan out: build, pushes side by side, inventory, background launch.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "deploy/batch.h"
#include "deploy/plan.h"
#include "deploy/runner.h"
#include "exp/record.h"
#include "fd.h"
#include "report.h"
#include "runs/ledger.h"
#include "runs/run.h"
#include "runs/state.h"
#include "site.h"

enum class outcome {
  waiting,    // not due: nothing done
  held,       // due, but the plan runs nothing (refused or blocked): the file stays
  pushed,     // built and pushed; the launch follows, or is tried again: the file stays meanwhile
  launched,   // the playbook was started: the file is done
  stopped,    // a stop signal came during the pushes: the file stays, the service ends
  cancelled,  // a cancel request came during the pushes: not launched, the file goes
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
  unique_fd keeper_channel;   // where its keeper says how it ended (an overrun), with launched
  // For the launch line: when the start message came on the schedule's clock (0: no start
  // message in this deployment), how long the build (-1: none) and the pushes took, and why
  // the start came late as only the caller knows it (set between the two parts).
  int64_t message_ms = 0;
  int64_t build_ms = -1;
  int64_t pushes_ms = 0;
  std::string late_cause;
  std::string build = "none";  // its outcome: none, ok, exit status N, no out.bin, not started
  std::vector<std::pair<std::string, std::string>> failed;  // each failed push: address, why
  std::vector<node_outcome> outcomes;                       // each push's, for the node ledger
};

/// Where a deployment records its run. The run lives in the poller's memory, so that a launch
/// tried again after a failed inventory is the same run.
struct run_at {
  state_folder* state = nullptr;
  kept_run* r = nullptr;
  std::string_view description;  // the file's content
  std::string file;              // its name in the drop folder
};

/// The description file that a launch removes just before its spawn, name below dir_fd; with
/// dir_fd -1 nothing is removed. With run_dir, the run's folder and its flocked lock file
/// go to the playbook's keeper (see exec_prog_background).
struct launched_file {
  int dir_fd = -1;
  std::string name;
  int run_dir = -1;
  int run_lock = -1;
};

/// The steps of a launch, in their order.
enum class launch_step { inventory, removal, spawn, spawned };

/// The playbook's time limit: the experiment's duration (none when not positive) and the
/// site's grace after it.
time_limit playbook_limit(int64_t seconds, const site& where);

/// A test's hook, called at each step of a launch when set; the service never sets it.
inline void (*launch_step_hook)(launch_step) = nullptr;

/// The first step of a deployment that runs once (plan_runs): the start message (by
/// check_date, whose due branch the plan already took). Gives outcome::pushed when it came;
/// with at, the run is begun then.
deployment announce_experiment(const deployment_plan& plan, const exp_record& record,
                               const site& where, const run_at* at = nullptr);

/// The build, when the plan has one, waited for: its outcome in d (and its warning in
/// d.events), with at also in the run's record, which then says pushing.
void build_experiment(const deployment_plan& plan, const exp_record& record, const site& where,
                      const run_at* at, deployment& d);

/// The first steps of a deployment that runs once (plan_runs): the start message (by
/// check_date, whose due branch the plan already took) and the build. Gives outcome::pushed
/// when the pushes are to follow.
/// With at, the run is begun at the start message and its record follows the build.
deployment begin_experiment(const deployment_plan& plan, const exp_record& record,
                            const site& where, const run_at* at = nullptr);

/// The pushes of a plan as commands, with the keys that make pushes to one node run in turn.
struct push_batch {
  std::vector<command> cmds;
  std::vector<std::string> keys;
};
push_batch push_commands(const deployment_plan& plan, const exp_record& record, const site& where);

/// "exp N "name"" for the service manager's status line.
std::string status_label(const exp_record& record);

/// Tells the service manager that pushes (what: whose) run, and how many at a time.
void notify_pushes(const std::string& what, size_t pushes, const site& where);

/// The bounds every push runs under: how many at a time, the deadline, the grace.
batch_limits push_limits(const site& where);

/// After the pushes: reports each failed one (ends in the plan's order) and counts it in
/// d.failed_pushes; with a stop, says so and makes d outcome::stopped.
void end_pushes(const deployment_plan& plan, const exp_record& record,
                std::span<const command_end> ends, int stop_signal, const site& where,
                deployment& d);

/// The part of a deployment that runs once (plan_runs): start message (by check_date, whose
/// due branch the plan already took), build, pushes. Gives outcome::pushed when the launch
/// is to follow (write_launch_inventory, start_launch), outcome::stopped when a stop signal came.
deployment push_experiment(const deployment_plan& plan, const exp_record& record,
                           const site& where);

/// SIGTERM, SIGHUP and SIGINT held from the value's making until give_back (or its end):
/// what lies between the inventory's write and the spawn happens whole or not at all; a signal
/// that came then acts as it would have.
struct held_stops {
  sigset_t old{};
  bool blocked = false;

  held_stops();
  held_stops(const held_stops&) = delete;
  held_stops& operator=(const held_stops&) = delete;
  ~held_stops();
  void give_back();
};

/// The first step of the part that may be tried again, with stops held: writes the
/// inventory. Gives 0 or the errno; on an error nothing else is done.
int write_launch_inventory(const deployment_plan& plan);

/// Its last steps, with stops held: removes the file, spawns the playbook, gives the stops
/// back (one that came acts now), then adds the launch line to d.events; d.result becomes
/// outcome::launched.
void start_launch(const deployment_plan& plan, const exp_record& record, const site& where,
                  const launched_file& file, held_stops& held, deployment& d);

/// Both parts, removing no file.
deployment carry_out(const deployment_plan& plan, const exp_record& record, const site& where);

/// The deployment of one planned record: carries the plan out when it runs; else nothing is
/// done (outcome::waiting when not due). The plan's own reports are the caller's to print.
deployment process_exp(const deployment_plan& plan, const exp_record& record, const site& where);

/// "cannot write the inventory <path>: <reason>; ..." for a launch tried again in pause
/// seconds, without the pushes.
std::string inventory_retry_text(const std::string& path, int err, int pause);
