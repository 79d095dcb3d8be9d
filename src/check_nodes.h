// zul-check --nodes and --forget-node: the node ledger as the service keeps it, and the
// request that clears one node.
#pragma once

#include <cstdio>
#include <string>

#include "site.h"

/// Every node of the ledger below where.state_dir, worst first, one line each on out (or
/// one JSON document when json); damaged files are counted in one line on err. Gives 0, 1
/// when a file was damaged, 2 when the ledger cannot be read.
int view_nodes(const site& where, bool json, FILE* out, FILE* err);
