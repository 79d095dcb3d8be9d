// Validation: what in a record refuses the experiment, and which nodes it leaves out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exp/record.h"

enum class problem_kind {
  refuses,          // the experiment must not deploy
  leaves_node_out,  // the node named by problem::node is left out of push and inventory
  capacity,         // the reader left nodes or sensors out; the rest deploys
};

struct problem {
  problem_kind kind;
  std::string text;  // short and precise; untrusted values appear through quoted()
  int node = -1;     // index into record.nodes for leaves_node_out (and per-node capacity)
  int32_t line = 0;  // the line of the description it stands on, from 1; 0 for none
};

/// Lists the record's problems, refusals first, then nodes in table order.
std::vector<problem> validate(const exp_record& record);

/// True when address is a host name, a dotted IPv4 address, or a bare IPv6 literal with an
/// optional %zone.
bool valid_address(std::string_view address);

/// Why dir refuses the experiment, or an empty text when it is acceptable.
std::string dir_problem(const text& dir);

/// True when any problem refuses the experiment.
bool refuses(const std::vector<problem>& problems);

/// The first problem that leaves the node at index out, or none.
const problem* node_problem(const std::vector<problem>& problems, int index);

/// True when the node at index is left out by some problem.
bool node_left_out(const std::vector<problem>& problems, int index);
