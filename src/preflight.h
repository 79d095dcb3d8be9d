// zul-check --host: whether this host and the nodes of the waiting experiments are ready.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "site.h"

/// True when the arguments ask for the host check: "--host" before any "--".
bool asks_host_check(const std::vector<std::string>& args);

/// zul-check --host [--json] [FOLDER], args without the program's name: checks the host as the
/// service uses it and, with FOLDER, the waiting experiments and the reach of their nodes.
/// Gives 0 when everything is ready, 1 when something would fail, 2 for a usage error or a
/// user other than root.
int run_host_check(const std::vector<std::string>& args, FILE* out, FILE* err,
                   const site& where = site{});

/// Why ssh could not run a command, from what it wrote: "host key unknown", "host key
/// changed", "permission denied", "timeout", "refused", "name not resolved", or "failed".
std::string ssh_failure_reason(std::string_view output);
