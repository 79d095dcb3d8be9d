// Fuzz target: the keeper's relay of a command's stream, the input repeated past what the
// queue holds and fed in the pieces the first byte gives, against a model of its rules: each
// line (the last ended when the stream ends; one carriage return before a line feed left
// out) as the terminal escaping writes it, tabs kept, in pieces of at most RELAY_LINE_MAX
// bytes that cut neither a character nor a \xHH, each cut piece ending in RELAY_CUT_MARK. To
// a file, which takes everything, every line arrives and none is dropped. To a pipe of one
// page that nobody reads, the queue never passes RELAY_QUEUE_MAX, and what arrived and what
// waits are whole lines of the model in order, every other counted as dropped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "deploy/keeper.h"
#include "escape_model.h"
#include "fd.h"
#include "require.h"
#include "scratch.h"

namespace {

std::vector<std::string> model_lines(std::string_view bytes) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view text) {
    for (;;) {
      const size_t n = escape_model::model_prefix(text, RELAY_LINE_MAX);
      const bool cut = n < text.size();
      out.push_back(escape_model::model(text.substr(0, n), false, true) +
                    (cut ? RELAY_CUT_MARK : "") + "\n");
      if (!cut) return;
      text.remove_prefix(n);
    }
  };
  for (size_t nl; (nl = bytes.find('\n')) != std::string_view::npos;) {
    // One carriage return before the line feed ends the line with it (ssh over a terminal).
    add(bytes.substr(0, nl > 0 && bytes[nl - 1] == '\r' ? nl - 1 : nl));
    bytes.remove_prefix(nl + 1);
  }
  if (!bytes.empty()) add(bytes);
  return out;
}

// The stream through the relay in pieces of piece bytes; the queue checked after each.
long relay_all(relay_sink& sink, std::string_view bytes, size_t piece) {
  std::string partial;
  long dropped = 0;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    relay_into(sink, partial, bytes.substr(at, piece), "", dropped);
    require(sink.queued.size() <= RELAY_QUEUE_MAX, "the queue passes its bound");
  }
  relay_end_into(sink, partial, "", dropped);
  require(sink.queued.size() <= RELAY_QUEUE_MAX, "the queue passes its bound");
  flush_relay(sink, dropped);
  return dropped;
}

const std::string& file_path() {
  static const std::string made = scratch_folder("relay") + "/out";
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // What the service's environment says of the journal must not give prefixes here.
  static const bool unset = unsetenv("JOURNAL_STREAM") == 0;
  require(unset, "JOURNAL_STREAM");
  // Half the inputs read as the keeper does, 16 KiB at a time; the others 1 to 16,257 bytes.
  const size_t piece = data[0] >= 128 ? 16384 : size_t{data[0]} * 128 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (bytes.empty()) return 0;
  // The input and a line feed, repeated past the queue and the pipe: a read of a long piece
  // then gives more than the queue holds.
  const std::string once = std::string(bytes) + "\n";
  std::string more;
  while (more.size() < RELAY_QUEUE_MAX + 16384) more += once;
  // The last line without its end, which the stream's end gives it. The model reads the
  // whole stream: a carriage return that ends it is then no line feed's, and stays.
  if (bytes.back() != '\n') more.pop_back();
  const std::vector<std::string> expected = model_lines(more);
  std::string all;
  for (const std::string& line : expected) all += line;

  {
    const unique_fd file(
        ::open(file_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    require(file.valid(), "the file");
    relay_sink sink;
    open_relay_sink(sink, file.fd);
    require(relay_all(sink, more, piece) == 0, "a file dropped a line");
    require(sink.queued.empty(), "a file left a line queued");
  }
  std::string got;
  {
    const unique_fd file(::open(file_path().c_str(), O_RDONLY | O_CLOEXEC));
    require(file.valid() && read_whole(file.fd, got) == 0, "the file read back");
  }
  require(got == all, "a file got other lines than the rules give");

  // A pipe of one page that nobody reads.
  int fds[2];
  require(pipe2(fds, O_CLOEXEC) == 0, "no pipe");
  const unique_fd read_end(fds[0]), write_end(fds[1]);
  (void)fcntl(write_end.fd, F_SETPIPE_SZ, 4096);
  relay_sink sink;
  open_relay_sink(sink, write_end.fd);
  const long dropped = relay_all(sink, more, piece);
  (void)fcntl(read_end.fd, F_SETFL, O_NONBLOCK);
  std::string arrived;
  char chunk[65536];
  for (ssize_t n; (n = ::read(read_end.fd, chunk, sizeof chunk)) > 0;)
    arrived.append(chunk, static_cast<size_t>(n));
  const std::string kept = arrived + sink.queued;
  // Whole lines of the model, in order: each taken, or dropped.
  size_t at = 0, taken = 0;
  for (const std::string& line : expected) {
    if (kept.compare(at, line.size(), line) == 0) {
      at += line.size();
      ++taken;
    }
  }
  require(at == kept.size(), "what arrived is not whole lines of the model in order");
  require(static_cast<long>(taken) + dropped == static_cast<long>(expected.size()),
          "lines neither arrived nor counted as dropped");
  return 0;
}
