// zul-check --host: whether this host and the nodes of the waiting experiments are ready.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "site.h"

/// zul-check --host [--json] [FOLDER]: checks the host as the service uses it and, with a
/// folder, the waiting experiments and the reach of their nodes; the report goes to out as
/// text or, with json, as one JSON document. Gives 0 when everything is ready, 1 when
/// something would fail, 2 for a user other than root. When ^C, SIGTERM or SIGHUP stopped
/// it, what was not checked is reported so, and *stop_signal (when given) gets the signal,
/// for the caller to end by it.
int run_host_check(const std::optional<std::string>& folder, bool json, FILE* out, FILE* err,
                   const site& where = site{}, int* stop_signal = nullptr);
