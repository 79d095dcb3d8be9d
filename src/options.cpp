// The command lines of zul-check and zul-launcher: the few options they take.
#include "options.h"

#include <utility>

#include "text.h"

namespace {

bool asks_host_check(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--host") return true;
  }
  return false;
}

void refuse(check_command& command, const std::string& arg, std::string error) {
  command.action = command_action::usage_error;
  command.bad_option = arg;
  command.error = std::move(error);
}

check_command parse_host_arguments(const std::vector<std::string>& args) {
  check_command command;
  command.host = true;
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
    if (command.action == command_action::usage_error) break;
  }
  return command;
}

}  // namespace

check_command parse_check_arguments(const std::vector<std::string>& args) {
  if (asks_host_check(args)) return parse_host_arguments(args);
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
  if (args.size() > 1) return command_action::usage_error;
  if (args[0] == "--help") return command_action::help;
  if (args[0] == "--version") return command_action::version;
  return command_action::usage_error;
}

std::string launcher_usage_error(const std::vector<std::string>& args) {
  const bool known_first = !args.empty() && (args[0] == "--help" || args[0] == "--version");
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
         "       zul-check --help | --version\n"
         "Checks experiment description files as zul-launcher reads them, and shows the\n"
         "queue of the experiments waiting in a folder. Exit status: 0 clean, 1 a problem\n"
         "or warning, 2 a file that cannot be read or a usage error. --files-root names\n"
         "the experiments' files root (default /home/medrult/zul/files/). --host, as root,\n"
         "checks this host and the reach of the waiting experiments' nodes instead (0\n"
         "ready, 1 something would fail). --json writes every view as one JSON document\n"
         "on standard output instead. See zul-check(1).\n";
}

std::string launcher_usage() {
  return "Usage: zul-launcher\n"
         "       zul-launcher --help | --version\n"
         "Launches the experiments described in ./toflash/ when they are due; it takes no\n"
         "options and runs until it is stopped. Any other argument is refused (exit\n"
         "status 2) before anything is scanned. See zul-launcher(8).\n";
}
