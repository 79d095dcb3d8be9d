// A batch whose output is kept: each command's standard output and error, read back after.
#include "deploy/capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "fd.h"

// Output goes to files in memory: nothing is written on the host's disks.
std::vector<captured> run_captured(std::vector<command> cmds, const batch_limits& limits) {
  std::vector<unique_fd> files;
  for (command& c : cmds) {
    unique_fd file(memfd_create("zul-check", MFD_CLOEXEC));
    if (!file.valid()) file = unique_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    c.output_fd = file.fd;
    // An empty input: a probe must never read the operator's terminal.
    c.input = "";
    files.push_back(std::move(file));
  }
  const batch_result r = run_batch(cmds, {}, limits);
  std::vector<captured> got;
  for (size_t i = 0; i < cmds.size(); ++i) {
    got.push_back({r.ends[i], {}});
    (void)read_whole(files[i].fd, got.back().text);  // what could be read is what there is
  }
  return got;
}

bool succeeded(const captured& c) {
  return c.end.kind == end_kind::exited && c.end.value == 0;
}
