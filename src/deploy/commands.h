// Every argument vector the deployment and the host check run: build, pushes, launch, probes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "deploy/command.h"
#include "exp/record.h"
#include "site.h"

/// "zul-exp-<exp_id>": the journal identifier of an experiment's build, pushes and playbook.
std::string experiment_journal_id(int32_t exp_id);

/// The docker run command that builds the experiment's binary.
command build_command(const exp_record& record, const site& where);

/// The shell line run by the operator's login shell, through runuser.
command operator_command(const std::string& line, const site& where);

/// The runuser/ssh command that runs remote, a shell line, as the node user on the node at
/// address, unattended; without input.
command node_command(const std::string& address, const std::string& remote, const site& where);

/// The runuser/ssh command that writes the node's sensors.txt, with the sensor list as input.
command push_command(const exp_record& record, const node_entry& node, const site& where);

/// The exit statuses by which the collect command tells what the node lacks, beside tar's own
/// (0, 1 for files changed while read, 2) and ssh's 255.
inline constexpr int COLLECT_NO_FOLDER = 3;  // no exp_<id>/results folder
inline constexpr int COLLECT_NO_TAR = 4;     // no tar program

/// The runuser/ssh command that writes the node's exp_<id>/results as a tar stream on its
/// standard output; its remote command holds nothing but the exp_id.
command collect_command(int32_t exp_id, const std::string& address, const site& where);

/// The runuser/ansible-playbook command that launches the experiment for seconds.
command launch_command(const exp_record& record, int32_t seconds, const site& where);

/// The same for another playbook and inventory (a cancel's stop playbook): the same variables.
command playbook_command(const std::string& playbook, const std::string& inventory,
                         const exp_record& record, int32_t seconds, const site& where);

/// The node an address names: equal keys name one host (a name's case and one final dot
/// aside, an IP literal in its canonical form, an IPv6 zone as written).
std::string node_key(const std::string& address);

/// Why ssh could not run a command, from what it wrote: "host key unknown", "host key
/// changed", "permission denied", "timeout", "refused", "name not resolved", or "failed".
std::string ssh_failure_reason(std::string_view output);
