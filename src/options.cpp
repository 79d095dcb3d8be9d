// The command lines of zul-check and zul-launcher: the few options they take.
#include "options.h"

#include <utility>

#include "runs/tails.h"
#include "text.h"

namespace {

// Looks ahead over the whole list, because --host may stand after other options and changes which
// parser reads them. The search ends at "--", so {"--", "--host"} gives false and leaves --host to
// be taken as a path.
bool asks_host_check(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--host") return true;
  }
  return false;
}

// Only records the refusal: the caller has to stop reading by itself, since a second call would
// overwrite the first argument and message.
void refuse(check_command& command, const std::string& arg, std::string error) {
  command.action = command_action::usage_error;
  command.bad_option = arg;
  command.error = std::move(error);
}

// rfind with position 0 is a prefix test. "--run=7" matches, while "--runs=7" does not and ends as
// an unknown option in parse_check_arguments.
bool asks_runs_view(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--runs" || a == "--run" || a.rfind("--run=", 0) == 0) return true;
  }
  return false;
}

bool names_run(const std::string& which) {
  return !which.empty() && which.find('/') == std::string::npos && which != "." && which != "..";
}

void take_run(check_command& command, const std::string& arg, const std::string& which) {
  if (command.runs || !command.run.empty()) {
    refuse(command, arg, "--runs and --run go alone, once");
  } else if (!names_run(which)) {
    refuse(command, arg, "--run takes an exp_id or a run's name, without '/'");
  } else {
    command.run = which;
  }
}

check_command parse_runs_arguments(const std::vector<std::string>& args) {
  check_command command;
  for (size_t i = 0; i < args.size() && command.action != command_action::usage_error; ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      command.json = true;
    } else if (a == "--runs") {
      if (command.runs || !command.run.empty())
        refuse(command, a, "--runs and --run go alone, once");
      command.runs = true;
    } else if (a == "--run") {
      // The next argument is the run whatever it looks like: an exp_id may be negative.
      take_run(command, a, i + 1 < args.size() ? args[++i] : std::string());
    } else if (a.rfind("--run=", 0) == 0) {
      take_run(command, a, a.substr(6));
    } else if (a == "--output" && !command.output) {
      command.output = true;
      // The step, when one follows: it never begins with '-'.
      if (i + 1 < args.size() && !args[i + 1].starts_with('-')) {
        command.output_step = args[++i];
        if (tail_step(command.output_step + ".log").empty()) {
          refuse(command, command.output_step,
                 "--output takes build, playbook, stop-playbook or push-NNN");
        }
      }
    } else if (a.size() > 1 && a[0] == '-') {
      refuse(command, a, "unknown option " + shown(a));
    } else {
      refuse(command, a, "--runs and --run take no file or folder");
    }
  }
  if (command.action != command_action::usage_error && command.output &&
      (command.run.empty() || command.json)) {
    refuse(command, "--output", "--output goes with --run, without --json");
  }
  return command;
}

// The option that takes a run and acts on it, when it stands before any "--": "--cancel",
// "--results" or "--extract"; else empty.
std::string run_action(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return "";
    for (const char* option : {"--cancel", "--results", "--extract"}) {
      if (a == option || a.rfind(std::string(option) + "=", 0) == 0) return option;
    }
  }
  return "";
}

