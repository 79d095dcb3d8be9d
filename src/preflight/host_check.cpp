// zul-check --host: whether this host and the nodes of the waiting experiments are ready.
#include "preflight/host_check.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "deploy/commands.h"
#include "fd.h"
#include "preflight/experiments.h"
#include "preflight/findings.h"
#include "preflight/host_report.h"
#include "preflight/reach.h"
#include "preflight/requirements.h"
#include "runs/ledger.h"
#include "text.h"

namespace {

// Carries the host check from the root test to the exit status: the host's requirements come
// first, then, when a folder is given, its waiting experiments, their distinct nodes with the
// ledger's word on each, and the ssh probes. Everything gathers in one host_report, which is
// printed once at the end as text or JSON. A stop during the requirements still lets the
// experiments be listed, but the nodes are then left unprobed.
enum class host_status { ready = 0, would_fail = 1, not_root = 2 };

// sigabbrev_np gives the name without its prefix, so 15 reads as "SIGTERM"; it gives null for a
// number it does not know, which is then written as a plain number.
std::string stopped_text(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return std::string("the check was stopped by ") +
         (abbrev ? "SIG" + std::string(abbrev) : "signal " + std::to_string(sig));
}

// What the service's own operations told of each node, shown beside the fresh probe.
void note_ledger(std::vector<node_finding>& nodes, const site& where) {
  const unique_fd dir(::open((where.state_dir + LEDGER_DIR).c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A ledger that cannot be opened leaves each node's ledger text empty, and the check goes on
  // without it.
  if (!dir.valid()) return;
  const int64_t now = std::time(nullptr);
  for (node_finding& n : nodes) {
    ledger_entry e;
    if (read_ledger_entry(dir.fd, ledger_name(node_key(n.address)), e) == 0)
      n.ledger = ledger_word(e, now);
  }
}

host_report gather_report(const std::optional<std::string>& folder, const site& where) {
  host_report r;
  r.folder = folder;
  const bool ssh_runs = host_requirements(where, r.checks, r.stop_signal);
  if (!folder) return r;
  if (auto problem = waiting_experiments(*folder, where, std::time(nullptr), r.exps))
    r.checks.push_back(*problem);
  r.nodes = distinct_nodes(r.exps);
  note_ledger(r.nodes, where);
  // The stop is tested before ssh_runs, which may be false only because the stop cut the
  // requirements short.
  if (r.stop_signal != 0) {
    r.not_probed = stopped_text(r.stop_signal);
  } else if (!ssh_runs) {
    r.not_probed = "ssh cannot run as " + where.operator_user + " here (see above)";
  } else if (!r.nodes.empty()) {
    r.stop_signal = probe_nodes(r.nodes, where);
    // Nodes settled before the stop keep their result; the text speaks for the others.
    if (r.stop_signal != 0) r.not_probed = stopped_text(r.stop_signal);
  }
  return r;
}

// Each running probe holds a few descriptors: the hard limit, not the soft one a login
// session gives (often 1,024), bounds how many can run.
void raise_descriptor_limit() {
  rlimit lim{};
  // Raising the soft limit up to the hard one needs no privilege. When it fails, the check goes on
  // under the old limit.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int run_host_check(const std::optional<std::string>& folder, bool json, FILE* out, FILE* err,
                   const site& where, int* stop_signal) {
  if (geteuid() != 0) {
    put(err,
        "zul-check: --host checks the host as the service uses it, through runuser and "
        "below " +
            where.inventory_dir +
            ", which only root can do: run it as root (sudo zul-check --host ...)\n");
    return static_cast<int>(host_status::not_root);
  }
  raise_descriptor_limit();
  const host_report r = gather_report(folder, where);
  if (stop_signal) *stop_signal = r.stop_signal;
  if (json) {
    print_host_report_json(r, out);
  } else {
    print_host_report(r, where, out);
  }
  // The caller may end the process by the stop signal, which would lose whatever stdio still
  // buffers.
  std::fflush(out);
  return static_cast<int>(problem_count(r) == 0 ? host_status::ready : host_status::would_fail);
}
