// zul-check --host: the host's requirements, looked at as the service uses them.
#pragma once

#include <vector>

#include "preflight/findings.h"
#include "site.h"

/// Appends a finding per requirement of the host (programs, the operator account and what it
/// can run and read, the build image, the playbook, the inventory folder, the files root);
/// true when ssh can run as the operator, so that the nodes can be probed. A stop that came
/// while its commands ran is given in stop_signal, and what it cut short is skipped.
bool host_requirements(const site& where, std::vector<finding>& checks, int& stop_signal);
