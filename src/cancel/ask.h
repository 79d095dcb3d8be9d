// zul-check --cancel: a request written into the service's requests folder, and its answer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "site.h"

/// The longest zul-check waits for an answer about runs of nodes nodes in all: a playbook's
/// end, its stop playbook, the renames CANCEL_PARALLEL at a time, and a margin.
int64_t answer_wait_s(const site& where, int64_t nodes);

/// Asks the running service to cancel which (a decimal exp_id, or a run's folder name) and
/// prints its answer to out; gives 0 when every step succeeded, 1 otherwise, 2 when the
/// request could not be made (not root, no service).
int ask_cancel(const site& where, const std::string& which, FILE* out, FILE* err);

/// Asks the running service to clear the node at address from its ledger and prints its
/// answer; gives 0 when it was cleared, 1 when the ledger held none, 2 when the request could
/// not be made.
int ask_forget_node(const site& where, const std::string& address, FILE* out, FILE* err);
