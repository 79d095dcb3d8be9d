// Test sandbox for the service: temporary folders, stand-in programs first on PATH, what the
// stand-ins were called with, captured output, and children run as an unprivileged user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "site.h"
#include "support/capture.h"

namespace zul_test {

namespace fs = std::filesystem;

/// The user and group an unprivileged child runs as.
inline constexpr uid_t NOBODY = 65534;

/// Exit status of an unprivileged child that could not drop its privileges.
inline constexpr int CANNOT_DROP = 77;

/// The whole content of a file, or nothing when it cannot be read.
inline std::optional<std::string> slurp(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, n);
  std::fclose(f);
  return out;
}

/// Writes content to path, replacing the file.
inline void write_file(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) fail_system("cannot create " + path);
  const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
  if (std::fclose(f) != 0 || !ok) fail_system("cannot write " + path);
}

/// Sets the file's modification time to seconds before now (negative: after now).
inline void set_age(const std::string& path, time_t seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - seconds, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    fail_system("utimensat " + path);
}

/// The NUL-ended entries of a file written by a stand-in.
inline std::vector<std::string> read_entries(const std::string& path) {
  std::vector<std::string> entries;
  const std::string text = slurp(path).value_or("");
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    entries.push_back(text.substr(start, end - start));
  }
  return entries;
}

/// True when a file or folder of that name lies anywhere below root.
inline bool tree_holds(const std::string& root, const std::string& name) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() == name) return true;
  }
  return false;
}

/// One call of a stand-in program, in the order of the calls.
struct call {
  std::string program;            // docker, runuser, ssh or ansible-playbook
  std::string base;               // its records: base + ".argv", ".env", ".vars", ".inventory"
  std::vector<std::string> args;  // its arguments after argv[0]
};

/// Temporary folders for one test: the drop folder, FILES_ROOT, the inventory folder, the
/// nodes' home folders and the stand-ins' records; the stand-ins come first on PATH, and
/// the working directory is the sandbox, so that anything a shell wrongly runs lands in it.
struct sandbox {
  std::string root;
  std::string bin;    // copies of tests/standins/ and kv-decode, reachable by anyone
  std::string log;    // the stand-ins' records
  std::string nodes;  // one home folder per reachable node
  site where;
  std::string old_path;
  std::string old_cwd;

  sandbox() {
    std::string templ = (fs::temp_directory_path() / "zul-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) fail_system("mkdtemp");
    root = templ;
    bin = root + "/bin";
    log = root + "/log";
    nodes = root + "/nodes";
    where.drop_dir = root + "/toflash/";
    where.files_root = root + "/files/";
    where.inventory_dir = root + "/ansible/";
    where.playbook = root + "/ansible/roles/test.yml";
    where.lock_dir = root + "/run/";
    where.state_dir = root + "/state/";
    // An unprivileged child must reach the stand-ins and write the records, nodes and inventory.
    fs::permissions(root, fs::perms(0755));
    make_dir(bin, 0755);
    make_dir(log, 0777);
    make_dir(nodes, 0777);
    make_dir(where.drop_dir, 0755);
    make_dir(where.files_root, 0755);
    make_dir(where.inventory_dir, 0777);
    for (const auto& entry :
         fs::directory_iterator(std::string(ZUL_SOURCE_DIR) + "/tests/standins")) {
      const std::string to = bin + "/" + entry.path().filename().string();
      fs::copy_file(entry.path(), to);
      fs::permissions(to, fs::perms(0755));
    }
    fs::copy_file(ZUL_KV_DECODE, bin + "/kv-decode");
    fs::permissions(bin + "/kv-decode", fs::perms(0755));
    const char* path = std::getenv("PATH");
    old_path = path ? path : "/usr/bin:/bin";
    old_cwd = fs::current_path().string();
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    setenv("ZUL_TEST_LOG", log.c_str(), 1);
    setenv("ZUL_TEST_NODES", nodes.c_str(), 1);
    fs::current_path(root);
  }

  ~sandbox() {
    std::error_code ec;
    fs::current_path(old_cwd, ec);
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("ZUL_TEST_LOG");
    unsetenv("ZUL_TEST_NODES");
    // Tests make folders read-only; give them back before removing the tree.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        fs::permissions(it->path(), fs::perms(0755), ec);
    }
    fs::remove_all(root, ec);
  }

