// zul-check --host: the waiting experiments of a folder, each with the plan's verdict on it.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "preflight/findings.h"
#include "site.h"

/// Appends the folder's experiments, listed and read as the service takes them and planned at
/// now; a finding when the folder cannot be listed.
std::optional<finding> waiting_experiments(const std::string& folder, const site& where, time_t now,
                                           std::vector<exp_finding>& exps);
