// zul-check --host: the report of what the host check found, as text lines or one JSON document.
#pragma once

#include <cstdio>

#include "preflight/findings.h"
#include "site.h"

/// One line per finding (the experiments' reports below theirs, a line per node not reached),
/// the nodes' summary with a folder, and "ready" or the count of problems.
void print_host_report(const host_report& r, const site& where, FILE* out);

/// The same findings as one JSON document.
void print_host_report_json(const host_report& r, FILE* out);
