// The deployment sequence: build, push to every node, inventory, background launch.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "deploy/runner.h"
#include "exp/record.h"
#include "site.h"

enum class outcome {
  waiting,   // not due: nothing done
  launched,  // the playbook was started: the file is done
  refused,   // nothing ran, or what ran must be retried: the file stays
};

struct deployment {
  outcome result = outcome::waiting;
  std::vector<std::string> reports;  // for the operator: each says what happens next
};

/// 1 when the experiment's out.bin cannot be opened for reading, else 0.
int binary_not_present(const exp_record& record, const site& where);

/// "<inventory_dir>exp_<id>.hosts".
std::string inventory_path(int32_t exp_id, const site& where);

/// The docker run command that builds the experiment's binary.
command build_command(const exp_record& record, const site& where);

/// The runuser/ssh command that writes the node's sensors.txt, with the sensor list as input.
command push_command(const exp_record& record, const node_entry& node, const site& where);

/// The runuser/ansible-playbook command that launches the experiment.
command launch_command(const exp_record& record, int32_t seconds, const site& where);

/// Carries the experiment from its record to a running playbook once it is due at now.
deployment process_exp(const exp_record& record, const site& where, time_t now);
