// Fuzz target: the reported file, arbitrary bytes read as the service reads it, against a model
// of its format written from its description: "format=1", then key=value lines, each value's
// \xHH read as its byte; a "reported" value is six decimal numbers parted by single spaces,
// each within 64 bits, the first five the version; other keys are skipped; anything else is
// damaged and gives nothing. What was read, written again, reads back the same, and its text
// is the model's.
#include "runs/reported.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fd.h"
#include "kv_model.h"
#include "require.h"
#include "scratch.h"

namespace {

// The folder of the whole run, in memory: the writer syncs the file.
int folder_fd() {
  static const int fd =
      ::open(scratch_folder("reported").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  require(fd >= 0, "the folder");
  return fd;
}

// A decimal number of digits alone that fits in 64 bits, leading zeros allowed.
std::optional<uint64_t> model_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The map the model reads, or nothing when the text is damaged.
std::optional<kept_reports> model_read(std::string_view text) {
  const std::optional<kv_model::fields> fields = kv_model::read(text);
  if (!fields) return std::nullopt;
  kept_reports out;
  for (const auto& [key, value] : *fields) {
    if (key != "reported") continue;
    std::string_view rest = value;
    std::optional<uint64_t> numbers[6];
    for (int k = 0; k < 6; ++k) {
      const size_t space = k < 5 ? rest.find(' ') : rest.size();
      if (space == std::string_view::npos) return std::nullopt;
      numbers[k] = model_number(rest.substr(0, space));
      if (!numbers[k]) return std::nullopt;
      rest.remove_prefix(k < 5 ? space + 1 : space);
    }
    out[value.substr(0, value.rfind(' '))].push_back(*numbers[5]);
  }
  return out;
}

std::string model_text(const kept_reports& reports) {
  std::string text = "format=1\n";
  for (const auto& [version, hashes] : reports) {
    for (const uint64_t h : hashes) text += "reported=" + version + " " + std::to_string(h) + "\n";
  }
  return text;
}

std::string file_text() {
  const unique_fd fd(::openat(folder_fd(), REPORTED_FILE, O_RDONLY | O_CLOEXEC));
  std::string text;
  require(fd.valid() && read_whole(fd.fd, text) == 0, "the written file cannot be read");
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    const unique_fd fd(
        ::openat(folder_fd(), REPORTED_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    require(fd.valid() && write_all(fd.fd, input) == 0, "the input not written");
  }
  kept_reports read;
  read[std::string("stale")].push_back(1);  // what the reader must drop
  const int err = read_reported(folder_fd(), read);
  const std::optional<kept_reports> model = model_read(input);
  if (!model) {
    require(err == EBADMSG, "a damaged file read as one");
    require(read.empty(), "a damaged file leaves something read");
    return 0;
  }
  require(err == 0, "a file in the format refused");
  require(read == *model, "the file read otherwise than the model reads it");
  require(write_reported(folder_fd(), read) == 0, "the file not written");
  require(file_text() == model_text(read), "the file written otherwise than the model writes it");
  kept_reports again;
  require(read_reported(folder_fd(), again) == 0 && again == read,
          "the file written reads back other");
  // A missing file holds none.
  require(::unlinkat(folder_fd(), REPORTED_FILE, 0) == 0, "the file not removed");
  require(read_reported(folder_fd(), again) == 0 && again.empty(), "a missing file holds some");
  return 0;
}
