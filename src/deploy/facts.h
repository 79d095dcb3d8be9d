// What the deployment's plan needs to know of the host, gathered before the plan is made.
#pragma once

#include <string>

#include "exp/record.h"
#include "runs/ledger.h"
#include "site.h"

/// A fact of the host: known to hold, known not to, or not checkable by this caller.
enum class fact { no, yes, unknown };

struct checked_fact {
  fact state = fact::unknown;
  int error = 0;  // why not (no), or why it could not be checked (unknown)
};

struct host_facts {
  checked_fact binary;         // the experiment's out.bin can be opened for reading
  checked_fact inventory;      // the inventory folder is a folder the service can write into
  checked_fact dir_inside;     // the experiment's folder resolves inside the files root
  checked_fact binary_inside;  // out.bin, where it exists, is a regular file inside it
  // The record's nodes whose last operations failed, as the node ledger says, with the
  // line that first named each.
  std::vector<std::pair<int32_t, ledger_entry>> failing;
};

/// Who gathers the facts: the service knows every fact; zul-check may lack the rights.
enum class fact_finder { service, checker };

/// 1 when the experiment's out.bin cannot be opened for reading, else 0; *error (when
/// given) gets the errno of the failed open.
int binary_not_present(const exp_record& record, const site& where, int* error = nullptr);

/// "<files_root><dir>/out.bin": the binary an "arm" experiment deploys.
std::string binary_path(const exp_record& record, const site& where);

/// Which facts to gather: a plan that is not due looks only at the binary, which decides its
/// build; the scan's plan of a waiting file only where it decides a report (an "arm"
/// experiment without a source), and learns no build.
enum class fact_scope { reported, waiting, due };

/// The facts the plan of this record needs, as the finder can see them; with
/// fact_scope::waiting, only the binary of an "arm" experiment, with fact_scope::reported
/// only that of one without a source; the others stay unknown, without an error.
host_facts gather_facts(const exp_record& record, const site& where, fact_finder finder,
                        fact_scope scope = fact_scope::due);
