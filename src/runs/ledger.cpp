// The node ledger: its files, the classifier of an operation's outcome, and its bound.
#include "runs/ledger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <span>
#include <utility>

#include "deploy/commands.h"
#include "report.h"
#include "runs/recap.h"
#include "runs/record.h"
#include "runs/state.h"
#include "text.h"

namespace {

// The words of the host's own ssh or runuser, before it reached any node: a key it cannot
// load, an option or a program it does not know.
constexpr std::string_view host_said[] = {
    "Load key", "no such identity",  "Bad configuration option",
    "runuser:", "command not found", "ssh: not found",
};

// Plain substring search, case as written, so a phrase counts wherever it stands in the output.
// Empty output matches nothing.
bool said_any(std::string_view output, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return output.find(w) != std::string_view::npos; });
}

// The last line of what a command wrote, cut to the ledger's room.
std::string last_line_of(std::string_view output) {
  // Trailing line ends go first, or the search for the last newline would stop at the closing one
  // and give an empty line: "a\nb\r\n" gives "b". Output of line ends alone gives an empty string.
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r'))
    output.remove_suffix(1);
  const size_t nl = output.rfind('\n');
  if (nl != std::string_view::npos) output.remove_prefix(nl + 1);
  return std::string(output);
}

// The reason escaped as a line of output is, within the ledger's room.
std::string cut_reason(std::string_view reason) {
  // parse_ledger() refuses a reason that is longer than LEDGER_REASON_MAX or that line_safe()
  // would still change. A free-text reason that skipped this step could make its own file read
  // back as damaged.
  return line_safe(reason.substr(0, line_safe_prefix(reason, LEDGER_REASON_MAX)));
}

// A missing key reads as 0, which matches ledger_text(), where a zero time is left out. A key that
// is there must hold a whole non-negative number: "", "12x", "-1" and a value beyond int64_t all
// give nullopt, which parse_ledger() turns into a refusal.
std::optional<int64_t> number_of(const kv_fields& f, std::string_view key) {
  const std::optional<std::string> v = f.get(key);
  if (!v) return int64_t{0};
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size() || n < 0) return std::nullopt;
  return n;
}

// The fixed name a node file is written under before its rename: one writer, the service.
constexpr const char* LEDGER_TEMPORARY = ".new";