  sandbox(const sandbox&) = delete;
  sandbox& operator=(const sandbox&) = delete;

  static void make_dir(const std::string& path, int mode) {
    fs::create_directories(path);
    fs::permissions(path, fs::perms(mode));
  }

  /// Makes the node reachable through the stand-in ssh; gives its home folder.
  std::string add_node(const std::string& host) const {
    const std::string home = nodes + "/" + host;
    make_dir(home, 0777);
    return home;
  }

  /// Writes a description file into the drop folder, old enough to be read at once.
  std::string drop(const std::string& name, const std::string& content) const {
    const std::string path = where.drop_dir + name;
    write_file(path, content);
    set_age(path, 60);
    return path;
  }

  /// Creates the experiment's folder below FILES_ROOT, optionally with an out.bin.
  std::string add_experiment_dir(const std::string& dir, bool with_binary) const {
    const std::string path = where.files_root + dir;
    make_dir(path, 0755);
    if (with_binary) write_file(path + "/out.bin", "prebuilt\n");
    return path;
  }

  /// The stand-ins' calls so far, in order.
  std::vector<call> calls() const {
    std::vector<call> out;
    const std::string list = slurp(log + "/calls").value_or("");
    size_t start = 0;
    for (size_t end; (end = list.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = list.substr(start, end - start);
      const size_t space = line.find(' ');
      call c;
      c.program = line.substr(0, space);
      c.base = log + "/" + c.program + "." + line.substr(space + 1);
      c.args = read_entries(c.base + ".argv");
      out.push_back(c);
    }
    return out;
  }

  /// The names of the programs called so far, in order.
  std::vector<std::string> programs() const {
    std::vector<std::string> names;
    for (const call& c : calls()) names.push_back(c.program);
    return names;
  }

  /// The calls of one program.
  std::vector<call> calls_of(const std::string& program) const {
    std::vector<call> out;
    for (call& c : calls()) {
      if (c.program == program) out.push_back(std::move(c));
    }
    return out;
  }
};

/// The environment a stand-in docker call was started with, one VAR=value entry each.
inline std::vector<std::string> environment_of(const call& c) {
  return read_entries(c.base + ".env");
}

/// The variables a stand-in ansible-playbook call decoded from its --extra-vars.
inline std::map<std::string, std::string> playbook_vars(const call& c) {
  std::map<std::string, std::string> vars;
  for (const std::string& entry : read_entries(c.base + ".vars")) {
    const size_t eq = entry.find('=');
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return vars;
}

/// Waits for every child of this process, so that background launches have finished.
inline void wait_children() {
  for (;;) {
    int status;
    if (waitpid(-1, &status, 0) < 0 && errno != EINTR) return;
  }
}

/// The process ids of this process's children, running or finished but not yet collected.
inline std::vector<pid_t> child_pids() {
  std::vector<pid_t> pids;
  const pid_t self = getpid();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The parent's id is the second field after the name, which ends at the last ')'.
    const std::string stat = slurp("/proc/" + name + "/stat").value_or("");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid == self) {
      pids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return pids;
}

/// Waits until each child has ended, without collecting it: it stays for the code under test.
inline void wait_children_end() {
  for (pid_t pid : child_pids()) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
}

/// Exit status of a child as the shell gives it, or -1 when it did not exit normally.
inline int exit_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Runs body in a child process that, when this process is root, first drops to the
/// unprivileged user, so that mode bits count; gives the child's wait status. The child
/// ends with CANNOT_DROP when it cannot drop, 0 after body, 1 when body threw.
inline int run_unprivileged(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) fail_system("fork");
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                           setresuid(NOBODY, NOBODY, NOBODY) != 0)) {
      _exit(CANNOT_DROP);
    }
    try {
      body();
      wait_children();
    } catch (...) {
      _exit(1);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail_system("waitpid");
  }
  return status;
}

