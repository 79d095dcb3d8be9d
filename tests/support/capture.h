// What code under test writes on standard output and standard error: caught in this
// process, or sent to files by a child process.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "fd.h"

namespace zul_test {

/// What was written to a temporary stream, read back from its start; the stream is closed.
inline std::string drained(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  std::fclose(f);
  return s;
}

/// What a piece of code wrote on standard output and standard error, its children included.
struct output {
  std::string out;
  std::string err;
};

/// Throws with the system's description of errno.
[[noreturn]] inline void fail_system(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

namespace capture_detail {

/// An unlinked temporary file, closed on exec so that no child sees it twice.
inline unique_fd temp_file() {
  char name[] = "/tmp/zul-capture-XXXXXX";
  unique_fd file(mkostemp(name, O_CLOEXEC));
  if (!file.valid()) fail_system("mkostemp");
  unlink(name);
  return file;
}

}  // namespace capture_detail

/// Points descriptor fd at a file for its lifetime, then puts the old one back, also when
/// the code in between throws.
struct redirect {
  int fd;
  unique_fd saved;

  redirect(int target, int file) : fd(target), saved(fcntl(target, F_DUPFD_CLOEXEC, 3)) {
    if (!saved.valid()) fail_system("dup");
    if (dup2(file, fd) < 0) fail_system("dup2");
  }
  ~redirect() { (void)dup2(saved.fd, fd); }
  redirect(const redirect&) = delete;
  redirect& operator=(const redirect&) = delete;
};

/// Runs body with standard output and standard error going to files, and gives what they
/// got. Only what reached the descriptors counts: what body leaves in stdio's buffer is not
/// flushed for it, since the service's messages must leave at once by themselves.
inline output capture(const std::function<void()>& body) {
  using namespace capture_detail;
  std::fflush(stdout);
  std::fflush(stderr);
  const unique_fd out_file = temp_file();
  const unique_fd err_file = temp_file();
  {
    const redirect out(STDOUT_FILENO, out_file.fd);
    const redirect err(STDERR_FILENO, err_file.fd);
    body();
  }
  output got;
  if (read_whole(out_file.fd, got.out) != 0) fail_system("read");
  if (read_whole(err_file.fd, got.err) != 0) fail_system("read");
  return got;
}

/// Starts body in a child process whose standard output and error go to the files named,
/// created afresh; the child ends with what body gives, 127 when it cannot start. Gives the
/// child's id.
inline pid_t fork_to_files(const std::string& out_path, const std::string& err_path,
                           const std::function<int()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) fail_system("fork");
  if (pid > 0) return pid;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const int out = open(out_path.c_str(), flags, 0644);
  const int err = open(err_path.c_str(), flags, 0644);
  if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
    _exit(127);
  int rc = 127;
  try {
    rc = body();
  } catch (...) {
  }
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}

}  // namespace zul_test
