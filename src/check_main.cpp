// zul-check [--files-root DIR] [--] FILE|FOLDER..., --host, --runs and --run, --results and
// --extract, or --cancel: checks before a start, what ran and what came back, and a cancel.
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "cancel/ask.h"
#include "check.h"
#include "check_json.h"
#include "check_nodes.h"
#include "check_results.h"
#include "check_runs.h"
#include "deploy/keeper.h"
#include "options.h"
#include "preflight/host_check.h"
#include "site.h"

int main(int argc, char** argv) {
  const check_command command = parse_check_arguments({argv + 1, argv + argc});
  switch (command.action) {
    case command_action::help:
      std::fputs(check_usage().c_str(), stdout);
      return 0;
    case command_action::version:
      std::printf("zul-check %s\n", zul_version());
      return 0;
    case command_action::usage_error:
      // One line and the hint, as the conventions go: the usage would bury the mistake.
      std::fprintf(stderr, "zul-check: %s\nTry 'zul-check --help' for more information.\n",
                   command.error.c_str());
      return 2;
    case command_action::run:
      break;
  }
  if (command.host) {
    std::optional<std::string> folder;
    if (!command.paths.empty()) folder = command.paths.front();
    int stopped_by = 0;
    const int status = run_host_check(folder, command.json, stdout, stderr, site{}, &stopped_by);
    // A check that a signal stopped ends by it, for its caller to see.
    if (stopped_by != 0) end_by_signal(stopped_by);
    return status;
  }
  if (!command.cancel.empty()) return ask_cancel(site{}, command.cancel, stdout, stderr);
  if (!command.forget_node.empty())
    return ask_forget_node(site{}, command.forget_node, stdout, stderr);
  if (!command.results.empty()) return view_results(site{}, command.results, stdout, stderr);
  if (!command.extract.empty())
    return extract_results(site{}, command.extract, command.extract_dir, stdout, stderr);
  if (command.runs) return view_runs(site{}, command.json, stdout, stderr);
  if (command.nodes) return view_nodes(site{}, command.json, stdout, stderr);
  if (command.output)
    return view_run_output(site{}, command.run, command.output_step, stdout, stderr);
  if (!command.run.empty()) return view_run(site{}, command.run, command.json, stdout, stderr);
  site where;
  if (!command.files_root.empty()) {
    where.files_root = command.files_root;
    if (where.files_root.back() != '/') where.files_root += '/';
  }
  // With TZ unset, the C library looks at /etc/localtime again at every mktime: a stat for
  // each file of a folder. Naming that file reads it once, under the same rules (a missing
  // file is UTC either way); nothing this view starts inherits it.
  if (std::getenv("TZ") == nullptr) setenv("TZ", ":/etc/localtime", 1);
  if (command.json) return view_paths_json(command.paths, std::time(nullptr), stdout, where);
  return view_paths(command.paths, std::time(nullptr), stdout, stderr, where);
}