/// A program started by start_in, its standard output and error going to files.
struct started_program {
  pid_t pid = -1;
  std::string out_path;
  std::string err_path;
};

/// Exit status of a mount-namespace child that could not set up its mounts.
inline constexpr int CANNOT_MOUNT = 77;

/// Starts the program, without arguments, in the folder cwd; its standard output and error
/// go to cwd/<tag>.out and cwd/<tag>.err. Given a run folder, the program sees it as /run (in
/// a mount namespace of its own), so that its lock files stay out of the host's /run, and
/// var_lib as /var/lib, or an empty tmpfs there, so that its state stays out of the host's.
inline started_program start_in(const std::string& program, const std::string& cwd,
                                const std::string& tag, const std::string& run = "",
                                const std::string& var_lib = "") {
  started_program s;
  s.out_path = cwd + "/" + tag + ".out";
  s.err_path = cwd + "/" + tag + ".err";
  s.pid = fork_to_files(s.out_path, s.err_path, [&] {
    // Only inside the namespace: the host's /var/lib is never covered.
    const auto private_state = [&] {
      return var_lib.empty() ? mount("zul-test-state", "/var/lib", "tmpfs", 0, "mode=0755")
                             : mount(var_lib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr);
    };
    if (!run.empty() &&
        (unshare(CLONE_NEWNS) != 0 ||
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount(run.c_str(), "/run", nullptr, MS_BIND, nullptr) != 0 || private_state() != 0))
      return CANNOT_MOUNT;
    if (chdir(cwd.c_str()) == 0)
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  return s;
}

/// Waits for the child and collects it; its wait status, or -1 when it cannot be waited for.
inline int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

/// True once the process holds a flock, as the kernel's lock table shows it.
inline bool holds_flock(pid_t pid) {
  const std::string locks = slurp("/proc/locks").value_or("");
  const std::string mark = " " + std::to_string(pid) + " ";
  size_t start = 0;
  for (size_t end; (end = locks.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = locks.substr(start, end - start);
    if (line.find("FLOCK") != std::string::npos && line.find(mark) != std::string::npos)
      return true;
  }
  return false;
}

/// The child's wait status once it has ended, collected; nothing while it runs.
inline std::optional<int> collect_if_ended(pid_t pid) {
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got < 0) fail_system("waitpid");
  return got == pid ? std::optional<int>(status) : std::nullopt;
}

/// Waits, about 30 s at most, until the child holds a flock; false when it ends first, its
/// wait status then in ended, or when time runs out. Each round either finds the lock or
/// finds the child gone, so that no test waits for a guessed time.
inline bool await_flock(pid_t pid, std::optional<int>& ended) {
  for (int round = 0; round < 3000; ++round) {
    ended = collect_if_ended(pid);
    if (ended) return false;
    if (holds_flock(pid)) return true;
    usleep(10000);
  }
  return false;
}

/// Waits, about 30 s at most, until the child holds a flock and then until the folder it
/// makes once it holds it is there (a service's requests folder, say); false when the child
/// ends first, its wait status then in ended, or when time runs out.
inline bool await_flock_and_folder(pid_t pid, const std::string& folder,
                                   std::optional<int>& ended) {
  if (!await_flock(pid, ended)) return false;
  for (int round = 0; round < 3000; ++round) {
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    ended = collect_if_ended(pid);
    if (ended) return false;
    usleep(10000);
  }
  return false;
}

/// True while the pid is one of the box's own processes (its environment names the box's
/// log folder): a pid read from a file may belong to another process once its own has ended,
/// which a machine that starts many processes soon gives out again.
inline bool runs_in_box(pid_t pid, const std::string& log) {
  if (pid <= 0) return false;
  const std::string env = slurp("/proc/" + std::to_string(pid) + "/environ").value_or("");
  const std::string mark = "ZUL_TEST_LOG=" + log;
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, end - at, mark) == 0) return true;
    at = end + 1;
  }
  return false;
}

