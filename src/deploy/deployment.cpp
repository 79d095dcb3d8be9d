// The deployment sequence: build, push to every node, inventory, background launch.
#include "deploy/deployment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "deploy/quote.h"
#include "deploy/schedule.h"
#include "exp/validate.h"
#include "fd.h"
#include "text.h"

namespace {

// What happens next to a refused file, for the operator.
constexpr std::string_view refused_next =
    "; nothing runs, and the file stays in the folder until it is changed";

// An unset field reads as empty text; the static gives that case a string to refer to that
// outlives the call.
const std::string& text_or_empty(const text& t) {
  static const std::string empty;
  return t ? *t : empty;
}

// The inventory's section header and file name, the playbook's servernames and the folder made on
// each node all take this name, so they change together. An exp_id of 7 gives exp_7.
std::string group_name(int32_t exp_id) {
  std::string name = "exp_";
  name += std::to_string(exp_id);
  return name;
}

// The arch is tested first, so a record with another arch, or none, never has its out.bin looked
// at.
bool wants_build(const exp_record& record, const site& where) {
  return record.arch && *record.arch == "arm" && binary_not_present(record, where) == 1;
}

std::vector<std::string> refusal_reports(const std::vector<problem>& problems) {
  std::vector<std::string> reports;
  for (const problem& p : problems) {
    // The other kinds are passed over: their reports say that the rest deploys, which is untrue
    // once one problem refuses the experiment.
    if (p.kind == problem_kind::refuses)
      reports.push_back("refused: " + p.text + std::string(refused_next));
  }
  return reports;
}

// Nodes left out and capacity cuts: the experiment deploys, without what they name.
std::vector<std::string> partial_reports(const std::vector<problem>& problems) {
  std::vector<std::string> reports;
  for (const problem& p : problems) {
    if (p.kind == problem_kind::leaves_node_out) {
      reports.push_back(p.text +
                        "; that node is left out of the push and the inventory, the others deploy");
    } else if (p.kind == problem_kind::capacity) {
      reports.push_back(p.text + "; the rest deploys");
    }
  }
  return reports;
}

std::string nothing_to_build_report(const exp_record& record) {
  std::string text = "refused: nothing to build: arch is \"arm\", ";
  text += quoted(text_or_empty(record.dir));
  text += " holds no readable out.bin and no file is given";
  text += refused_next;
  return text;
}

// Checked before anything runs, so that a missing folder costs no build and no push.
int inventory_dir_error(const site& where) {
  struct stat st {};
  if (stat(where.inventory_dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // AT_EACCESS asks for the effective user, the one open will be judged by; creating a file in a
  // folder takes both write and search permission.
  if (faccessat(AT_FDCWD, where.inventory_dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

std::string inventory_dir_report(const site& where, int err) {
  return "cannot write into the inventory folder " + where.inventory_dir + ": " +
         std::strerror(err) +
         "; nothing runs, and the experiment starts at the first scan that finds the folder "
         "writable";
}

// For exp_id 7, a node n1 and the node user pi, the text is the line [exp_7] followed by the line
// n1 ansible_user=pi.
std::string inventory_text(const exp_record& record, const std::vector<problem>& problems,
                           const site& where) {
  std::string out = "[";
  out += group_name(record.exp_id);
  out += "]\n";
  for (int i = 0; i < node_count(record); ++i) {
    // The index counts all nodes of the record, skipped ones included, and push_nodes makes the
    // same test, so the nodes listed are those pushed to.
    if (node_left_out(problems, i)) continue;
    out += record.nodes[static_cast<size_t>(i)].address + " ansible_user=" + where.node_user + "\n";
  }
  return out;
}

// One write may take only part of the data: if it takes 4 of 10 bytes, the view shrinks to the
// last 6 and the loop goes on.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write took nothing, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Gives 0 or the errno of the failing step; close counts, since a full disk may show only there.
int write_inventory(const std::string& path, const std::string& content) {
  // O_TRUNC empties the file an earlier try left, so a retry never appends to old lines.
  unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return errno;
  if (int err = write_all(fd.fd, content)) return err;
  return fd.reset();
}

std::string inventory_write_report(const std::string& path, int err) {
  return "cannot write the inventory " + path + ": " + std::strerror(err) +
         "; the playbook is not launched, and the experiment is deployed again at the next scan";
}

// The result of a push is not looked at: a node whose push fails still gets its line in the
// inventory.
void push_nodes(const exp_record& record, const std::vector<problem>& problems, const site& where) {
  for (int i = 0; i < node_count(record); ++i) {
    if (node_left_out(problems, i)) continue;
    exec_prog(push_command(record, record.nodes[static_cast<size_t>(i)], where));
  }
}

}  // namespace

int binary_not_present(const exp_record& record, const site& where) {
  // The parts are joined as they are, so the slash between root and folder must come from one of
  // them.
  const std::string path = where.files_root + text_or_empty(record.dir) + "/out.bin";
  // O_NONBLOCK: a FIFO in the experiment's folder must not stop the scan.
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // Whatever makes the open fail counts as absent, a lacking permission too; the content is not
  // read, so an empty out.bin counts as present.
  return fd.valid() ? 0 : 1;
}

// The folder must end in a slash: "/inv/" with 7 gives /inv/exp_7.hosts, while "/inv" would give
// /invexp_7.hosts, outside the folder that inventory_dir_error checked.
std::string inventory_path(int32_t exp_id, const site& where) {
  std::string path = where.inventory_dir;
  path += group_name(exp_id);
  path += ".hosts";
  return path;
}

// The container sees the files root as /exp, so SRC_DIR is passed without the host's root in
// front. Each value is an argument of its own and needs no shell quoting, unlike in push_command.
command build_command(const exp_record& record, const site& where) {
  return {{"docker", "run", "--rm", "-v", where.files_root + ":/exp", "-e",
           "SRC_NAME=" + text_or_empty(record.file), "-e", "SRC_DIR=" + text_or_empty(record.dir),
           where.build_image},
          std::nullopt};
}

// Two shells read this command: the operator's login shell takes the line, and the node's shell
// takes remote. Quoting remote keeps its && and > from acting on this host.
command push_command(const exp_record& record, const node_entry& node, const site& where) {
  const std::string group = group_name(record.exp_id);
  const std::string remote = "mkdir " + group + " && cat > " + group + "/sensors.txt";
  // BatchMode makes ssh fail rather than wait for a password nobody will type, and -- ends its
  // options before the destination.
  std::string line = "ssh -o BatchMode=yes -o ConnectTimeout=10 -- ";
  line += shell_quote(where.node_user + "@" + node.address);
  line += ' ';
  line += shell_quote(remote);
  // The sensor names travel on standard input only: no shell ever reads them.
  std::string input;
  for (const std::string& sensor : node.sensors) input += sensor + "\n";
  return {{"runuser", "-l", where.operator_user, "-c", line}, input};
}

command launch_command(const exp_record& record, int32_t seconds, const site& where) {
  std::string vars = "servernames=";
  vars += group_name(record.exp_id);
  vars += " exp_duration=";
  vars += std::to_string(seconds);
  vars += " binary_dir=";
  // Quoted twice, for two readers: kv_quote keeps the folder one value within the key=value list,
  // and shell_quote below keeps the whole list one argument.
  vars += kv_quote(text_or_empty(record.dir));
  std::string line = "ansible-playbook ";
  line += shell_quote(where.playbook);
  line += " -i ";
  line += shell_quote(inventory_path(record.exp_id, where));
  line += " --extra-vars ";
  line += shell_quote(vars);
  return {{"runuser", "-l", where.operator_user, "-c", line}, std::nullopt};
}

deployment process_exp(const exp_record& record, const site& where, time_t now) {
  deployment d;
  if (!is_due(record, now)) return d;
  // Set before the checks, so that each early return from here on leaves the file in place; only
  // the last step replaces it.
  d.result = outcome::refused;
  const std::vector<problem> problems = validate(record);
  if (refuses(problems)) {
    d.reports = refusal_reports(problems);
    return d;
  }
  const bool build = wants_build(record, where);
  // A source file is required only when a build is due; with a readable out.bin the record may
  // leave it out.
  if (build && !record.file) {
    d.reports.push_back(nothing_to_build_report(record));
    return d;
  }
  if (int err = inventory_dir_error(where)) {
    d.reports.push_back(inventory_dir_report(where, err));
    return d;
  }
  // Filled in only after the checks have passed, since these reports promise that the rest
  // deploys.
  d.reports = partial_reports(problems);

  print_start_message(record);
  if (build) exec_prog(build_command(record, where));
  const int32_t seconds = process_time(record);
  push_nodes(record, problems, where);
  const std::string path = inventory_path(record.exp_id, where);
  // The playbook reads this file through -i, so it must be complete before the launch. On failure
  // the result stays refused although the build and pushes have run, and the next scan goes
  // through the sequence again.
  if (int err = write_inventory(path, inventory_text(record, problems, where))) {
    d.reports.push_back(inventory_write_report(path, err));
    return d;
  }
  exec_prog_background(launch_command(record, seconds, where));
  d.result = outcome::launched;
  return d;
}
