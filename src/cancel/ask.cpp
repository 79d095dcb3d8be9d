// zul-check --cancel: the request, written whole under a random name, and the wait for its
// answer on the folder's watch, bounded by what the cancel can take.
#include "cancel/ask.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/poll.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "cancel/request.h"
#include "deploy/runner.h"
#include "fd.h"
#include "runs/read.h"
#include "runs/record.h"
#include "runs/retain.h"
#include "text.h"

namespace {

// How often the wait looks whether the service still holds its lock.
constexpr int64_t SERVICE_PROBE_MS = 500;

bool names_run(const std::string& which, const run_files& r) {
  if (names_exp_id(which)) return r.record.get("exp_id") == std::to_string(std::stol(which));
  return r.name == which;
}

// The runs the request may reach, from their records: what the wait is sized by, and what
// is told when no answer came; with request, the runs it cancelled too.
std::vector<run_files> named_runs(const site& where, const std::string& which,
                                  const std::string& request = "") {
  std::vector<run_files> named;
  for (run_files& r : read_runs(where.state_dir).runs) {
    if (!names_run(which, r)) continue;
    const std::vector<std::string> by = r.record.all("cancel_request");
    const bool its_own = !request.empty() && std::find(by.begin(), by.end(), request) != by.end();
    if (its_own || !record_ended(r.record)) named.push_back(std::move(r));
  }
  return named;
}

// Whether a service runs on the state folder, as the kernel tells it: the service holds the
// folder's lock for its whole life, so a shared lock tried without waiting fails. The same in
// a container, whose service may read another boot id than zul-check; let go at once (a
// starting service waits that instant out).
bool service_holds_lock(int state_dir) {
  unique_fd lock(::openat(state_dir, "lock", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!lock.valid() || fstat(lock.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int rc;
  while ((rc = flock(lock.fd, LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  return rc != 0 && errno == EWOULDBLOCK;
}

std::string random_name() {
  unsigned char bits[16] = {};
  size_t got = 0;
  while (got < sizeof bits) {
    const ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string name;
  for (unsigned char b : bits) {
    name += "0123456789abcdef"[b >> 4];
    name += "0123456789abcdef"[b & 15];
  }
  return name;
}

struct asked {
  const site& where;
  FILE* out;
  FILE* err;
  int dir = -1;
  std::string name;
  bool cancel = true;  // a cancel, whose runs are shown when no answer comes
};

void say(FILE* f, const std::string& line) {
  std::fputs(("zul-check: " + line + "\n").c_str(), f);
}

// The answer's lines, then the exit status its ok flag gives; both files removed.
std::optional<int> take_answer(const asked& a) {
  const std::string answer = a.name + ANSWER_SUFFIX;
  const std::optional<std::string> text = read_small(a.dir, answer);
  if (!text) return std::nullopt;
  const std::optional<kv_fields> f = parse_kv(*text);
  (void)unlinkat(a.dir, answer.c_str(), 0);
  (void)unlinkat(a.dir, a.name.c_str(), 0);
  if (!f) {
    say(a.err, "the service's answer could not be read");
    return 1;
  }
  // The service escaped its lines already (quotes included); only what could act on a
  // terminal is escaped here, so that they print as its reports give them.
  for (const std::string& line : f->all("line"))
    std::fputs((terminal_safe(line) + "\n").c_str(), a.out);
  return f->get("ok") == "1" ? 0 : 1;
}

// No answer: the request withdrawn, which is said only when this removal took it away (else
// the service may have taken it), then what the records say of the runs named.
int no_answer(const asked& a, const std::string& which, std::string why, bool interrupted) {
  const bool withdrawn = unlinkat(a.dir, a.name.c_str(), 0) == 0;
  const int err = errno;
  if (withdrawn && interrupted) {
    why += "; the request withdrawn";
  } else if (!withdrawn && err != ENOENT) {
    why += std::string("; the request could not be withdrawn (") + std::strerror(err) +
           "): the service may have taken it";
  } else if (!withdrawn && interrupted) {
    why += "; the service may have taken the request";
  }
  if (!a.cancel) {
    say(a.err, why);
    return 1;
  }
  say(a.err, why + "; where things stand:");
  const std::vector<run_files> runs = named_runs(a.where, which, a.name);
  if (runs.empty()) std::fputs("no run of it is recorded as going on\n", a.out);
  for (const run_files& r : runs) {
    std::fputs(("run " + shown(r.name) + ": " + escaped(r.record.get("state").value_or("?")) + "\n")
                   .c_str(),
               a.out);
  }
  return 1;
}

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

int64_t answer_wait_s(const site& where, int64_t nodes) {
  const int64_t parallel = std::max(1, where.cancel_parallel);
  return int64_t{where.playbook_kill_grace} + where.run_grace +
         (nodes + parallel - 1) / parallel * where.push_deadline + 30;
}

namespace {

// What one kind of request asks, and how its refusals end.
struct request_ask {
  const char* option;   // "--cancel"
  const char* nothing;  // "nothing was cancelled"
  std::string which;    // the run or exp_id a cancel names; empty for another kind
  std::string text;     // the request's text
};

int ask(const site& where, const request_ask& q, FILE* out, FILE* err);

}  // namespace

int ask_cancel(const site& where, const std::string& which, FILE* out, FILE* err) {
  return ask(where, {"--cancel", "nothing was cancelled", which, request_text(which)}, out, err);
}

int ask_forget_node(const site& where, const std::string& address, FILE* out, FILE* err) {
  return ask(where, {"--forget-node", "nothing was forgotten", "", forget_request_text(address)},
             out, err);
}

namespace {

int ask(const site& where, const request_ask& q, FILE* out, FILE* err) {
  const std::string& which = q.which;
  if (geteuid() != 0) {
    say(err, std::string(q.option) + " is for root alone: the service's requests folder is root's");
    return 2;
  }
  unique_fd state(::open(where.state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  unique_fd dir(state.valid() ? ::openat(state.fd, REQUESTS_FOLDER,
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                              : -1);
  struct stat st {};
  if (!dir.valid()) {
    say(err, "no zul-launcher takes requests in " + where.state_dir + REQUESTS_FOLDER +
                 "/: " + std::strerror(errno) + "; " + q.nothing);
    return 2;
  }
  if (fstat(dir.fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 0700) {
    say(err, where.state_dir + REQUESTS_FOLDER +
                 "/ is not a folder of root's alone (mode 0700); nothing was asked");
    return 2;
  }
  // Watched before the request is written: the answer cannot come unseen.
  unique_fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  const std::string path = "/proc/self/fd/" + std::to_string(dir.fd);
  if (!watch.valid() ||
      inotify_add_watch(watch.fd, path.c_str(),
                        IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_ONLYDIR) < 0) {
    say(err, "cannot watch " + where.state_dir + REQUESTS_FOLDER + "/: " + std::strerror(errno));
    return 2;
  }
  // A ^C while waiting withdraws the request rather than leave it behind.
  const sigset_t ending = ending_signals();
  sigset_t old;
  (void)sigprocmask(SIG_BLOCK, &ending, &old);
  unique_fd signals(signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC));

  // Looked at before the request is written: none is left behind for nobody.
  if (!service_holds_lock(state.fd)) {
    say(err, "no zul-launcher is running on " + where.state_dir + "; " + q.nothing);
    return 2;
  }
  asked a{where, out, err, dir.fd, random_name(), !which.empty()};
  if (const int e = write_whole(dir.fd, a.name, q.text, 0600)) {
    say(err, "cannot write the request: " + std::string(std::strerror(e)));
    return 2;
  }

  int64_t nodes = 0;
  if (!which.empty()) {
    for (const run_files& r : named_runs(where, which))
      nodes += static_cast<int64_t>(r.record.all("node").size());
  }
  const int64_t wait_s = answer_wait_s(where, nodes);
  const int64_t until = monotonic_ms() + wait_s * 1000;
  for (;;) {
    if (const std::optional<int> status = take_answer(a)) return *status;
    const int64_t left = until - monotonic_ms();
    if (left <= 0)
      return no_answer(a, which, "no answer after " + std::to_string(wait_s) + " s", false);
    pollfd fds[2] = {{watch.fd, POLLIN, 0}, {signals.fd, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, SERVICE_PROBE_MS))) < 0 &&
        errno != EINTR)
      return no_answer(a, which, std::string("cannot wait: ") + std::strerror(errno), false);
    char chunk[4096];
    while (::read(watch.fd, chunk, sizeof chunk) > 0) {
    }
    if (!service_holds_lock(state.fd)) {
      if (const std::optional<int> status = take_answer(a)) return *status;
      return no_answer(a, which, "zul-launcher ended before it answered", false);
    }
    if (fds[1].revents != 0) return no_answer(a, which, "interrupted", true);
    // The service writes the answer before it removes the request: a request gone with no
    // answer will get none (the answer could not be written, or someone removed it).
    struct stat request {};
    if (fstatat(a.dir, a.name.c_str(), &request, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      if (const std::optional<int> status = take_answer(a)) return *status;
      return no_answer(a, which,
                       "the request was taken away with no answer (see the service's log)", false);
    }
  }
}

}  // namespace
