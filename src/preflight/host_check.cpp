// zul-check --host: whether this host and the nodes of the waiting experiments are ready.
#include "preflight/host_check.h"

#include <unistd.h>

#include <ctime>

#include "preflight/experiments.h"
#include "preflight/findings.h"
#include "preflight/host_report.h"
#include "preflight/reach.h"
#include "preflight/requirements.h"
#include "text.h"

namespace {

enum status { ready = 0, would_fail = 1, not_root = 2 };

host_report gather_report(const std::optional<std::string>& folder, const site& where) {
  host_report r;
  r.folder = folder;
  const bool ssh_runs = host_requirements(where, r.checks);
  if (!folder) return r;
  if (auto problem = waiting_experiments(*folder, where, std::time(nullptr), r.exps))
    r.checks.push_back(*problem);
  r.nodes = distinct_nodes(r.exps);
  if (!ssh_runs) {
    r.not_probed = "ssh cannot run as " + where.operator_user + " here (see above)";
  } else if (!r.nodes.empty()) {
    probe_nodes(r.nodes, where);
  }
  return r;
}

}  // namespace

int run_host_check(const std::optional<std::string>& folder, bool json, FILE* out, FILE* err,
                   const site& where) {
  if (geteuid() != 0) {
    put(err,
        "zul-check: --host checks the host as the service uses it, through runuser and "
        "below " +
            where.inventory_dir +
            ", which only root can do: run it as root (sudo zul-check --host ...)\n");
    return not_root;
  }
  const host_report r = gather_report(folder, where);
  if (json) {
    print_host_report_json(r, out);
  } else {
    print_host_report(r, where, out);
  }
  std::fflush(out);
  return problem_count(r) == 0 ? ready : would_fail;
}