// "OPTION EXP|RUN" alone, with one more operand for --extract: it acts, so nothing else may
// ride along unnoticed.
check_command parse_run_action(const std::vector<std::string>& args, const std::string& option) {
  check_command command;
  const size_t operands = option == "--extract" ? 1 : 0;
  std::vector<std::string> rest;
  if (!args.empty() && args[0] == option) {
    rest.assign(args.begin() + 1, args.end());
  } else if (!args.empty() && args[0].rfind(option + "=", 0) == 0) {
    rest.assign(args.begin(), args.end());
    rest[0] = args[0].substr(option.size() + 1);
  }
  const char* usage = operands > 0 ? " takes one exp_id or run and a folder, alone"
                                   : " takes one exp_id or run, alone";
  if (rest.size() != operands + 1 || (operands > 0 && rest[1].empty())) {
    refuse(command, args.empty() ? "" : args[0], option + usage);
    return command;
  }
  if (!names_run(rest[0])) {
    refuse(command, rest[0], option + " takes an exp_id or a run's name, without '/'");
  } else if (option == "--cancel") {
    command.cancel = rest[0];
  } else if (option == "--results") {
    command.results = rest[0];
  } else {
    command.extract = rest[0];
    command.extract_dir = rest[1];
  }
  return command;
}

check_command parse_host_arguments(const std::vector<std::string>& args) {
  check_command command;
  command.host = true;
  // Set by the first "--"; from then on everything is a folder, even a second "--" or a name
  // starting with '-'.
  bool operands_only = false;
  for (const std::string& a : args) {
    if (!operands_only && a == "--") {
      operands_only = true;
    } else if (!operands_only && a == "--host") {
    } else if (!operands_only && a == "--json") {
      command.json = true;
    } else if (!operands_only && a.size() > 1 && a[0] == '-') {
      refuse(command, a, "unknown option " + shown(a));
    } else if (!command.paths.empty()) {
      refuse(command, "", "--host takes one folder at most");
    } else {
      command.paths.push_back(a);
    }
    // Leaves at once, so that a later argument cannot replace the refusal just recorded.
    if (command.action == command_action::usage_error) break;
  }
  return command;
}

bool asks(const std::vector<std::string>& args, const std::string& option) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == option || a.rfind(option + "=", 0) == 0) return true;
  }
  return false;
}

check_command parse_nodes_arguments(const std::vector<std::string>& args) {
  check_command command;
  command.nodes = true;
  for (const std::string& a : args) {
    if (a == "--json") {
      command.json = true;
    } else if (a != "--nodes") {
      refuse(command, a, "--nodes takes --json and nothing else");
      break;
    }
  }
  return command;
}

// An address, as a description file's node names it: it is the service that finds its node.
check_command parse_forget_arguments(const std::vector<std::string>& args) {
  check_command command;
  std::vector<std::string> rest;
  if (!args.empty() && args[0] == "--forget-node") {
    rest.assign(args.begin() + 1, args.end());
  } else if (!args.empty() && args[0].rfind("--forget-node=", 0) == 0) {
    rest = {args[0].substr(14)};
    rest.insert(rest.end(), args.begin() + 1, args.end());
  }
  if (rest.size() != 1 || rest[0].empty() || rest[0].find_first_of("/\n") != std::string::npos) {
    refuse(command, args.empty() ? "" : args[0], "--forget-node takes one node address, alone");
  } else {
    command.forget_node = rest[0];
  }
  return command;
}

}  // namespace

check_command parse_check_arguments(const std::vector<std::string>& args) {
  const bool host = asks_host_check(args), runs = asks_runs_view(args);
  if (host && runs) {
    check_command command;
    refuse(command, "--host", "--host and the runs' view go alone");
    return command;
  }
  if (const std::string option = run_action(args); !option.empty())
    return parse_run_action(args, option);
  if (asks(args, "--forget-node")) return parse_forget_arguments(args);
  if (asks(args, "--nodes")) return parse_nodes_arguments(args);
  if (host) return parse_host_arguments(args);
  if (runs) return parse_runs_arguments(args);
  check_command command;
  bool ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (ended || arg.empty() || arg[0] != '-') {
      command.paths.push_back(arg);
    } else if (arg == "--files-root" && command.paths.empty() && i + 1 < args.size() &&
               !args[i + 1].empty()) {
      command.files_root = args[++i];
    } else if (arg.rfind("--files-root=", 0) == 0 && command.paths.empty() && arg.size() > 13) {
      command.files_root = arg.substr(13);
    } else if (arg == "--json" && command.paths.empty()) {
      command.json = true;
    } else if (arg == "--") {
      ended = true;
    } else if ((arg == "--help" || arg == "--version") && command.paths.empty()) {
      command.action = arg == "--help" ? command_action::help : command_action::version;
      return command;
    } else {
      // Options come first; after a file name one would be taken for a file by some and an
      // option by others, so it is refused (a file named so is checked after "--").
      refuse(command, arg, "unknown option " + shown(arg));
      return command;
    }
  }
  if (command.paths.empty()) refuse(command, "", "no file or folder given");
  return command;
}

