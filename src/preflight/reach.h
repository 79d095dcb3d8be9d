// zul-check --host: the nodes of the waiting experiments, and whether ssh reaches each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "deploy/commands.h"
#include "preflight/findings.h"
#include "site.h"

/// One entry per node address of the experiments, with the experiments that use it.
std::vector<node_finding> distinct_nodes(const std::vector<exp_finding>& exps);

/// Probes every node as the pushes reach it, side by side, and settles each finding: reached,
/// or why not and what to do about it; a node whose probe a stop cut short (or kept from
/// starting) stays not probed. Gives the stop signal, or 0.
int probe_nodes(std::vector<node_finding>& nodes, const site& where);

/// At most this many bytes of ssh's last line are kept, as escaped for a terminal.
inline constexpr size_t SAID_MAX = 200;
