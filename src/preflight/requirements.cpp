// zul-check --host: the host's requirements, looked at as the service uses them.
#include "preflight/requirements.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "deploy/capture.h"
#include "deploy/commands.h"
#include "deploy/facts.h"
#include "deploy/quote.h"
#include "text.h"

namespace {

// Tries the search path's entries in order and gives the first match. It uses this process's own
// PATH and rights, so it says nothing about what the operator's login would find;
// login_program_finding covers that.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* env = std::getenv("PATH");
  // posix_spawnp's own search path when PATH is not set.
  const std::string path = env ? env : "/bin:/usr/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    // An empty entry stands for the current directory: "/usr/bin::/bin" tries /usr/bin, then ".",
    // then /bin. For the last entry end is npos, which substr takes as "up to the end".
    const std::string dir = path.substr(start, end == std::string::npos ? end : end - start);
    const std::string file = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    // The regular-file test is needed because access() with X_OK also succeeds on a folder that
    // may be searched. stat() follows links, so a link to a program counts.
    if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
      return file;
    // Tested after the lookup, so that the last entry, which has no colon behind it, is still
    // tried.
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

finding program_finding(const std::string& name, const std::string& advice) {
  const std::optional<std::string> file = find_on_path(name);
  if (file) return {finding_state::ok, name, *file, ""};
  return {finding_state::missing, name, "not on the search path", advice};
}

bool runs_commands(const std::string& shell) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the base name;
  // "/usr/sbin/nologin" gives "nologin".
  const std::string base = shell.substr(shell.rfind('/') + 1);
  return base != "nologin" && base != "false" && access(shell.c_str(), X_OK) == 0;
}

finding account_finding(const site& where) {
  finding f{finding_state::ok, "operator account " + where.operator_user, "", ""};
  const passwd* pw = getpwnam(where.operator_user.c_str());
  if (!pw) {
    f.st = finding_state::missing;
    f.detail = "no such account";
    f.advice = "create it: useradd --create-home --shell /bin/bash " + where.operator_user;
    return f;
  }
  // An empty shell field in the password database means /bin/sh. The text is copied here because
  // getpwnam's result lies in static storage that a later lookup may overwrite.
  const std::string shell = pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";
  f.detail = "login shell " + shown(shell);
  if (!runs_commands(shell)) {
    f.st = finding_state::wrong;
    f.detail += " runs no commands";
    f.advice = "give it a real one: usermod --shell /bin/bash " + where.operator_user;
  }
  return f;
}

finding not_checked(const std::string& subject) {
  return {finding_state::skipped, subject, "not checked: the check was stopped", ""};
}

// Judges one "command -v" run through the operator's login. A cut-short run is sorted out first,
// since its end would otherwise count as a failure. Exit status 1 is taken as "not found"; every
// other failure is put down to the login itself and given as wrong, not missing.
finding login_program_finding(const std::string& name, const captured& c, const std::string& advice,
                              const site& where) {
  const std::string subject = name + " for " + where.operator_user;
  if (cut_short(c.end)) return not_checked(subject);
  // Only the last line is shown, because login scripts may print text of their own before the
  // path.
  if (succeeded(c)) return {finding_state::ok, subject, shown(last_line(c.text)), ""};
  if (c.end.kind == end_kind::exited && c.end.value == 1)
    return {finding_state::missing, subject, "not found in its login environment", advice};
  return {finding_state::wrong, subject,
          "runuser -l " + where.operator_user + ": " + end_text(c.end, where),
          "make its login shell run commands unattended"};
}

// Tells the failures apart by docker's message. An absent image is missing, but an engine that
// does not answer leaves the image unknown, so that case is skipped.
finding image_finding(const captured& c, const site& where) {
  finding f{finding_state::ok, "build image " + where.build_image, "", ""};
  if (cut_short(c.end)) return not_checked(f.subject);
  if (succeeded(c)) return f;
  const std::string said = shown(first_line(c.text));
  if (holds(c.text, "No such image")) {
    f.st = finding_state::missing;
    f.detail = "not in the docker engine";
    f.advice = "build or load it: \"arm\" experiments without out.bin are built with it";
  } else if (holds(c.text, "Cannot connect to the Docker daemon") ||
             holds(c.text, "Is the docker daemon running") ||
             holds(c.text, "error during connect")) {
    f.st = finding_state::skipped;
    f.detail = "no docker engine answers (" + said + ")";
    f.advice = "start the engine and check again";
  } else {
    f.st = finding_state::wrong;
    // When docker printed nothing, the way the command ended is shown instead.
    f.detail = "docker image inspect: " + (said.empty() ? end_text(c.end, where) : said);
  }
  return f;
}

