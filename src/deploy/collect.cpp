// A node's results brought back: the files they go into below a run's folder, a node's
// transfer into one, and what came of it.
#include "deploy/collect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "deploy/commands.h"

namespace {

// Tar ends its stream with two blocks of zeros (then pads its last record with more).
constexpr size_t TAR_BLOCK = 512;
// Two blocks make 1024 bytes, the least that any finished archive holds.
constexpr size_t TAR_END = 2 * TAR_BLOCK;

// Judges a stream by its length and its last 1024 bytes, so a large file costs one small read. A
// size of 10240 goes on to the read; 1000 (too short) and 1300 (no multiple of 512) are refused
// before it.
bool ends_as_tar(int fd, int64_t size) {
  if (size < static_cast<int64_t>(TAR_END) || size % static_cast<int64_t>(TAR_BLOCK) != 0)
    return false;
  // Filled with a byte that is not zero, so that only bytes really read can count as the archive's
  // zeros.
  std::string tail(TAR_END, '\1');
  size_t got = 0;
  // pread may give less than was asked, so it goes on from where it stopped. An error, or a file
  // that ends before size, means no whole tar stream.
  while (got < TAR_END) {
    const ssize_t n = ::pread(fd, tail.data() + got, TAR_END - got,
                              static_cast<off_t>(size - static_cast<int64_t>(TAR_END) + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return tail.find_first_not_of('\0') == std::string::npos;
}

// One decimal, none when it is whole: "1.2", "256".
std::string tenths_text(int64_t tenths) {
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text;
}

// What ssh said last, without where: "ssh: connect to host h port 22: Connection timed out"
// gives "Connection timed out".
std::string ssh_word(std::string_view line) {
  // The last ": " is the one that counts, as the parts before it name the host and port. A line
  // without one is kept whole.
  const size_t colon = line.rfind(": ");
  if (colon != std::string_view::npos) line.remove_prefix(colon + 2);
  while (!line.empty() && (line.back() == '.' || line.back() == ' ')) line.remove_suffix(1);
  return std::string(line);
}

// Every outcome takes its bytes and time from the transfer's end here; a negative ran_ms is given
// as 0.
transfer_outcome outcome(collected kind, std::string text, const transfer_end& e) {
  return {kind, std::move(text), e.bytes, std::max<int64_t>(e.end.ran_ms, 0)};
}

// Reads an exit status that may come from tar, from the remote line's own checks or from ssh
// itself. Statuses 0 and 1 are believed only together with the file's ending.
transfer_outcome exit_outcome(const transfer_end& e, int code) {
  switch (code) {
    case 0:
    case 1:
      if (e.tar_end) {
        // Milliseconds are rounded to tenths of a second: 840 ms gives 8 tenths, written "0.8".
        const std::string took = tenths_text(std::llround(e.end.ran_ms / 100.0));
        return code == 0 ? outcome(collected::fetched,
                                   "fetched " + bytes_text(e.bytes) + " in " + took + " s", e)
                         : outcome(collected::changed, "fetched; some files changed while read", e);
      }
      // Status 1 with an empty file is no broken archive: nothing was sent, so it falls out of the
      // switch and is told as "exit status 1". Status 0 with an empty file is still not a tar
      // stream.
      if (e.bytes > 0 || code == 0) return outcome(collected::not_tar, "not a tar stream", e);
      break;
    case COLLECT_NO_FOLDER:
      return outcome(collected::no_folder, "no results folder", e);
    case COLLECT_NO_TAR:
      return outcome(collected::no_tar, "no tar on the node", e);
    case 255: {
      const std::string word = ssh_word(e.end.last_line);
      return outcome(collected::ssh_failed,
                     "ssh exit status 255" + (word.empty() ? "" : " (" + word + ")") +
                         (e.tries > 1 ? ", twice" : ""),
                     e);
    }
    default:
      break;
  }
  return outcome(collected::failed, "exit status " + std::to_string(code), e);
}

}  // namespace

// Pads to three digits but never cuts: place 7 gives "007.tar", place 1234 gives "1234.tar".
std::string results_file(size_t place, std::string_view suffix) {
  std::string name = std::to_string(place);
  if (name.size() < 3) name.insert(0, 3 - name.size(), '0');
  return name + std::string(suffix);
}

std::string bytes_text(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // The bound lies just under 1023.95, from where rounding to tenths would write "1024 KiB":
  // 1048575 bytes therefore become "1 MiB". TiB is the last unit, so larger values just grow in
  // it.
  while (value >= 1024 * 0.99995 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return tenths_text(std::llround(value * 10)) + " " + units[unit];
}

// The smallest of three limits wins. With 256 MiB per node, 512 MiB left to the run and 1152 MiB
// free, the room above the 1 GiB kept is 128 MiB, and that is the cap.
node_cap next_node_cap(int64_t run_bytes, int64_t free_bytes, const site& where) {
  const int64_t run_left = where.collect_run_max - run_bytes;
  if (run_left <= 0)
    return {0, "skipped: the run's " + bytes_text(where.collect_run_max) + " are reached"};
  const int64_t room = free_bytes - COLLECT_FREE_KEPT;
  // A free_bytes of -1, its sign of failure, ends here too, so nothing is fetched when the free
  // space is unknown.
  if (room <= 0) return {0, "skipped: less than " + bytes_text(COLLECT_FREE_KEPT) + " free"};
  return {std::min({where.collect_node_max, run_left, room}), ""};
}

int64_t free_bytes(int fd) {
  struct statvfs st {};
  if (fstatvfs(fd, &st) != 0) return -1;
  // f_bavail counts blocks of f_frsize, not of f_bsize; it leaves out those reserved for root.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

std::string cannot_write(int err) {
  return std::string("skipped: cannot write (") + std::strerror(err) + ")";
}

// The transfer is put together in a local and moved into t only once its keeper runs, so a failure
// leaves t as it was.
int start_transfer(int results_dir, size_t place, int32_t exp_id, const std::string& address,
                   int64_t cap, const site& where, node_transfer& t) {
  // A cap of 0 would make even an empty file count as cut in transfer_outcome_of.
  if (cap <= 0) return EINVAL;
  const std::string name = results_file(place, ".tar.partial");
  // Open for reading as well, because finish_transfer reads the archive's last blocks back through
  // this same descriptor.
  unique_fd file(::openat(results_dir, name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (!file.valid()) return errno;
  command cmd = collect_command(exp_id, address, where);
  cmd.output_fd = file.fd;
  cmd.errors_relayed = true;
  keeper_setup setup;
  setup.kill_grace = where.push_kill_grace;
  setup.leftover_grace = where.leftover_kill_grace;
  setup.time_limit_ms = int64_t{where.collect_deadline} * 1000;
  setup.output_limit = cap;
  node_transfer started;
  // The partial file was made by this very call, so it is removed here; left behind, it would make
  // the next try fail with EEXIST.
  if (int err = start_keeper(cmd, setup, started.k)) {
    (void)::unlinkat(results_dir, name.c_str(), 0);
    return err;
  }
  started.place = place;
  // cmd only borrowed the descriptor's number; the transfer owns it from here until
  // finish_transfer closes it.
  started.file = std::move(file);
  started.cap = cap;
  started.deadline_s = where.collect_deadline;
  t = std::move(started);
  return 0;
}

// The order of the checks matters: a command that never started has no status to read, and one
// stopped at its cap or deadline has a status that tells of the stopping, not of the node.
transfer_outcome transfer_outcome_of(const transfer_end& e) {
  const kept_end& k = e.end;
  if (k.start_error != 0) {
    return outcome(collected::failed, std::string("cannot start: ") + std::strerror(k.start_error),
                   e);
  }
  if (e.bytes >= e.cap) return outcome(collected::cut, "cut at " + bytes_text(e.cap), e);
  if (k.at_limit || k.at_deadline)
    return outcome(collected::no_end, "no end after " + std::to_string(e.deadline_s) + " s", e);
  if (WIFEXITED(k.status)) return exit_outcome(e, WEXITSTATUS(k.status));
  if (WIFSIGNALED(k.status))
    return outcome(collected::failed, "killed by signal " + std::to_string(WTERMSIG(k.status)), e);
  return outcome(collected::failed, "failed", e);
}

// The second try can make its partial file anew because finish_transfer removes the first one
// after an ssh failure.
bool try_again(const transfer_outcome& o, int tries) {
  return o.kind == collected::ssh_failed && tries < 2;
}

// Measures the file through the descriptor still held, closes it, and only then lets the outcome
// decide the file's name or its removal.
transfer_outcome finish_transfer(int results_dir, node_transfer& t, const kept_end& end,
                                 int tries) {
  transfer_end e;
  e.end = end;
  e.cap = t.cap;
  e.deadline_s = t.deadline_s;
  e.tries = tries;
  struct stat st {};
  // When the size can't be read, bytes stays 0 and the tar check below fails with it, so the file
  // is never taken for a whole archive.
  if (t.file.valid() && fstat(t.file.fd, &st) == 0) e.bytes = st.st_size;
  e.tar_end = t.file.valid() && ends_as_tar(t.file.fd, e.bytes);
  t.file.reset();
  transfer_outcome o = transfer_outcome_of(e);
  const std::string partial = results_file(t.place, ".tar.partial");
  if (o.kind == collected::fetched || o.kind == collected::changed) {
    // A node is never fetched twice into a finished file.
    const std::string done = results_file(t.place);
    // RENAME_NOREPLACE makes the check and the rename one step. When NNN.tar exists the outcome
    // turns into failed, keeping its bytes and time, and the partial file is removed below.
    if (::renameat2(results_dir, partial.c_str(), results_dir, done.c_str(), RENAME_NOREPLACE) == 0)
      return o;
    o = {collected::failed, "cannot keep it: " + std::string(std::strerror(errno)), o.bytes, o.ms};
  } else if (o.kind == collected::cut) {
    // The other suffix keeps a truncated archive from being taken for a whole one; unlike above,
    // an older .tar.cut is replaced.
    const std::string cut = results_file(t.place, ".tar.cut");
    if (::renameat(results_dir, partial.c_str(), results_dir, cut.c_str()) == 0) return o;
  }
  (void)::unlinkat(results_dir, partial.c_str(), 0);
  return o;
}