// Gives 0 or the errno. The text goes to the temporary name and is then renamed over the entry, so
// a reader that opens the entry by name gets the old text or the new one, not a half-written file.
int write_entry(int dir_fd, const std::string& name, std::string_view text) {
  unique_fd fd(::openat(dir_fd, LEDGER_TEMPORARY,
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.valid()) return errno;
  int err = write_all(fd.fd, text);
  if (err == 0 && renameat(dir_fd, LEDGER_TEMPORARY, dir_fd, name.c_str()) != 0) err = errno;
  // The first error is already held in err, since this cleanup may change errno.
  if (err != 0) (void)unlinkat(dir_fd, LEDGER_TEMPORARY, 0);
  return err;
}

// An invalid descriptor means failure. With make, a folder that already exists is no error;
// without it, a missing folder stays missing, which lets forget_node() look without creating
// anything.
unique_fd open_nodes(int state_fd, bool make) {
  if (make && mkdirat(state_fd, LEDGER_DIR, 0755) != 0 && errno != EEXIST) return {};
  return unique_fd(::openat(state_fd, LEDGER_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The node files below the folder, the temporary one left out.
std::vector<std::string> node_files(int dir_fd) {
  std::vector<std::string> names = names_in(dir_fd);
  // A write cut short can leave the temporary file behind. It must be neither read as an entry nor
  // counted towards the bound.
  std::erase(names, std::string(LEDGER_TEMPORARY));
  return names;
}

// The least recently touched files go until max_files are left.
void bound_ledger(node_ledger& l, size_t max_files) {
  std::vector<std::pair<int64_t, std::string>> by_age;
  for (std::string& name : node_files(l.dir.fd)) {
    struct stat st {};
    if (fstatat(l.dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Age is the modification time in nanoseconds, so files written within the same second still
    // sort in order; equal times fall back to the name.
    by_age.emplace_back(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                        std::move(name));
  }
  // The fresh listing replaces the running count, which drifts when something else adds or removes
  // files in the folder.
  l.files = by_age.size();
  if (by_age.size() <= max_files) return;
  std::sort(by_age.begin(), by_age.end());
  // Written as a sum because the sizes are unsigned. With 10003 files and a bound of 10000, k
  // takes 0, 1 and 2, so the three oldest go. A file that cannot be removed stays in the count.
  for (size_t k = 0; k + max_files < by_age.size(); ++k) {
    if (unlinkat(l.dir.fd, by_age[k].second.c_str(), 0) == 0) --l.files;
  }
}

}  // namespace

std::string_view class_word(node_class c) {
  switch (c) {
    case node_class::ok:
      return "ok";
    case node_class::host:
      return "host";
    case node_class::operator_:
      return "operator";
    case node_class::unreachable:
      return "unreachable";
    case node_class::hung:
      return "hung";
    case node_class::node:
      return "node";
  }
  return "ok";
}

node_class class_of_word(std::string_view word) {
  // ok is not in the list because it is also the answer for an unknown word. A new class must be
  // added here as well as in class_word(), or it would be written to the file and read back as ok.
  for (node_class c : {node_class::host, node_class::operator_, node_class::unreachable,
                       node_class::hung, node_class::node}) {
    if (class_word(c) == word) return c;
  }
  return node_class::ok;
}

node_outcome classify_outcome(const std::string& address, const command_end& end,
                              std::string_view output, int deadline, int ok_status) {
  // The caller's output wins; the last line kept with the command's end stands in only when there
  // is none.
  if (output.empty()) output = end.last_line;
  node_outcome o;
  o.address = address;
  // Only a normal exit with exactly ok_status succeeds. When ok_status is not 0, an exit with
  // status 0 is a failure on the node.
  if (end.kind == end_kind::exited && end.value == ok_status) {
    o.success = true;
    return o;
  }
  o.reason = command_end_text(end, deadline);
  switch (end.kind) {
    case end_kind::ended:
      o.klass = node_class::hung;
      break;
    case end_kind::exited:
      // The host's words are tested before the status. An ssh exit of 255 whose output holds both
      // "Load key" and a refused permission is therefore the host's, not the operator's. 126 and
      // 127 are the shell's statuses for a command it could not execute or could not find.
      if (said_any(output, host_said) || end.value == 126 || end.value == 127) {
        o.klass = node_class::host;
      } else if (end.value == 255) {
        // ssh's own failure: its words say whose it is; words it never says are the
        // connection's loss.
        const std::string why = ssh_failure_reason(output);
        // "failed" is the answer that names no cause, so the text from command_end_text() is kept
        // then.
        if (why != "failed") o.reason = why;
        o.klass =
            why == "host key unknown" || why == "host key changed" || why == "permission denied"
                ? node_class::operator_
                : node_class::unreachable;
      } else {
        o.klass = node_class::node;
      }
      break;
    case end_kind::not_run:
    case end_kind::signalled:
    case end_kind::stopped:
      // Not started, killed on the host, or cut short by a stop: nothing the node did.
      o.klass = node_class::host;
      break;
  }
  const std::string line = last_line_of(output);
  // Only a failure on the node itself carries the command's last line. classify_operation()
  // compares whole reasons, so nodes that end with different last lines are not taken for one
  // common failure.
  if (o.klass == node_class::node && !line.empty()) o.reason += ": " + line;
  // The cut comes after the last line is added, since that line can be of any length.
  o.reason = cut_reason(o.reason);
  return o;
}

std::vector<node_outcome> recap_outcomes(const std::vector<std::string>& recap) {
  std::vector<node_outcome> outcomes;
  for (const std::string& value : recap) {
    const std::optional<std::pair<std::string, std::string>> pair = split_pair(value);
    if (!pair) continue;
    const std::optional<node_recap> counts = parse_recap_counts(pair->second);
    if (!counts) continue;
    node_outcome o;
    o.address = pair->first;
    // unreachable is tested first and decides alone: unreachable=1 failed=2 becomes unreachable,
    // and the failed count is not mentioned.
    if (counts->unreachable > 0) {
      o.klass = node_class::unreachable;
      o.reason = "recap: unreachable=" + std::to_string(counts->unreachable);
    } else if (counts->failed > 0) {
      o.klass = node_class::node;
      o.reason = "recap: failed=" + std::to_string(counts->failed);
    } else {
      o.success = true;
    }
    // Successes are passed on too: apply_outcome() needs them to end a row of failures, and a
    // single one keeps classify_operation() from blaming the host.
    outcomes.push_back(std::move(o));
  }
  return outcomes;
}

void classify_operation(std::vector<node_outcome>& outcomes) {
  if (outcomes.size() < 3) return;
  for (const node_outcome& o : outcomes) {
    // One success or one differing reason leaves every class as it was. Three nodes that all say
    // "permission denied" become the host's and change no entry, while two such nodes are each
    // counted as failed.
    if (o.success || o.reason != outcomes.front().reason) return;
  }
  for (node_outcome& o : outcomes) o.klass = node_class::host;
}

std::string ledger_text(const ledger_entry& e) {
  kv_fields f;
  f.add("node", e.node);
  // Zero times and empty strings are left out, and parse_ledger() gives the same zero or empty
  // value for a missing key, so an entry survives the round trip.
  if (e.last_success != 0) f.add("success", std::to_string(e.last_success));
  if (e.last_failure != 0) f.add("failure", std::to_string(e.last_failure));
  f.add("failures", std::to_string(e.failures));
  if (!e.reason.empty()) f.add("reason", e.reason);
  f.add("class", std::string(class_word(e.klass)));
  if (!e.operation.empty()) f.add("operation", e.operation);
  if (!e.run.empty()) f.add("run", e.run);
  f.add("touched", std::to_string(e.touched));
  return kv_text(f);
}

// e is assigned only after every check has passed, so a refused text leaves the caller's entry
// untouched.
bool parse_ledger(std::string_view text, ledger_entry& e) {
  const std::optional<kv_fields> f = parse_kv(text);
  if (!f) return false;
  const std::optional<std::string> node = f->get("node");
  const std::optional<int64_t> success = number_of(*f, "success");
  const std::optional<int64_t> failure = number_of(*f, "failure");
  const std::optional<int64_t> failures = number_of(*f, "failures");
  const std::optional<int64_t> touched = number_of(*f, "touched");
  const std::string reason = f->get("reason").value_or("");
  // The service writes the reason escaped within its room: another one is not its file.
  if (!node || node->empty() || !success || !failure || !failures || !touched ||
      *failures > 1000000 || reason.size() > LEDGER_REASON_MAX || line_safe(reason) != reason)
    return false;
  e = ledger_entry{.node = *node,
                   .last_success = *success,
                   .last_failure = *failure,
                   .failures = static_cast<int>(*failures),
                   .reason = reason,
                   .klass = class_of_word(f->get("class").value_or("ok")),
                   .operation = f->get("operation").value_or(""),
                   .run = f->get("run").value_or(""),
                   .touched = *touched};
  return true;
}

std::string ledger_name(std::string_view node_key) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string name;
  for (size_t k = 0; k < node_key.size(); ++k) {
    // Without the unsigned type, a byte from 0x80 up could be negative, pass the test for control
    // bytes and give a wrong index into hex.
    const auto c = static_cast<unsigned char>(node_key[k]);
    // '%' is escaped as well, so two keys cannot share a file: "a:b" becomes "a%3ab", while a key
    // spelled "a%3ab" becomes "a%253ab". The leading dot keeps a key of ".new" off the temporary
    // file's name and keeps "." and ".." from naming folders.
    if (c == '%' || c == ':' || c == '/' || c < 0x20 || c == 0x7f || (k == 0 && c == '.')) {
      name += '%';
      name += hex[c >> 4];
      name += hex[c & 15];
    } else {
      name += static_cast<char>(c);
    }
  }
  return name;
}

void apply_outcome(ledger_entry& e, const node_outcome& o, std::string_view operation,
                   std::string_view run, int64_t now) {
  // Returns before touched is set, so a failure of the host's does not make the entry look newer
  // either.
  if (!o.success && o.klass == node_class::host) return;
  const bool probe = operation == "probe";
  if (o.success) {
    // Set for a probe as well, even when the row of failures stays. An entry of class node with 3
    // failures keeps both after a probe succeeds and only gains this time; a successful push then
    // sets it to 0 and ok.
    e.last_success = now;
    // A probe tells only that ssh reaches the node: what failed on it, or needs the
    // operator, stays until a real operation succeeds.
    if (!probe || e.klass == node_class::unreachable || e.klass == node_class::hung ||
        e.klass == node_class::ok) {
      // The reason and last_failure stay as history. The warnings do not show them, since they
      // look at failures first.
      e.failures = 0;
      e.klass = node_class::ok;
    }
  } else {
    e.last_failure = now;
    ++e.failures;
    e.reason = o.reason;
    e.klass = o.klass;
  }
  e.operation = std::string(operation);
  // An outcome outside a run keeps the name of the last run known.
  if (!run.empty()) e.run = std::string(run);
  e.touched = now;
}

int read_ledger_entry(int dir_fd, const std::string& name, ledger_entry& e) {
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the check for a regular file then
  // refuses. O_NOFOLLOW makes a link fail with ELOOP, reported as damage.
  unique_fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno == ELOOP ? EBADMSG : errno;
  struct stat st {};
  // The checks are made on the open descriptor, not on the name, so they hold for the very file
  // that is read even if the name is replaced meanwhile.
  if (fstat(fd.fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || static_cast<size_t>(st.st_size) > LEDGER_FILE_MAX)
    return EBADMSG;
  std::string text;
  if (int err = read_whole(fd.fd, text, LEDGER_FILE_MAX, static_cast<size_t>(st.st_size)))
    return err == EFBIG ? EBADMSG : err;
  return parse_ledger(text, e) ? 0 : EBADMSG;
}

int read_ledger(const std::string& state_dir, std::vector<ledger_entry>& out, size_t* damaged) {
  out.clear();
  if (damaged) *damaged = 0;
  // The two parts are joined with no separator, so state_dir has to end in a slash.
  const unique_fd dir(
      ::open((state_dir + LEDGER_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return errno == ENOENT ? 0 : errno;
  for (const std::string& name : node_files(dir.fd)) {
    ledger_entry e;
    const int err = read_ledger_entry(dir.fd, name, e);
    if (err == 0) {
      out.push_back(std::move(e));
    } else if (err != ENOENT && damaged) {
      ++*damaged;
    }
  }
  return 0;
}

namespace {

// What failing_nodes() keeps: the ledger's folder as last looked at, and when.
struct failing_cache {
  std::string state_dir;
  bool read = false;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  int64_t looked_ms = 0;
  // The value of ledger_writes when failing was filled; a difference means this process has
  // written since.
  uint64_t writes = 0;
  std::map<std::string, ledger_entry> failing;
};

// Changed by every write of the ledger in this process: what it kept is stale then.
uint64_t ledger_writes = 0;

// A monotonic clock, so setting the system time neither stretches nor cuts short the second that
// failing_nodes() waits. Coarse is enough for that.
int64_t coarse_ms() {
  timespec t{};
  (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

// The reference is to a static map that a later call may clear and fill again, so neither it nor
// an iterator into it should be relied on across calls. Nothing locks the cache: calls must come
// from one thread at a time.
const std::map<std::string, ledger_entry>& failing_nodes(const std::string& state_dir) {
  static failing_cache c;
  const int64_t now = coarse_ms();
  // The cheap path, with no look at the disk. Another process's write can therefore stay unseen
  // for up to a second; this process's own is seen at once through ledger_writes.
  if (c.read && c.state_dir == state_dir && c.writes == ledger_writes && now - c.looked_ms < 1000)
    return c.failing;
  // Set before the folder is compared, so finding it unchanged also starts a new second.
  c.looked_ms = now;
  struct stat st {};
  const std::string folder = state_dir + LEDGER_DIR;
  const bool there = stat(folder.c_str(), &st) == 0;
  // write_entry() creates and renames within the folder, and each changes the folder's
  // modification time, so its stat tells of changed entries without opening them. Device and inode
  // catch a folder that was replaced by another.
  if (c.read && c.state_dir == state_dir && c.writes == ledger_writes && there &&
      st.st_dev == c.dev && st.st_ino == c.ino && st.st_mtim.tv_sec == c.mtime.tv_sec &&
      st.st_mtim.tv_nsec == c.mtime.tv_nsec)
    return c.failing;
  c.state_dir = state_dir;
  c.read = true;
  c.writes = ledger_writes;
  c.dev = there ? st.st_dev : 0;
  c.ino = there ? st.st_ino : 0;
  c.mtime = there ? st.st_mtim : timespec{};
  c.failing.clear();
  // A missing folder is remembered as an empty result, but the comparison above needs it to be
  // there, so it is looked for again once the second is over.
  if (!there) return c.failing;
  std::vector<ledger_entry> all;
  (void)read_ledger(state_dir, all);
  for (ledger_entry& e : all) {
    if (e.failures > 0) c.failing[e.node] = std::move(e);
  }
  return c.failing;
}

void sort_worst_first(std::vector<ledger_entry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const ledger_entry& a, const ledger_entry& b) {
    if (a.failures != b.failures) return a.failures > b.failures;
    if (a.last_failure != b.last_failure) return a.last_failure > b.last_failure;
    // The name settles ties, so equal entries come out in the same order each time.
    return a.node < b.node;
  });
}

// Needs failures of at least 1; ledger_warning() and ledger_word() test that before they call it.
std::string ledger_failures(const ledger_entry& e, int64_t now) {
  const std::string last = e.failures == 1
                               ? "its last operation"
                               : "its last " + std::to_string(e.failures) + " operations";
  return "failed " + last + " (last: " + e.operation + ", " + e.reason + ", " +
         span_text(now - e.last_failure) + " ago)";
}

std::string ledger_warning(const ledger_entry& e, int64_t now) {
  if (e.failures <= 0) return "";
  return "node " + shown(e.node) + " " + ledger_failures(e, now);
}

std::string ledger_word(const ledger_entry& e, int64_t now) {
  if (e.failures <= 0) return "";
  return std::string(class_word(e.klass)) + ", " + ledger_failures(e, now);
}

void note_outcomes(node_ledger& l, int state_fd, const site& where,
                   std::vector<node_outcome> outcomes, std::string_view operation,
                   std::string_view run, int64_t now) {
  if (state_fd < 0) return;
  if (!l.dir.valid()) l.dir = open_nodes(state_fd, true);
  if (!l.dir.valid()) return;
  // Must come before the loop: it needs the whole operation at once, and the loop skips what it
  // marks as the host's.
  classify_operation(outcomes);
  for (const node_outcome& o : outcomes) {
    // Skipped before the entry is made in pending, or write_ledger() would create or rewrite a
    // file for a node that nothing was learned about.
    if (!o.success && o.klass == node_class::host) continue;
    const std::string key = node_key(o.address);
    // The file is read only when the node first enters pending. Later outcomes build on the entry
    // in memory, which is newer than the file until write_ledger() runs.
    auto [at, added] = l.pending.try_emplace(key);
    ledger_entry& e = at->second;
    if (added) {
      const std::string name = ledger_name(key);
      const int err = read_ledger_entry(l.dir.fd, name, e);
      if (err == EBADMSG) {
        // Never trusted again: kept aside for a look, and the node starts anew.
        const std::string to = move_aside(state_fd, l.dir.fd, name, "nodes-");
        report(priority::warning, where.state_dir + LEDGER_DIR + "/" + name + ": damaged; " +
                                      (to.empty() ? "it could not be moved aside"
                                                  : "moved to " + where.state_dir + to) +
                                      ", and the node's ledger starts anew");
      }
      // Any failed read starts a blank entry, ENOENT for a node seen for the first time included.
      if (err != 0) e = ledger_entry{};
      // The key comes from the address, not from the file, so that the entry goes back to the same
      // file name.
      e.node = key;
    }
    apply_outcome(e, o, operation, run, now);
  }
}

int forget_node(node_ledger& l, int state_fd, const std::string& address, ledger_entry& was) {
  const std::string key = node_key(address);
  const std::string name = ledger_name(key);
  bool held = false;
  if (const auto p = l.pending.find(key); p != l.pending.end()) {
    // What waits in memory is newer than the file, so it is what the caller gets, and the file is
    // then not read.
    was = p->second;
    l.pending.erase(p);
    held = true;
  }
  if (state_fd >= 0 && !l.dir.valid()) l.dir = open_nodes(state_fd, false);
  if (!l.dir.valid()) return held ? 0 : ENOENT;
  if (!held && read_ledger_entry(l.dir.fd, name, was) != 0) {
    // An entry that cannot be read does not stop the removal: was then holds only the key, and the
    // file is still unlinked below.
    was = ledger_entry{};
    was.node = key;
  }
  if (unlinkat(l.dir.fd, name.c_str(), 0) == 0) {
    // Makes failing_nodes() read again at its next call instead of still naming this node.
    ++ledger_writes;
    // The count is 0 until write_ledger() has counted, and an unsigned 0 must not wrap.
    if (l.files > 0) --l.files;
    return 0;
  }
  if (errno != ENOENT) return errno;
  // The node may have had no file yet, only a waiting entry; dropping that entry is a success too.
  return held ? 0 : ENOENT;
}

void write_ledger(node_ledger& l, int state_fd, size_t max_files) {
  if (l.pending.empty() || state_fd < 0) return;
  if (!l.dir.valid()) l.dir = open_nodes(state_fd, true);
  if (!l.dir.valid()) {
    // The changes are dropped, not kept for a later try, so pending cannot grow while the folder
    // stays unusable.
    l.pending.clear();
    return;
  }
  // The folder is listed once; after that the count is kept up by hand, which spares a listing at
  // each write.
  if (!l.counted) {
    l.files = node_files(l.dir.fd).size();
    l.counted = true;
  }
  for (const auto& [key, e] : l.pending) {
    const std::string name = ledger_name(key);
    struct stat st {};
    // Asked before the write, because the rename replaces an old file without telling, and only a
    // new name raises the count.
    const bool made = fstatat(l.dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    if (write_entry(l.dir.fd, name, ledger_text(e)) == 0 && made) ++l.files;
  }
  // Cleared even where a write failed: that change is lost, and the next outcome for the node
  // starts from its file as it stands.
  l.pending.clear();
  ++ledger_writes;
  if (l.files > max_files) bound_ledger(l, max_files);
}