// Stats the path; the finding when it is missing (with the advice) or of the wrong kind.
std::optional<finding> path_problem(const std::string& subject, const std::string& path,
                                    bool folder, const std::string& advice) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return finding{finding_state::missing, subject, std::strerror(errno), advice};
  if (folder && !S_ISDIR(st.st_mode))
    return finding{finding_state::wrong, subject, "not a folder", ""};
  if (!folder && !S_ISREG(st.st_mode))
    return finding{finding_state::wrong, subject, "not a regular file", ""};
  return std::nullopt;
}

// An empty readable means the test never ran as the operator; the finding is then ok on the
// strength of path_problem alone.
finding operator_access(const std::string& subject, const std::optional<captured>& readable,
                        const std::string& advice, const site& where) {
  if (readable && cut_short(readable->end)) return not_checked(subject);
  if (readable && !succeeded(*readable))
    return {finding_state::wrong, subject, where.operator_user + " cannot read it", advice};
  return {finding_state::ok, subject, "", ""};
}

finding playbook_finding(const std::optional<captured>& readable, const site& where) {
  const std::string subject = "playbook " + shown(where.playbook);
  // Looked at before the operator's result, because "test -r" fails alike for an absent file and
  // an unreadable one.
  if (auto p = path_problem(subject, where.playbook, false, "install the playbook there"))
    return *p;
  return operator_access(subject, readable, "ansible-playbook reads it as " + where.operator_user,
                         where);
}

finding files_root_finding(const std::optional<captured>& readable, const site& where) {
  const std::string subject = "files root " + shown(where.files_root);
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
  // Only the inventory fact is used, so an empty experiment record will do.
  const checked_fact f = gather_facts(exp_record{}, where, fact_finder::service).inventory;
  if (f.state == fact::yes) return {finding_state::ok, subject, "", ""};
  if (f.error == ENOENT) {
    return {finding_state::missing, subject, std::strerror(f.error),
            "create it: mkdir -p " + shown(where.inventory_dir)};
  }
  return {finding_state::wrong, subject, std::strerror(f.error),
          "make it a folder that root can write into"};
}

}  // namespace

// Runs in two stages: the lookups made in this process decide which commands can run at all, then
// those commands go out as one batch and their results are matched by position.
bool host_requirements(const site& where, std::vector<finding>& checks, int& stop_signal) {
  checks.push_back(program_finding(
      "docker", "install the docker client: \"arm\" experiments are built with it"));
  // checks.back() is the finding just pushed, so each of these flags must be read before the next
  // push.
  const bool docker = checks.back().st == finding_state::ok;
  checks.push_back(program_finding("runuser", "install util-linux"));
  const bool runuser = checks.back().st == finding_state::ok;
  checks.push_back(account_finding(where));
  const bool as_op = runuser && checks.back().st == finding_state::ok;

  std::vector<command> cmds;
  if (as_op) {
    // The order matters: got[0] to got[3] below are these four commands.
    cmds.push_back(operator_command("command -v ssh", where));
    cmds.push_back(operator_command("command -v ansible-playbook", where));
    // Quoted because the text is read by a shell, where a space in the path would split it.
    cmds.push_back(operator_command("test -r " + shell_quote(where.playbook), where));
    // A folder needs both rights: read to list its names, and execute to reach the files in it.
    cmds.push_back(operator_command(
        "test -r " + shell_quote(where.files_root) + " && test -x " + shell_quote(where.files_root),
        where));
  }
  if (docker) {
    // Pushed last, so its result is got.back() whether or not the operator's commands ran: index 4
    // with them, index 0 without.
    cmds.push_back(
        {{"docker", "image", "inspect", "--format", "{{.Id}}", where.build_image}, std::nullopt});
  }
  const captured_batch batch = run_captured(std::move(cmds), probe_limits(where));
  const std::vector<captured>& got = batch.got;
  stop_signal = batch.stop_signal;

  bool ssh = false;
  // Both stay empty when nothing could run as the operator, which operator_access tells apart from
  // a failed test.
  std::optional<captured> playbook_read, files_read;
  if (as_op) {
    checks.push_back(login_program_finding("ssh", got[0], "install openssh-client", where));
    ssh = checks.back().st == finding_state::ok;
    checks.push_back(
        login_program_finding("ansible-playbook", got[1], "install ansible-core", where));
    playbook_read = got[2];
    files_read = got[3];
  } else {
    // Skipped rather than missing: the cause already has its own finding above.
    const std::string why = "needs runuser and the operator account";
    checks.push_back({finding_state::skipped, "ssh for " + where.operator_user, why, ""});
    checks.push_back(
        {finding_state::skipped, "ansible-playbook for " + where.operator_user, why, ""});
  }
  if (docker) checks.push_back(image_finding(got.back(), where));
  checks.push_back(playbook_finding(playbook_read, where));
  checks.push_back(inventory_finding(where));
  checks.push_back(files_root_finding(files_read, where));
  // A stopped ssh check is skipped, not ok, so it gives false here too.
  return as_op && ssh;
}
