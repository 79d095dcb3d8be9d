// The command lines of zul-check and zul-launcher: the few options they take.
#pragma once

#include <string>
#include <vector>

/// What a command line asks for.
enum class command_action { run, help, version, usage_error };

/// zul-check's command line: an action, and for run the paths to check in order.
struct check_command {
  command_action action = command_action::run;
  bool host = false;        // --host: the host check, of the one folder in paths when there is one
  bool json = false;        // --json: one JSON document on standard output
  bool runs = false;        // --runs: the recorded runs, newest first
  std::string run;          // --run EXP|RUN: the one run it names, or empty
  bool output = false;      // --output [STEP]: with --run, the output tails it kept
  std::string output_step;  // the one step's, or empty for all
  std::string cancel;       // --cancel EXP|RUN: what the running service is asked to cancel
  std::string results;      // --results EXP|RUN: the run whose nodes' tars are listed
  std::string extract;      // --extract EXP|RUN DIR: the run whose nodes' tars are unpacked
  std::string extract_dir;  // and DIR, missing or empty
  bool nodes = false;       // --nodes: the node ledger, worst first
  std::string forget_node;  // --forget-node ADDRESS: the node the running service forgets
  std::vector<std::string> paths;
  std::string files_root;  // --files-root DIR, or empty for the built-in one
  std::string bad_option;  // the argument refused, for usage_error
  std::string error;       // what is wrong, for usage_error: "unknown option -x" and the like
};

/// Reads zul-check's arguments (without the program name). "--host" before any "--" asks for
/// the host check, whose options (--host, --json) may stand anywhere before "--", with one
/// folder at most. Otherwise options come first, "--" ends them, and any other argument
/// starting with '-' before that is a usage error, as is no file or folder at all. --json
/// goes with both. "--runs" or "--run EXP|RUN" before any "--" asks for the runs' view, which
/// takes --json and nothing else; --run also takes "--output [STEP]" instead of --json (STEP
/// "build", "playbook", "stop-playbook" or "push-NNN"); a run's name holds no '/'.
/// "--cancel EXP|RUN", "--results EXP|RUN" and "--extract EXP|RUN DIR" go alone; so do
/// "--nodes", with --json, and "--forget-node ADDRESS".
check_command parse_check_arguments(const std::vector<std::string>& args);

/// zul-launcher takes no arguments, or exactly one: "--help" or "--version"; any other list
/// is a usage error, so that a typo never starts the service.
command_action parse_launcher_arguments(const std::vector<std::string>& args);

/// The one line that refuses a launcher argument list (the first argument not taken), with
/// the hint to --help, ending with a line feed.
std::string launcher_usage_error(const std::vector<std::string>& args);

/// The project's version, "0.1.0" and the like.
const char* zul_version();

/// zul-check's usage, ending with a line feed.
std::string check_usage();
/// zul-launcher's usage, ending with a line feed.
std::string launcher_usage();
