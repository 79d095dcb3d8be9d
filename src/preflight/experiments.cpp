// zul-check --host: the waiting experiments of a folder, each with the plan's verdict on it.
#include "preflight/experiments.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "deploy/plan.h"
#include "deploy/schedule.h"
#include "exp/description_file.h"
#include "queue.h"
#include "runs/read.h"
#include "text.h"
#include "verdict.h"

namespace {

exp_finding waiting_experiment(const std::string& path, const site& where, time_t now,
                               std::optional<checked>& kept) {
  exp_finding e;
  e.path = path;
  // Read on the service's own road: never through a link, never blocking on a FIFO.
  std::string content;
  const file_read got = read_file(AT_FDCWD, path, false, content);
  if (!got.record) {
    e.st = finding_state::wrong;
    const std::string why = got.error == ENODEV ? "not a regular file" : std::strerror(got.error);
    e.reports.push_back("cannot be read: " + why + "; the service skips it");
    return e;
  }
  const exp_record& r = *got.record;
  const deployment_plan plan = plan_for(r, where, now, fact_finder::service);
  e.read = true;
  e.exp_id = r.exp_id;
  e.name = text_or_empty(r.name);
  e.due = plan.due;
  if (date_readable(r)) e.start = start_time(r);
  // Built first only where a build runs: not for a refused file, nor for one without a
  // source, which waits for out.bin.
  e.build = plan.build && !plan.refused && r.file.has_value();
  for (int i : plan.pushes) e.addresses.push_back(r.nodes[static_cast<size_t>(i)].address);
  // The file view's verdict: its findings, zul-check's own warnings among them.
  checked c = checked_from_plan(path, r, plan, where);
  c.st = got.st;
  for (const remark& found : findings(c, now)) e.reports.push_back(finding_text(found));
  e.st = e.reports.empty() ? finding_state::ok : finding_state::wrong;
  kept = std::move(c);
  return e;
}

// First come, first served among the files and the runs' holds, as the service decides it.
void decide_waiting(const std::string& folder, const std::vector<std::optional<checked>>& read,
                    size_t first, const site& where, time_t now, std::vector<exp_finding>& exps) {
  node_table table;
  std::vector<const checked*> files;
  std::vector<std::vector<uint32_t>> nodes;
  std::vector<size_t> at;
  for (size_t i = 0; i < read.size(); ++i) {
    if (!read[i]) continue;
    files.push_back(&*read[i]);
    nodes.push_back(numbered_nodes(read[i]->record, table));
    at.push_back(first + i);
  }
  occupancy_sources sources;
  sources.runs = run_holds(read_runs(where.state_dir), where);
  read_first_sights(folder, where, sources);
  const std::vector<std::string> refusals = decide_files(files, nodes, table, sources, where, now);
  for (size_t k = 0; k < at.size(); ++k) {
    if (refusals[k].empty()) continue;
    exps[at[k]].reports.push_back(refusals[k]);
    exps[at[k]].st = finding_state::wrong;
  }
}

}  // namespace

std::optional<finding> waiting_experiments(const std::string& folder, const site& where, time_t now,
                                           std::vector<exp_finding>& exps) {
  int error = 0;
  const std::vector<std::string> names = listed_descriptions(folder, error);
  if (error) {
    return finding{error == ENOENT ? finding_state::missing : finding_state::wrong,
                   "drop folder " + shown(folder), std::strerror(error), ""};
  }
  const size_t first = exps.size();
  std::vector<std::optional<checked>> read(names.size());
  for (size_t i = 0; i < names.size(); ++i)
    exps.push_back(waiting_experiment(join_path(folder, names[i]), where, now, read[i]));
  decide_waiting(folder, read, first, where, now, exps);
  return std::nullopt;
}
