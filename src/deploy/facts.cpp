// What the deployment's plan needs to know of the host, gathered before the plan is made.
#include "deploy/facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fd.h"

namespace {

std::string binary_path(const exp_record& record, const site& where) {
  return where.files_root + text_or_empty(record.dir) + "/out.bin";
}

// Gives 0 when out.bin opens for reading, else the errno.
int open_binary(const exp_record& record, const site& where) {
  // O_NONBLOCK: a FIFO in the experiment's folder must not stop the scan.
  unique_fd fd(::open(binary_path(record, where).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return fd.valid() ? 0 : errno;
}

checked_fact binary_fact(const exp_record& record, const site& where, fact_finder finder) {
  const int err = open_binary(record, where);
  if (err == 0) return {fact::yes, 0};
  // The service counts an unreadable file as absent; another user may just lack the right.
  const bool sure = finder == fact_finder::service || err == ENOENT || err == ENOTDIR;
  return {sure ? fact::no : fact::unknown, err};
}

checked_fact inventory_fact(const site& where, fact_finder finder) {
  // Only root may write there, so only root can tell whether the service could.
  if (finder == fact_finder::checker && geteuid() != 0) return {fact::unknown, EPERM};
  struct stat st {};
  if (stat(where.inventory_dir.c_str(), &st) != 0) return {fact::no, errno};
  if (!S_ISDIR(st.st_mode)) return {fact::no, ENOTDIR};
  if (faccessat(AT_FDCWD, where.inventory_dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return {fact::no, errno};
  return {fact::yes, 0};
}

}  // namespace

int binary_not_present(const exp_record& record, const site& where) {
  return open_binary(record, where) == 0 ? 0 : 1;
}

host_facts gather_facts(const exp_record& record, const site& where, fact_finder finder) {
  host_facts facts;
  // Only an "arm" experiment looks at its binary.
  if (record.arch == "arm") facts.binary = binary_fact(record, where, finder);
  facts.inventory = inventory_fact(where, finder);
  return facts;
}
