// What the deployment's plan needs to know of the host, gathered before the plan is made.
#include "deploy/facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "deploy/commands.h"
#include "fd.h"

namespace {

checked_fact binary_fact(const exp_record& record, const site& where, fact_finder finder) {
  int err = 0;
  if (binary_not_present(record, where, &err) == 0) return {.state = fact::yes, .error = 0};
  // The service counts an unreadable file as absent; another user may just lack the right.
  const bool sure = finder == fact_finder::service || err == ENOENT || err == ENOTDIR;
  return {.state = sure ? fact::no : fact::unknown, .error = err};
}

checked_fact inventory_fact(const site& where, fact_finder finder) {
  // Only root may write there, so only root can tell whether the service could.
  if (finder == fact_finder::checker && geteuid() != 0)
    return {.state = fact::unknown, .error = EPERM};
  struct stat st {};
  if (stat(where.inventory_dir.c_str(), &st) != 0) return {.state = fact::no, .error = errno};
  if (!S_ISDIR(st.st_mode)) return {.state = fact::no, .error = ENOTDIR};
  if (faccessat(AT_FDCWD, where.inventory_dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return {.state = fact::no, .error = errno};
  return {.state = fact::yes, .error = 0};
}

std::optional<std::string> resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

bool inside(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (root == "/" || path[root.size()] == '/'));
}

// The longest part of root + dir that exists, resolved: a link below the files root must not
// lead the build and the playbook's copy out of it.
checked_fact dir_fact(const exp_record& record, const std::string& root, const site& where) {
  std::string path = where.files_root;
  std::string deepest = path;
  const std::string& dir = text_or_empty(record.dir);
  for (size_t at = 0; at <= dir.size();) {
    const size_t slash = std::min(dir.find('/', at), dir.size());
    if (slash > at) {
      if (!path.empty() && path.back() != '/') path += '/';
      path += dir.substr(at, slash - at);
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0) break;
      deepest = path;
    }
    at = slash + 1;
  }
  const std::optional<std::string> real = resolved(deepest);
  if (!real) return {.state = fact::unknown, .error = errno};
  return {.state = inside(*real, root) ? fact::yes : fact::no, .error = 0};
}

// out.bin is what the playbook copies to every node: a link to the operator's key would
// hand it out.
checked_fact binary_inside_fact(const exp_record& record, const std::string& root,
                                const site& where) {
  const std::string path = binary_path(record, where);
  struct stat st {};
  // No out.bin, also where a part of dir is a file: nothing to lead out.
  if (lstat(path.c_str(), &st) != 0) {
    return {.state = errno == ENOENT || errno == ENOTDIR ? fact::yes : fact::unknown,
            .error = errno};
  }
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {.state = fact::no, .error = 0};
  const std::optional<std::string> real = resolved(path);
  if (!real) return {.state = fact::unknown, .error = errno};
  return {.state = inside(*real, root) ? fact::yes : fact::no, .error = 0};
}

}  // namespace

std::string binary_path(const exp_record& record, const site& where) {
  return where.files_root + text_or_empty(record.dir) + "/out.bin";
}

int binary_not_present(const exp_record& record, const site& where, int* error) {
  // O_NONBLOCK: a FIFO in the experiment's folder must not stop the scan.
  const unique_fd fd(::open(binary_path(record, where).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.valid()) return 0;
  if (error) *error = errno;
  return 1;
}

namespace {

std::vector<std::pair<int32_t, ledger_entry>> failing_of(const exp_record& record,
                                                         const site& where) {
  std::vector<std::pair<int32_t, ledger_entry>> failing;
  const std::map<std::string, ledger_entry>& ledger = failing_nodes(where.state_dir);
  if (ledger.empty()) return failing;
  std::set<std::string> looked;
  for (const node_entry& node : record.nodes) {
    const std::string key = node_key(node.address);
    if (!looked.insert(key).second) continue;
    if (const auto it = ledger.find(key); it != ledger.end())
      failing.emplace_back(node.line, it->second);
  }
  return failing;
}

}  // namespace

host_facts gather_facts(const exp_record& record, const site& where, fact_finder finder,
                        fact_scope scope) {
  host_facts facts;
  facts.failing = failing_of(record, where);
  // Only an "arm" experiment looks at its binary: it decides the build, and refuses one
  // without a source.
  const bool reported = scope != fact_scope::reported || !record.file;
  if (record.arch == "arm" && reported) facts.binary = binary_fact(record, where, finder);
  if (scope != fact_scope::due) return facts;
  facts.inventory = inventory_fact(where, finder);
  const std::optional<std::string> root = resolved(where.files_root);
  if (!root) {
    facts.dir_inside = facts.binary_inside = {.state = fact::unknown, .error = errno};
  } else {
    facts.dir_inside = dir_fact(record, *root, where);
    facts.binary_inside = binary_inside_fact(record, *root, where);
  }
  return facts;
}