command_action parse_launcher_arguments(const std::vector<std::string>& args) {
  if (args.empty()) return command_action::run;
  // Two arguments are refused even when both are known, as in "--help --version".
  if (args.size() > 1) return command_action::usage_error;
  if (args[0] == "--help") return command_action::help;
  if (args[0] == "--version") return command_action::version;
  return command_action::usage_error;
}

// Call it only for a list that parse_launcher_arguments refused: a known first argument then
// surely has a second, and args[1] exists. {"--help", "x"} gives "unexpected argument 'x'", {"x",
// "--help"} gives "unknown argument 'x'".
std::string launcher_usage_error(const std::vector<std::string>& args) {
  const bool known_first = !args.empty() && (args[0] == "--help" || args[0] == "--version");
  // The conditional yields a temporary string, whose life the const reference extends to the end
  // of the function.
  const std::string& refused = args.empty() ? std::string() : args[known_first ? 1 : 0];
  // The argument goes to a terminal: escape sequences in it must not act there.
  return std::string("zul-launcher: ") + (known_first ? "unexpected" : "unknown") + " argument '" +
         escaped(refused) + "'; try 'zul-launcher --help'\n";
}

const char* zul_version() {
  return ZUL_VERSION;
}

std::string check_usage() {
  return "Usage: zul-check [--json] [--files-root DIR] [--] FILE|FOLDER...\n"
         "       zul-check --host [--json] [FOLDER]\n"
         "       zul-check --runs [--json] | --run EXP|RUN [--json | --output [STEP]]\n"
         "       zul-check --cancel EXP|RUN\n"
         "       zul-check --results EXP|RUN | --extract EXP|RUN DIR\n"
         "       zul-check --nodes [--json] | --forget-node ADDRESS\n"
         "       zul-check --help | --version\n"
         "Checks experiment description files as zul-launcher reads them, and shows the\n"
         "queue of the experiments waiting in a folder. Exit status: 0 clean, 1 a problem\n"
         "or warning, 2 a file that cannot be read or a usage error. --files-root names\n"
         "the experiments' files root (default /home/medrult/zul/files/). --host, as root,\n"
         "checks this host and the reach of the waiting experiments' nodes instead (0\n"
         "ready, 1 something would fail). --runs lists what ran, newest first, and how\n"
         "it ended; --run shows one run whole: an exp_id's latest, or a run by its name;\n"
         "--output shows the tails of its output kept in its folder (each, or STEP's).\n"
         "--json writes every view as one JSON document on standard output instead.\n"
         "--cancel, as root, asks the running service to cancel an experiment or run\n"
         "(0 every step succeeded, 1 not, 2 no request could be made).\n"
         "--results lists the files each node of a run sent back; --extract unpacks them\n"
         "into DIR/ADDRESS/, refusing what would leave that folder (0 all, 1 not all).\n"
         "--nodes lists what the service's operations told of each node, worst first;\n"
         "--forget-node, as root, asks the running service to clear one node.\n"
         "See zul-check(1).\n";
}

std::string launcher_usage() {
  return "Usage: zul-launcher\n"
         "       zul-launcher --help | --version\n"
         "Launches the experiments described in ./toflash/ when they are due; it takes no\n"
         "options and runs until it is stopped. Any other argument is refused (exit\n"
         "status 2) before anything is scanned. See zul-launcher(8).\n";
}
