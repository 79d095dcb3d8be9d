// Fuzz target: a description file's text read and planned as the service does, at a time when
// every date is due and on a host where everything exists; every line the deployment then hands
// a login shell, the playbook or the inventory decodes back to exactly the words it means, so
// that no value of the file becomes syntax for any of them.
#include "deploy/plan.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deploy/command.h"
#include "deploy/commands.h"
#include "deploy/execute.h"
#include "exp/reader.h"
#include "exp/record.h"
#include "require.h"
#include "site.h"
#include "support/kv_decode.h"
#include "support/sh_decode.h"
#include "text.h"

namespace {

// 10000-01-03 UTC: after the latest date a file can give (year 9999) in every zone.
constexpr time_t after_every_date = 253402300800 + time_t{2} * 86400;

host_facts everything_exists() {
  const checked_fact yes{.state = fact::yes, .error = 0};
  return {.binary = yes, .inventory = yes, .dir_inside = yes, .binary_inside = yes};
}

using words = std::vector<std::string>;
using vars = std::vector<std::pair<std::string, std::string>>;

/// The words the login shell makes of the line that runuser hands it; a shell of the csh
/// family also expands '!' inside single quotes and ends the line at a line feed.
words login_shell_words(const command& cmd, const site& where) {
  require(cmd.argv.size() == 5 && cmd.argv[0] == "runuser" && cmd.argv[1] == "-l" &&
              cmd.argv[2] == where.operator_user && cmd.argv[3] == "-c",
          "not a line for the operator's login shell");
  const std::string& line = cmd.argv[4];
  require(line.find_first_of("!\n") == std::string::npos, "'!' or a line feed in a shell line");
  const std::optional<words> got = sh_words(line);
  require(got.has_value(), "a shell line that does not decode to words");
  return *got;
}

bool holds_template(std::string_view value) {
  for (std::string_view opener : {"{{", "{%", "{#"}) {
    if (value.find(opener) != std::string_view::npos) return true;
  }
  return false;
}

/// The variables of a key=value list, none of them a template the playbook would expand.
vars kv_vars(std::string_view list) {
  const auto got = kv_decode_in_order(list);
  require(got.has_value(), "a key=value list the parser refuses");
  for (const auto& [key, value] : *got) {
    require(!holds_template(key) && !holds_template(value), "a template in a variable");
  }
  return *got;
}

void check_push(const command& push, const exp_record& record, const node_entry& node,
                const site& where) {
  const std::string group = group_name(record.exp_id);
  const words expected = {"ssh",
                          "-o",
                          "BatchMode=yes",
                          "-o",
                          "ConnectTimeout=10",
                          "-o",
                          "UpdateHostKeys=no",
                          "--",
                          where.node_user + "@" + node.address,
                          "mkdir " + group + " && cat > " + group + "/sensors.txt"};
  require(login_shell_words(push, where) == expected, "a push line decodes to other words");
  // The node's shell reads the remote line: the group must be plain to it.
  require(sh_words(group) == words{group}, "the group is not a plain word");
  // The sensors travel as lines on standard input.
  std::string input;
  for (const std::string& sensor : node.sensors) {
    require(sensor.find('\n') == std::string::npos, "a line feed in a sensor name");
    input += sensor + "\n";
  }
  require(push.input == input, "the push's input is not the sensor lines");
}

void check_launch(const exp_record& record, const deployment_plan& plan, const site& where) {
  const words got = login_shell_words(launch_command(record, plan.seconds, where), where);
  require(got.size() == 6 && got[0] == "ansible-playbook" && got[1] == where.playbook &&
              got[2] == "-i" && got[3] == plan.inventory_path && got[4] == "--extra-vars",
          "a launch line decodes to other words");
  // A leading '@' names a file of variables, a leading '{' or '[' makes the text JSON.
  require(!got[5].empty() && got[5].find_first_of("@{[") != 0, "extra vars not a key=value list");
  const vars expected = {{"servernames", group_name(record.exp_id)},
                         {"exp_duration", std::to_string(process_time(record))},
                         {"binary_dir", text_or_empty(record.dir)}};
  require(kv_vars(got[5]) == expected, "the playbook's variables are not the file's values");
}

/// The inventory: the group's header, then one line per pushed node, its address and the
/// node user, read as the inventory's parser reads a host line (shell words, then key=value).
void check_inventory(const exp_record& record, const deployment_plan& plan, const site& where) {
  require(plan.inventory_path == inventory_path(record.exp_id, where), "inventory path");
  std::vector<std::string_view> lines;
  std::string_view rest = plan.inventory;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    require(lf != std::string_view::npos, "the inventory's last line has no line feed");
    lines.push_back(rest.substr(0, lf));
    rest.remove_prefix(lf + 1);
  }
  require(lines.size() == plan.pushes.size() + 1, "inventory lines are not one per push");
  require(lines[0] == "[" + group_name(record.exp_id) + "]", "the inventory's group header");
  for (size_t i = 0; i < plan.pushes.size(); ++i) {
    const node_entry& node = record.nodes[static_cast<size_t>(plan.pushes[i])];
    const std::optional<words> got = sh_words(lines[i + 1]);
    require(got.has_value() && got->size() == 2, "an inventory line that is not two words");
    // A plain word is what the line said: no quote, no comment, no range of hosts.
    require((*got)[0] == node.address && lines[i + 1].starts_with(node.address + " "),
            "an inventory line names another host");
    require(kv_vars((*got)[1]) == vars{{"ansible_user", where.node_user}},
            "an inventory line's variables");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const site where;
  const exp_record record = parse_description({reinterpret_cast<const char*>(data), size});
  const bool due = falls_due(due_key_of(record), after_every_date);
  require(due, "a date after the latest one a file can give");
  const deployment_plan plan =
      plan_deployment(record, everything_exists(), where, after_every_date, due);
  if (!plan_runs(plan)) {
    require(plan.refused, "a due file on a host where everything exists neither runs nor refuses");
    return 0;
  }
  const push_batch pushes = push_commands(plan, record, where);
  require(pushes.cmds.size() == plan.pushes.size(), "a push per planned node");
  for (size_t i = 0; i < plan.pushes.size(); ++i) {
    check_push(pushes.cmds[i], record, record.nodes[static_cast<size_t>(plan.pushes[i])], where);
  }
  check_launch(record, plan, where);
  check_inventory(record, plan, where);
  return 0;
}
