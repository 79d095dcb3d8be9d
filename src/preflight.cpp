// zul-check --host: whether this host and the nodes of the waiting experiments are ready.
#include "preflight.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "deploy/capture.h"
#include "deploy/commands.h"
#include "deploy/facts.h"
#include "deploy/plan.h"
#include "deploy/quote.h"
#include "deploy/schedule.h"
#include "exp/description_file.h"
#include "exp/reader.h"
#include "text.h"

namespace {

// Tells whether a host is ready to run the deployments: it looks at programs, the operator
// account, files and folders, then at the experiments of a folder when one is given, then at the
// nodes those experiments would push to. run_host_check demands root and has check_everything fill
// one host_report; the printers only read that report. The host's checks come first because their
// result decides whether ssh can be tried at all, and the experiments come before the nodes
// because the node list is drawn from their plans. problem_count gives both the printed verdict
// and the exit status, for which the enumerators here are the values.
enum status { ready = 0, would_fail = 1, usage_error = 2 };

// Only missing and wrong count against the host. skipped marks a check that could not be made,
// such as the build image when no docker engine answers.
enum class state { ok, missing, wrong, skipped };

const char* state_name(state s) {
  switch (s) {
    case state::ok:
      return "ok";
    case state::missing:
      return "missing";
    case state::wrong:
      return "wrong";
    case state::skipped:
      return "skipped";
  }
  // Reached only by a value outside the enumerators; with no default in the switch, a compiler can
  // warn when a new state is not handled.
  return "";
}

bool is_problem(state s) {
  return s == state::missing || s == state::wrong;
}

/// One requirement of the host and what was found of it.
struct finding {
  // Findings are built by position, as in {state::ok, name, *file, ""}, so a change in the order
  // of these four fields would silently swap texts in the report.
  state st = state::ok;
  std::string subject;
  std::string detail;
  std::string advice;  // what to do about it; empty when nothing
};

/// One waiting experiment and the plan's verdict on it.
struct exp_finding {
  std::string path;
  state st = state::ok;
  // While false, the fields below keep their defaults and mean nothing: the text and the JSON
  // leave them out.
  bool read = false;
  int32_t exp_id = 0;
  std::string name;
  bool due = false;
  std::optional<std::string> start;  // absent when no date reads as one: due at once
  bool build = false;
  std::vector<std::string> addresses;  // the nodes it would push to, in table order
  // One entry is enough to make the experiment wrong; for a file that could not be read it is the
  // reason.
  std::vector<std::string> reports;
};

/// One distinct node address of the waiting experiments, and whether ssh reached it.
struct node_finding {
  std::string address;
  // The indices point into host_report::exps, so that vector must not be reordered or shortened
  // once distinct_nodes has run.
  std::vector<size_t> users;  // indices of the experiments that use it
  bool probed = false;
  bool reached = false;
  bool key_added = false;  // the operator's ssh configuration added its host key
  std::string reason;      // why it was not reached
  std::string said;        // ssh's last line, or how the probe ended
};

struct host_report {
  std::vector<finding> checks;
  // Absent when no folder was asked for: exps and nodes then stay empty, the text has no node
  // summary and the JSON shows null.
  std::optional<std::string> folder;
  std::vector<exp_finding> exps;
  std::vector<node_finding> nodes;
  std::string not_probed;  // why the nodes were not probed; empty when they were
};

// --- Running commands with their output kept.

batch_limits probe_limits(const site& where) {
  // The login checks, the image check and the node probes share the limits of the pushes; end_text
  // relies on this when it names the deadline.
  return {where.push_parallel, where.push_deadline, where.push_kill_grace};
}

// end.value is an exit status or a signal number depending on the kind. The ended text quotes
// push_deadline, which is right only for commands run under probe_limits.
std::string end_text(const command_end& end, const site& where) {
  switch (end.kind) {
    case end_kind::not_run:
      return "could not be started";
    case end_kind::exited:
      return "exit status " + std::to_string(end.value);
    case end_kind::signalled:
      return "killed by signal " + std::to_string(end.value);
    case end_kind::ended:
      return "no end after " + std::to_string(where.push_deadline) + " s, ended";
  }
  return "";
}

// Drops trailing white space and blank lines but keeps indentation: "a \r\n\n  b\n" gives "a" and
// "  b". ssh ends its messages with a carriage return, which would otherwise reach the report.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || is_c_space(line.back()))) line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string last_line(std::string_view text) {
  const std::vector<std::string> lines = lines_of(text);
  return lines.empty() ? "" : lines.back();
}

