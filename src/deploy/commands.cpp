// Composes every argument vector that the deployment and the host check run.
#include "deploy/commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>

#include "deploy/plan.h"
#include "deploy/quote.h"
#include "runs/tails.h"
#include "text.h"

namespace {

// A piece of ssh's output to look for, and the short reason given when it is found.
struct ssh_failure {
  const char* said;
  const char* reason;
};

// The first that matches names the reason: a changed key also fails the verification.
constexpr ssh_failure ssh_failures[] = {
    {"REMOTE HOST IDENTIFICATION HAS CHANGED", "host key changed"},
    {"Host key verification failed", "host key unknown"},
    {"Permission denied", "permission denied"},
    {"Connection refused", "refused"},
    {"timed out", "timeout"},
    {"Could not resolve hostname", "name not resolved"},
};

}  // namespace

std::string experiment_journal_id(int32_t exp_id) {
  return "zul-exp-" + std::to_string(exp_id);
}

// Docker gets its arguments directly, with no shell between, so the record's file and dir need no
// quoting here. The host's files_root appears in the container as /exp, and --rm removes the
// container once it ends.
command build_command(const exp_record& record, const site& where) {
  return {.argv = {"docker", "run", "--rm", "-v", where.files_root + ":/exp", "-e",
                   "SRC_NAME=" + text_or_empty(record.file), "-e",
                   "SRC_DIR=" + text_or_empty(record.dir), where.build_image},
          .input = std::nullopt,
          .output_fd = -1,
          .journal_id = experiment_journal_id(record.exp_id)};
}

// The line is read by the operator's login shell, so callers must quote every value they put into
// it.
command operator_command(const std::string& line, const site& where) {
  return {.argv = {"runuser", "-l", where.operator_user, "-c", line},
          .input = std::nullopt,
          .output_fd = -1};
}

// The remote line passes two shells: the operator's, then the node's. Quoting it whole for the
// first hands it to ssh as one argument; without that, the "&&" of a push would run its second
// half on this host.
command node_command(const std::string& address, const std::string& remote, const site& where) {
  // BatchMode makes ssh fail instead of asking for a password nobody could type, and "--" keeps
  // the destination from being read as an option.
  std::string line = "ssh -o BatchMode=yes -o ConnectTimeout=10 -o UpdateHostKeys=no -- ";
  line += shell_quote(where.node_user + "@" + address);
  line += ' ';
  line += shell_quote(remote);
  return operator_command(line, where);
}

// mkdir without -p fails when the folder is already there, and "&&" then keeps cat from
// overwriting its sensors.txt.
command push_command(const exp_record& record, const node_entry& node, const site& where) {
  const std::string group = group_name(record.exp_id);
  command push =
      node_command(node.address, "mkdir " + group + " && cat > " + group + "/sensors.txt", where);
  // The sensor names travel on standard input only: no shell ever reads them.
  std::string input;
  // One name per line. A node without sensors still gets an input, an empty one, so cat ends at
  // once and leaves an empty file.
  for (const std::string& sensor : node.sensors) input += sensor + "\n";
  push.input = input;
  push.journal_id = experiment_journal_id(record.exp_id);
  push.tail_max = PUSH_TAIL_MAX;
  push.tail_on_failure = true;
  push.tail_group = where.scheduler_group;
  return push;
}

// The remote line tells its own failures by exit statuses that exit_outcome knows. Its standard
// output is the archive itself, so what "command -v" prints must go to /dev/null. With exec, tar
// takes the shell's place and its status becomes the one ssh returns; -C makes the archive's names
// relative to the results folder.
command collect_command(int32_t exp_id, const std::string& address, const site& where) {
  const std::string results = group_name(exp_id) + "/results";
  command collect =
      node_command(address,
                   "test -d " + results + " || exit " + std::to_string(COLLECT_NO_FOLDER) +
                       "; command -v tar >/dev/null 2>&1 || exit " +
                       std::to_string(COLLECT_NO_TAR) + "; exec tar cf - -C " + results + " .",
                   where);
  collect.journal_id = experiment_journal_id(exp_id);
  return collect;
}

command launch_command(const exp_record& record, int32_t seconds, const site& where) {
  return playbook_command(where.playbook, inventory_path(record.exp_id, where), record, seconds,
                          where);
}

// Two layers of quoting, each for its own reader: kv_quote keeps the dir one value within the
// key=value list, then shell_quote keeps that whole list one argument for the operator's shell.
// Their order can't be swapped.
command playbook_command(const std::string& playbook, const std::string& inventory,
                         const exp_record& record, int32_t seconds, const site& where) {
  std::string vars = "servernames=";
  vars += group_name(record.exp_id);
  vars += " exp_duration=";
  vars += std::to_string(seconds);
  vars += " binary_dir=";
  vars += kv_quote(text_or_empty(record.dir));
  std::string line = "ansible-playbook ";
  line += shell_quote(playbook);
  line += " -i ";
  line += shell_quote(inventory);
  line += " --extra-vars ";
  line += shell_quote(vars);
  command launch = operator_command(line, where);
  launch.journal_id = experiment_journal_id(record.exp_id);
  // A recorded playbook's keeper writes its tail in the run's folder.
  launch.tail_max = TAIL_MAX;
  // tail_on_failure stays false here, unlike in push_command, so the tail is kept for a playbook
  // that exits 0 as well.
  launch.tail_name = PLAYBOOK_TAIL;
  launch.tail_group = where.scheduler_group;
  return launch;
}

namespace {

// An IP literal of family in the one form inet_ntop gives ("::0:1" and "::1" are one
// host); nothing when text is not one.
std::optional<std::string> canonical_ip(int family, const std::string& text) {
  // Sized for IPv6, the larger of the two families, so an IPv4 address fits too.
  in6_addr bytes{};
  if (inet_pton(family, text.c_str(), &bytes) != 1) return std::nullopt;
  std::string out(INET6_ADDRSTRLEN, '\0');
  if (!inet_ntop(family, &bytes, out.data(), static_cast<socklen_t>(out.size())))
    return std::nullopt;
  // Cut at the terminating zero: with the buffer's spare bytes left on, the key would differ from
  // the same address written plainly.
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

// Gives one key for the different spellings of an address, trying IPv6, then IPv4, then a host
// name.
std::string node_key(const std::string& address) {
  // An IPv6 literal's zone names an interface, whose case counts: it is kept as written.
  const size_t zone = address.find('%');
  // Only the part before '%' is brought to its one form: "fe80::0:1%eth0" gives "fe80::1%eth0".
  // Without a zone, substr takes the whole address.
  if (std::optional<std::string> ip = canonical_ip(AF_INET6, address.substr(0, zone)))
    return zone == std::string::npos ? *ip : *ip + address.substr(zone);
  std::string key = address;
  // A host name may end with the root's dot: "Node1." and "node1" give the same key. One dot is
  // dropped, before the IPv4 check.
  if (!key.empty() && key.back() == '.') key.pop_back();
  if (std::optional<std::string> ip = canonical_ip(AF_INET, key)) return *ip;
  // Only ASCII letters are lowered, whatever the locale; other bytes stay as they are.
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::string ssh_failure_reason(std::string_view output) {
  // The table's order decides, not the place in the output: with both a changed key and a failed
  // verification in it, the reason is "host key changed".
  for (const ssh_failure& f : ssh_failures) {
    if (output.find(f.said) != std::string_view::npos) return f.reason;
  }
  return "failed";
}
