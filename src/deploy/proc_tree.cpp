// The processes a command started, found through /proc, so that all of them can be ended.
#include "deploy/proc_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "fd.h"

namespace {

// What the search needs of one process: ppid builds the tree, sid widens it to whole sessions, and
// state tells a zombie from a process that can still take a signal.
struct proc_stat {
  process_id id;
  pid_t ppid = 0;
  pid_t sid = 0;
  char state = '?';
};

// The fields after the command name, which may itself hold spaces and parentheses.
std::optional<proc_stat> parse_stat(pid_t pid, const std::string& text) {
  // The last parenthesis ends the name. In "42 (a) b) S 1 42 42 ..." a search from the front would
  // stop inside it; from here the state is two characters on, and the numbers follow.
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  proc_stat st;
  st.id.pid = pid;
  st.state = text[close + 2];
  const char* p = text.c_str() + close + 3;
  // Fields from the fourth on: ppid, pgrp, session, ... starttime is the 22nd.
  for (int field = 4; field <= 22; ++field) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 10);
    // Text that runs out before field 22 is rejected, so no process gets a start time of 0 by
    // default.
    if (end == p) return std::nullopt;
    if (field == 4) st.ppid = static_cast<pid_t>(v);
    if (field == 6) st.sid = static_cast<pid_t>(v);
    if (field == 22) st.id.start = v;
    p = end;
  }
  return st;
}

std::optional<proc_stat> stat_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  // A process may end between the listing and this read; it then counts as gone.
  if (!fd.valid() || read_whole(fd.fd, text) != 0) return std::nullopt;
  return parse_stat(pid, text);
}

std::vector<proc_stat> all_processes() {
  std::vector<proc_stat> out;
  unique_dir proc(opendir("/proc"));
  if (!proc) return out;
  while (const dirent* e = readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries such as "self", whose names are not plain numbers.
    if (*end != '\0' || pid <= 0) continue;
    if (std::optional<proc_stat> st = stat_of(static_cast<pid_t>(pid))) out.push_back(*st);
  }
  return out;
}

bool holds(const std::vector<process_id>& group, const process_id& id) {
  return std::any_of(group.begin(), group.end(),
                     [&](const process_id& g) { return g.pid == id.pid && g.start == id.start; });
}

bool holds_pid(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// The process is the one recorded, not a later one that was given its pid.
std::optional<proc_stat> still_there(const process_id& id) {
  std::optional<proc_stat> st = stat_of(id.pid);
  if (!st || st->id.start != id.start) return std::nullopt;
  return st;
}

}  // namespace

// May be called again with the same group: earlier finds stay even when they no longer hang below
// root.
void collect_processes(pid_t root, std::vector<process_id>& group) {
  const std::vector<proc_stat> procs = all_processes();
  const pid_t own_session = getsid(0);
  std::vector<pid_t> tree{root};
  // Parents come before children only by chance: repeat until nothing new joins.
  for (bool grew = true; grew;) {
    // With root 10 and the list 30 (parent 20), 20 (parent 10), the first pass adds 20, the second
    // 30, and the third finds nothing and ends the loop.
    grew = false;
    for (const proc_stat& p : procs) {
      if (holds_pid(tree, p.ppid) && !holds_pid(tree, p.id.pid)) {
        tree.push_back(p.id.pid);
        grew = true;
      }
    }
  }
  std::vector<pid_t> sessions;
  for (const proc_stat& p : procs) {
    // Taking our own session would draw in processes unrelated to the command; session 0 would
    // draw in kernel threads.
    if (holds_pid(tree, p.id.pid) && p.sid > 0 && p.sid != own_session) sessions.push_back(p.sid);
  }
  for (const proc_stat& p : procs) {
    // The session catches a process whose parent has ended and which therefore hangs below root no
    // more.
    const bool member = holds_pid(tree, p.id.pid) || holds_pid(sessions, p.sid);
    // The caller may itself be root, and must not end up among those to be signalled.
    if (member && p.id.pid != getpid() && !holds(group, p.id)) group.push_back(p.id);
  }
}

void signal_processes(const std::vector<process_id>& group, int sig) {
  for (const process_id& id : group) {
    const std::optional<proc_stat> st = still_there(id);
    // The result is ignored, as the process may end just before the signal.
    if (st && st->state != 'Z') (void)kill(id.pid, sig);
  }
}

// Blocks until each such child has ended, so signal them first.
void reap_orphans(const std::vector<process_id>& group) {
  const pid_t self = getpid();
  for (const process_id& id : group) {
    const std::optional<proc_stat> st = still_there(id);
    // Waiting works only for our own children; processes still under another parent are left to
    // it.
    if (!st || st->ppid != self) continue;
    int status;
    while (waitpid(id.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}