/// Sends sig to the pid only while it is one of the box's own (see runs_in_box); through a
/// pidfd, so that the pid cannot change hands between the look and the signal. True when sent.
inline bool signal_in_box(pid_t pid, const std::string& log, int sig) {
  if (pid <= 0) return false;
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  const bool sent =
      runs_in_box(pid, log) && syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0;
  close(fd);
  return sent;
}

/// A description due at once (its date long past), without a build, with one node; more
/// lines after (a date among them counts instead).
inline std::string description(int id, const std::string& more = "") {
  return "exp_id: " + std::to_string(id) +
         "\nname: Greenhouse\ndate: 2019-05-20T14:30\ntime: 00:10\narch: x86\ndir: exp42\n"
         "nodes: [t@10.0.0.1]\n" +
         more;
}

/// description(id, more) with its one node at address instead: files due at once on one node
/// would refuse each other.
inline std::string description_on(int id, const std::string& address,
                                  const std::string& more = "") {
  return "exp_id: " + std::to_string(id) +
         "\nname: Greenhouse\ndate: 2019-05-20T14:30\ntime: 00:10\narch: x86\ndir: exp42\n"
         "nodes: [t@" +
         address + "]\n" + more;
}

/// The start message of description(id).
inline std::string start_message(int id) {
  return "Starting deployment of \"[" + std::to_string(id) + "] Greenhouse\" ...\n";
}

/// Puts a script in front of the stand-in program name: before runs first, then the stand-in,
/// then after, with $rc holding the stand-in's exit status; the script exits with $rc.
inline void wrap_program(const sandbox& box, const std::string& name, const std::string& before,
                         const std::string& after) {
  fs::rename(box.bin + "/" + name, box.bin + "/" + name + ".real");
  write_file(box.bin + "/" + name, "#!/bin/sh\n" + before + "\"${0%/*}/" + name +
                                       ".real\" \"$@\"\nrc=$?\n" + after + "exit $rc\n");
  fs::permissions(box.bin + "/" + name, fs::perms(0755));
}

/// Runs body in a child of its own with a private mount namespace, so that whatever it mounts
/// leaves nothing on the host; gives the child's exit status: body's result, or CANNOT_MOUNT
/// when the namespace cannot be made (body gives it too when its own mounts fail).
inline int in_mount_namespace(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) fail_system("fork");
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(CANNOT_MOUNT);
    int rc = 1;
    try {
      rc = body();
    } catch (...) {
    }
    _exit(rc);
  }
  return exit_status(wait_status(child));
}

/// The text with the timings taken out of its launch lines ("; start message ... of
/// pushes)"), which no two runs share.
inline std::string untimed(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(" failed their push; ") != std::string::npos) {
      size_t cut = line.find("; start message ");
      if (cut == std::string::npos) cut = line.find("; no start time; ");
      if (cut != std::string::npos) line.erase(cut);
    }
    out += line;
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

/// The service's report of a launch of description(id) from the file at path, untimed.
inline std::string launch_line(const std::string& path, int id, int nodes = 1, int failed = 0) {
  return "zul-launcher: " + path + " (exp " + std::to_string(id) +
         "): launched \"Greenhouse\" with " + std::to_string(nodes) +
         (nodes == 1 ? " node" : " nodes") + " in the inventory, 0 left out, " +
         std::to_string(failed) + " failed their push\n";
}

}  // namespace zul_test