std::string first_line(std::string_view text) {
  const std::vector<std::string> lines = lines_of(text);
  return lines.empty() ? "" : lines.front();
}

// --- The host's requirements.

std::optional<std::string> find_on_path(const std::string& name) {
  const char* env = std::getenv("PATH");
  // posix_spawnp's own search path when PATH is not set.
  const std::string path = env ? env : "/bin:/usr/bin";
  // Walks the entries between colons. An empty entry means the current folder, so "/bin::/sbin"
  // tries /bin, then ".", then /sbin. With a final colon, start ends up equal to the length, where
  // substr still validly gives one last empty entry.
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    const std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    const std::string file = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    // A folder can pass the X_OK test too, so the entry must also be a regular file; stat follows
    // links, so a link to a program counts.
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
      return file;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

finding program_finding(const std::string& name, const std::string& advice) {
  const std::optional<std::string> file = find_on_path(name);
  if (file) return {state::ok, name, *file, ""};
  return {state::missing, name, "not on the search path", advice};
}

// Takes the name after the last slash; without a slash rfind gives npos, and npos + 1 wraps to 0,
// so the whole text is the name. "/usr/sbin/nologin" is refused by name although it can be
// executed, and a shell that is gone fails the access test.
bool runs_commands(const std::string& shell) {
  const std::string base = shell.substr(shell.rfind('/') + 1);
  return base != "nologin" && base != "false" && access(shell.c_str(), X_OK) == 0;
}

finding account_finding(const site& where) {
  finding f{state::ok, "operator account " + where.operator_user, "", ""};
  // The result points to storage that a later account lookup may overwrite, so it is used here and
  // not kept.
  const passwd* pw = getpwnam(where.operator_user.c_str());
  if (!pw) {
    f.st = state::missing;
    f.detail = "no such account";
    f.advice = "create it: useradd --create-home --shell /bin/bash " + where.operator_user;
    return f;
  }
  // An empty shell field in the account database stands for /bin/sh.
  const std::string shell = pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
  f.detail = "login shell " + shown(shell);
  if (!runs_commands(shell)) {
    f.st = state::wrong;
    f.detail += " runs no commands";
    f.advice = "give it a real one: usermod --shell /bin/bash " + where.operator_user;
  }
  return f;
}

finding login_program_finding(const std::string& name, const captured& c, const std::string& advice,
                              const site& where) {
  const std::string subject = name + " for " + where.operator_user;
  // The login shell's profile may print text of its own first, so the path found is taken from the
  // last line.
  if (succeeded(c)) return {state::ok, subject, shown(last_line(c.text)), ""};
  // Exit status 1 is taken as the shell's answer that it does not know the name; any other failure
  // is put down to the login shell or runuser, and the advice differs accordingly.
  if (c.end.kind == end_kind::exited && c.end.value == 1)
    return {state::missing, subject, "not found in its login environment", advice};
  return {state::wrong, subject,
          "runuser -l " + where.operator_user + ": " + end_text(c.end, where),
          "make its login shell run commands unattended"};
}

bool holds(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// The exit status does not tell an absent image from an engine that is down, so the message
// decides. A silent engine says nothing about the image, hence skipped, which is not counted as a
// problem.
finding image_finding(const captured& c, const site& where) {
  finding f{state::ok, "build image " + where.build_image, "", ""};
  if (succeeded(c)) return f;
  const std::string said = shown(first_line(c.text));
  if (holds(c.text, "No such image")) {
    f.st = state::missing;
    f.detail = "not in the docker engine";
    f.advice = "build or load it: \"arm\" experiments without out.bin are built with it";
  } else if (holds(c.text, "Cannot connect to the Docker daemon") ||
             holds(c.text, "Is the docker daemon running") ||
             holds(c.text, "error during connect")) {
    f.st = state::skipped;
    f.detail = "no docker engine answers (" + said + ")";
    f.advice = "start the engine and check again";
  } else {
    f.st = state::wrong;
    // A command that printed nothing is described by how it ended, for example "docker image
    // inspect: exit status 1".
    f.detail = "docker image inspect: " + (said.empty() ? end_text(c.end, where) : said);
  }
  return f;
}

// Stats the path; the finding when it is missing (with the advice) or of the wrong kind.
std::optional<finding> path_problem(const std::string& subject, const std::string& path,
                                    bool folder, const std::string& advice) {
  struct stat st {};
  // stat follows links, so a link to the right kind of file passes. errno is read at once, before
  // another call can change it.
  if (stat(path.c_str(), &st) != 0)
    return finding{state::missing, subject, std::strerror(errno), advice};
  if (folder && !S_ISDIR(st.st_mode)) return finding{state::wrong, subject, "not a folder", ""};
  if (!folder && !S_ISREG(st.st_mode))
    return finding{state::wrong, subject, "not a regular file", ""};
  return std::nullopt;
}

// readable is absent when no command could run as the operator. The path then passes on its kind
// alone, and the skipped or failed findings before it show why the access was not tried.
finding operator_access(const std::string& subject, const std::optional<captured>& readable,
                        const std::string& advice, const site& where) {
  if (readable && !succeeded(*readable))
    return {state::wrong, subject, where.operator_user + " cannot read it", advice};
  return {state::ok, subject, "", ""};
}

finding playbook_finding(const std::optional<captured>& readable, const site& where) {
  const std::string subject = "playbook " + shown(where.playbook);
  // The path is looked at before the operator's access: test -r fails on a missing file as well,
  // and would have it reported as unreadable.
  if (auto p = path_problem(subject, where.playbook, false, "install the playbook there"))
    return *p;
  return operator_access(subject, readable, "ansible-playbook reads it as " + where.operator_user,
                         where);
}

finding files_root_finding(const std::optional<captured>& readable, const site& where) {
  const std::string subject = "files root " + shown(where.files_root);
  // As for the playbook, existence and kind come first, so the advice on access is given only for
  // a folder that is there.
  if (auto p = path_problem(subject, where.files_root, true,
                            "create it: mkdir -p " + shown(where.files_root)))
    return *p;
  return operator_access(subject, readable,
                         "ansible-playbook copies out.bin from there as " + where.operator_user +
                             ": give it read and search access",
                         where);
}

finding inventory_finding(const site& where) {
  const std::string subject = "inventory folder " + shown(where.inventory_dir);
  // The inventory fact is the only one taken from the result, so an empty record will do.
  const checked_fact f = gather_facts(exp_record{}, where, fact_finder::service).inventory;
  if (f.state == fact::yes) return {state::ok, subject, "", ""};
  // Only an absent folder gets the mkdir advice; every other error is reported as wrong, with its
  // errno text.
  if (f.error == ENOENT) {
    return {state::missing, subject, std::strerror(f.error),
            "create it: mkdir -p " + shown(where.inventory_dir)};
  }
  return {state::wrong, subject, std::strerror(f.error),
          "make it a folder that root can write into"};
}

/// What the host offers: the findings, and whether ssh can run as the operator.
bool check_host(const site& where, std::vector<finding>& checks) {
  // Each flag below is read from checks.back(), so it must directly follow the push of its own
  // finding.
  checks.push_back(program_finding(
      "docker", "install the docker client: \"arm\" experiments are built with it"));
  const bool docker = checks.back().st == state::ok;
  checks.push_back(program_finding("runuser", "install util-linux"));
  const bool runuser = checks.back().st == state::ok;
  checks.push_back(account_finding(where));
  // Commands run as the operator need both runuser and an account whose shell runs commands;
  // without either, none of them is tried.
  const bool as_op = runuser && checks.back().st == state::ok;

  // The results are read by position: ssh, ansible-playbook, playbook and files root at 0 to 3
  // when as_op holds, and the image last. A new command must keep these places.
  std::vector<command> cmds;
  if (as_op) {
    cmds.push_back(operator_command("command -v ssh", where));
    cmds.push_back(operator_command("command -v ansible-playbook", where));
    // The path becomes part of a shell command line, so it is quoted to stay one word whatever
    // characters it holds.
    cmds.push_back(operator_command("test -r " + shell_quote(where.playbook), where));
    cmds.push_back(operator_command(
        "test -r " + shell_quote(where.files_root) + " && test -x " + shell_quote(where.files_root),
        where));
  }
  if (docker) {
    cmds.push_back(
        {{"docker", "image", "inspect", "--format", "{{.Id}}", where.build_image}, std::nullopt});
  }
  const std::vector<captured> got = run_captured(std::move(cmds), probe_limits(where));

  bool ssh = false;
  std::optional<captured> playbook_read, files_read;
  if (as_op) {
    checks.push_back(login_program_finding("ssh", got[0], "install openssh-client", where));
    ssh = checks.back().st == state::ok;
    checks.push_back(
        login_program_finding("ansible-playbook", got[1], "install ansible-core", where));
    playbook_read = got[2];
    files_read = got[3];
  } else {
    // The two programs still get a line each, so the report shows that they were not looked at
    // instead of dropping them.
    const std::string why = "needs runuser and the operator account";
    checks.push_back({state::skipped, "ssh for " + where.operator_user, why, ""});
    checks.push_back({state::skipped, "ansible-playbook for " + where.operator_user, why, ""});
  }
  // The image command was added last, so back() finds it both at index 4 and, without the
  // operator's commands, at index 0. Without the client there is no result to read, and the docker
  // finding already counts as the problem.
  if (docker) checks.push_back(image_finding(got.back(), where));
  checks.push_back(playbook_finding(playbook_read, where));
  checks.push_back(inventory_finding(where));
  checks.push_back(files_root_finding(files_read, where));
  return as_op && ssh;
}

// --- The waiting experiments.

exp_finding check_experiment(const std::string& path, const site& where, time_t now) {
  exp_finding e;
  e.path = path;
  // Opened as the service opens it: never through a link, never blocking on a FIFO.
  opened_description file;
  std::string content;
  int error = open_description(AT_FDCWD, path, false, file);
  // Read only after a successful open; either step's errno ends in the same report.
  if (error == 0) error = read_description(file, content);
  if (error != 0) {
    e.st = state::wrong;
    // ENODEV is reworded because its usual text, about a device, would not tell the reader that
    // the entry is of the wrong kind.
    const std::string why = error == ENODEV ? "not a regular file" : std::strerror(error);
    e.reports.push_back("cannot be read: " + why + "; the service skips it");
    return e;
  }
  const exp_record r = parse_description(content);
  // The plan is only computed here and never carried out: nothing is built, pushed or launched.
  // now comes from the caller, so all files of a folder are judged at the same moment.
  const deployment_plan plan = plan_for(r, where, now, fact_finder::service);
  e.read = true;
  e.exp_id = r.exp_id;
  e.name = text_or_empty(r.name);
  e.due = plan.due;
  if (date_readable(r)) e.start = format_local(start_time(r), "%Y-%m-%d %H:%M %Z");
  e.build = plan.build;
  // plan.pushes holds indices into r.nodes, so only the nodes that the plan would push to are
  // listed and later probed.
  for (int i : plan.pushes) e.addresses.push_back(r.nodes[static_cast<size_t>(i)].address);
  // The three lists are joined in this order, and any entry, even one about something left
  // unchecked, makes the experiment wrong.
  for (const auto* list : {&plan.content_reports, &plan.host_reports, &plan.unchecked})
    e.reports.insert(e.reports.end(), list->begin(), list->end());
  e.st = e.reports.empty() ? state::ok : state::wrong;
  return e;
}

/// The folder's experiments; a finding when it cannot be listed.
std::optional<finding> check_folder(const std::string& folder, const site& where, time_t now,
                                    std::vector<exp_finding>& exps) {
  int error = 0;
  const std::vector<std::string> names = listed_descriptions(folder, error);
  if (error) {
    // The caller adds this finding to the host's checks, so a folder that cannot be listed counts
    // as a problem instead of looking empty.
    return finding{error == ENOENT ? state::missing : state::wrong, "drop folder " + shown(folder),
                   std::strerror(error), ""};
  }
  for (const std::string& name : names)
    exps.push_back(check_experiment(join_path(folder, name), where, now));
  return std::nullopt;
}

// One entry per address as written: the pushes use it so, and two spellings of one host can
// fare differently (an address with a final dot is a name to resolve).
std::vector<node_finding> distinct_nodes(const std::vector<exp_finding>& exps) {
  std::vector<node_finding> nodes;
  std::map<std::string, size_t> by_address;
  for (size_t e = 0; e < exps.size(); ++e) {
    for (const std::string& address : exps[e].addresses) {
      // nodes.size() is the index a new entry is about to get; for a known address try_emplace
      // leaves the stored index alone. If experiment 0 uses A and B and experiment 1 uses B, the
      // result is A with users {0} and B with users {0, 1}.
      auto [at, added] = by_address.try_emplace(address, nodes.size());
      if (added) nodes.push_back({address, {}, false, false, false, "", ""});
      std::vector<size_t>& users = nodes[at->second].users;
      // An experiment may name an address twice but is listed once. Comparing with the last user
      // is enough because e only grows.
      if (users.empty() || users.back() != e) users.push_back(e);
    }
  }
  return nodes;
}

// --- The nodes' reach.

struct ssh_failure {
  const char* said;
  // reach_advice compares this wording literally, so a reason changed here must be changed there
  // too, or its advice disappears.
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

// Gives advice for each reason of ssh_failures. Any other, such as "failed", gets none, and
// line_of then leaves that part out.
std::string reach_advice(const std::string& reason, const std::string& address, const site& where) {
  // runuser takes the command as the single argument of -c, which is why the ssh commands below
  // are quoted whole.
  const std::string as = "runuser -l " + where.operator_user + " -c ";
  const std::string target = where.node_user + "@" + address;
  if (reason == "host key unknown")
    return "compare its host key and accept it: " + as + shell_quote("ssh " + target + " true");
  if (reason == "host key changed") {
    return "the node's host key is not the one in " + where.operator_user +
           "'s known_hosts: find out why before replacing it";
  }
  if (reason == "permission denied") {
    return "let " + where.node_user + " accept " + where.operator_user + "'s key: " + as +
           shell_quote("ssh-copy-id " + target);
  }
  if (reason == "refused")
    return "nothing takes ssh connections there: is the node's sshd running?";
  if (reason == "timeout") return "the node does not answer: is it up and on the network?";
  if (reason == "name not resolved") return "correct the address in the description files";
  return "";
}

void settle_probe(node_finding& n, const captured& c, const site& where) {
  n.probed = true;
  // Looked for before the outcome: ssh may record the key and still fail later, for instance at
  // the login, and the known_hosts file has changed all the same.
  n.key_added = holds(c.text, "Permanently added");
  if (succeeded(c)) {
    n.reached = true;
    return;
  }
  n.said = last_line(c.text);
  // A probe stopped at the deadline is a timeout whatever it printed before, so its output is not
  // searched. It shares the reason with ssh's own "timed out", and so the advice.
  if (c.end.kind == end_kind::ended) {
    n.reason = "timeout";
    n.said = end_text(c.end, where);
  } else {
    n.reason = ssh_failure_reason(c.text);
    // ssh can fail without a word; the report then tells how it ended.
    if (n.said.empty()) n.said = end_text(c.end, where);
  }
}

// The push's own ssh with the command true: it writes nothing on the node.
void probe_nodes(std::vector<node_finding>& nodes, const site& where) {
  std::vector<command> cmds;
  cmds.reserve(nodes.size());
  for (const node_finding& n : nodes) cmds.push_back(node_command(n.address, "true", where));
  // Result i belongs to command i, and so to node i; the loop below depends on that order.
  const std::vector<captured> got = run_captured(std::move(cmds), probe_limits(where));
  for (size_t i = 0; i < nodes.size(); ++i) settle_probe(nodes[i], got[i], where);
}

// --- The report.

int problem_count(const host_report& r) {
  int n = 0;
  for (const finding& f : r.checks) n += is_problem(f.st);
  for (const exp_finding& e : r.exps) n += is_problem(e.st);
  for (const node_finding& node : r.nodes) n += node.probed && !node.reached;
  return n;
}

std::string exp_label(const exp_finding& e) {
  if (!e.read) return shown(e.path);
  // The leading :: selects the program's own function; an unqualified call with a std::string
  // could also find std::quoted through its argument.
  return "exp " + std::to_string(e.exp_id) + " " + ::quoted(e.name) + " (" + shown(e.path) + ")";
}

// Gives for example "due, built first, 2 nodes". An unread file has no plan to describe, and its
// report line says why.
std::string exp_detail(const exp_finding& e) {
  if (!e.read) return "";
  const size_t n = e.addresses.size();
  std::string text = e.due ? "due" : "starts " + e.start.value_or("");
  if (e.build) text += ", built first";
  return text + ", " + std::to_string(n) + (n == 1 ? " node" : " nodes");
}

std::string line_of(state st, const std::string& subject, const std::string& detail,
                    const std::string& advice) {
  std::string line = state_name(st);
  // Pads the state to a column of 8: the longest names have 7 letters, so a space always follows.
  // A longer name would be cut. print_text indents the reports by the same 8 spaces.
  line.resize(8, ' ');
  line += subject;
  if (!detail.empty()) line += ": " + detail;
  if (!advice.empty()) line += "; " + advice;
  return line + "\n";
}

std::string users_text(const node_finding& n, const std::vector<exp_finding>& exps) {
  std::string text = "used by ";
  for (size_t i = 0; i < n.users.size(); ++i) text += (i ? ", " : "") + exp_label(exps[n.users[i]]);
  return text;
}

void print_node(const node_finding& n, const host_report& r, const site& where, FILE* out) {
  const std::string subject = "node " + shown(n.address);
  // A node reached without a new host key gets no line of its own and shows only in the summary's
  // count.
  if (n.reached && n.key_added) {
    put(out, line_of(state::ok, subject,
                     "reached; ssh added its host key to " + where.operator_user +
                         "'s known_hosts, as that account's ssh configuration says",
                     ""));
  } else if (!n.reached) {
    const std::string detail = n.reason + " (" + shown(n.said) + "); " + users_text(n, r.exps);
    put(out, line_of(state::wrong, subject, detail, reach_advice(n.reason, n.address, where)));
  }
}

// With four nodes, one reached, two refusing and one silent, the line ends in "1 reached, 3
// unreachable (2 refused, 1 timeout)". The map puts the reasons in alphabetical order.
std::string nodes_summary(const host_report& r) {
  const size_t total = r.nodes.size();
  std::string line = "nodes: " + std::to_string(total) + " of the waiting experiments";
  // Returns before counting, since nodes that were never tried would otherwise be summed up as
  // unreachable.
  if (!r.not_probed.empty()) return line + ", not probed: " + r.not_probed + "\n";
  std::map<std::string, int> reasons;
  int reached = 0;
  for (const node_finding& n : r.nodes) {
    if (n.reached) {
      ++reached;
    } else {
      ++reasons[n.reason];
    }
  }
  line += ", " + std::to_string(reached) + " reached, " + std::to_string(total - reached) +
          " unreachable";
  std::string why;
  for (const auto& [reason, count] : reasons) {
    why += (why.empty() ? "" : ", ") + std::to_string(count) + " " + reason;
  }
  return line + (why.empty() ? "" : " (" + why + ")") + "\n";
}

void print_text(const host_report& r, const site& where, FILE* out) {
  for (const finding& f : r.checks) put(out, line_of(f.st, f.subject, f.detail, f.advice));
  for (const exp_finding& e : r.exps) {
    put(out, line_of(e.st, exp_label(e), exp_detail(e), ""));
    for (const std::string& report : e.reports) put(out, "        " + report + "\n");
  }
  for (const node_finding& n : r.nodes) print_node(n, r, where, out);
  // Depends on the folder being asked for, not on nodes being found, so a folder without any still
  // gets a line with zeros.
  if (r.folder) put(out, nodes_summary(r));
  const int problems = problem_count(r);
  put(out, problems == 0 ? std::string("ready\n")
                         : "not ready: " + std::to_string(problems) +
                               (problems == 1 ? " problem\n" : " problems\n"));
}

nlohmann::json json_of(const finding& f) {
  // The library makes an object of a braced list when every element is a pair that begins with a
  // string; one element of another shape would turn it into an array.
  return {{"state", state_name(f.st)},
          {"subject", f.subject},
          {"detail", f.detail},
          {"advice", f.advice}};
}

nlohmann::json json_of(const exp_finding& e) {
  nlohmann::json j = {{"file", e.path}, {"state", state_name(e.st)}, {"reports", e.reports}};
  // A file that was not read has only its path, state and reports, so a reader of the JSON must
  // not count on the other keys.
  if (!e.read) return j;
  j.update({{"exp_id", e.exp_id},
            {"name", e.name},
            {"due", e.due},
            {"start", e.start ? nlohmann::json(*e.start) : nlohmann::json()},
            {"build", e.build},
            {"nodes", e.addresses}});
  return j;
}

nlohmann::json json_of(const node_finding& n, const host_report& r) {
  nlohmann::json users = nlohmann::json::array();
  // Turns the indices back into paths and numbers, so the JSON can be used without knowing the
  // order of the experiments.
  for (size_t u : n.users)
    users.push_back({{"file", r.exps[u].path}, {"exp_id", r.exps[u].exp_id}});
  nlohmann::json j = {
      {"address", n.address}, {"probed", n.probed}, {"reached", n.reached}, {"experiments", users}};
  // These two keys exist only for a probe that failed.
  if (n.probed && !n.reached) j.update({{"reason", n.reason}, {"ssh", n.said}});
  // Present only when true; a missing key means that no key was seen to be added.
  if (n.key_added) j["host_key_added"] = true;
  return j;
}

void print_json(const host_report& r, FILE* out) {
  nlohmann::json doc = {{"ready", problem_count(r) == 0}, {"problems", problem_count(r)}};
  // Set to an empty array first, because a new JSON value is null and would stay so when there is
  // nothing to append; the same goes for the lists below.
  doc["checks"] = nlohmann::json::array();
  for (const finding& f : r.checks) doc["checks"].push_back(json_of(f));
  doc["folder"] = r.folder ? nlohmann::json(*r.folder) : nlohmann::json();
  doc["experiments"] = nlohmann::json::array();
  for (const exp_finding& e : r.exps) doc["experiments"].push_back(json_of(e));
  doc["nodes"] = nlohmann::json::array();
  for (const node_finding& n : r.nodes) doc["nodes"].push_back(json_of(n, r));
  if (!r.not_probed.empty()) doc["nodes_not_probed"] = r.not_probed;
  // Texts are byte strings: what is not UTF-8 shows as U+FFFD instead of failing the output.
  put(out, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

host_report check_everything(const std::optional<std::string>& folder, const site& where) {
  host_report r;
  r.folder = folder;
  // Runs with or without a folder, and must come first because its result guards the probes.
  const bool ssh_runs = check_host(where, r.checks);
  if (!folder) return r;
  // A folder that cannot be listed leaves r.exps empty, so the steps below find no nodes and probe
  // nothing.
  if (auto problem = check_folder(*folder, where, std::time(nullptr), r.exps))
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
  // Tested before any check, so without root nothing is run and nothing goes to out; the exit
  // status 2 differs from that of a host that is not ready.
  if (geteuid() != 0) {
    put(err,
        "zul-check: --host checks the host as the service uses it, through runuser and "
        "below " +
            where.inventory_dir +
            ", which only root can do: run it as root (sudo zul-check --host ...)\n");
    return usage_error;
  }
  const host_report r = check_everything(folder, where);
  if (json) {
    print_json(r, out);
  } else {
    print_text(r, where, out);
  }
  std::fflush(out);
  // Skipped findings do not change the result: a host with only ok and skipped lines prints
  // "ready" and gives 0.
  return problem_count(r) == 0 ? ready : would_fail;
}

// Searches the whole output, not just its last line, and the order of the table settles several
// matches. "failed" stands for a message the table does not know; print_node then still shows
// ssh's last line beside it.
std::string ssh_failure_reason(std::string_view output) {
  for (const ssh_failure& f : ssh_failures) {
    if (holds(output, f.said)) return f.reason;
  }
  return "failed";
}
