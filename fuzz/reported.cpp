// Fuzz target: the reported file, arbitrary bytes read as the service reads it, against a model
// of its format written from its description: "format=1", then key=value lines, each value's
// \xHH read as its byte; a "reported" value is six decimal numbers parted by single spaces,
// each within 64 bits, the first five the version; a "first_seen" value is the same, its last
// number within 63 bits, the last one of a version counting; other keys are skipped; anything else
// is damaged and gives nothing. What was read, written again, reads back the same, and its text is
// the model's.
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

struct model_file {
  kept_reports reports;
  kept_first_sights first_seen;
};

// The maps the model reads, or nothing when the text is damaged.
std::optional<model_file> model_read(std::string_view text) {
  const std::optional<kv_model::fields> fields = kv_model::read(text);
  if (!fields) return std::nullopt;
  model_file out;
  for (const auto& [key, value] : *fields) {
    if (key != "reported" && key != "first_seen") continue;
    std::string_view rest = value;
    std::optional<uint64_t> numbers[6];
    for (int k = 0; k < 6; ++k) {
      const size_t space = k < 5 ? rest.find(' ') : rest.size();
      if (space == std::string_view::npos) return std::nullopt;
      numbers[k] = model_number(rest.substr(0, space));
      if (!numbers[k]) return std::nullopt;
      rest.remove_prefix(k < 5 ? space + 1 : space);
    }
    const std::string version = value.substr(0, value.rfind(' '));
    if (key == "reported") {
      out.reports[version].push_back(*numbers[5]);
    } else if (*numbers[5] > INT64_MAX) {
      return std::nullopt;
    } else {
      out.first_seen[version] = static_cast<int64_t>(*numbers[5]);
    }
  }
  return out;
}

std::string model_text(const model_file& file) {
  std::string text = "format=1\n";
  for (const auto& [version, hashes] : file.reports) {
    for (const uint64_t h : hashes) text += "reported=" + version + " " + std::to_string(h) + "\n";
  }
  for (const auto& [version, at] : file.first_seen)
    text += "first_seen=" + version + " " + std::to_string(at) + "\n";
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
  model_file read;
  read.reports[std::string("stale")].push_back(1);  // what the reader must drop
  read.first_seen[std::string("stale")] = 1;
  const int err = read_reported(folder_fd(), read.reports, read.first_seen);
  const std::optional<model_file> model = model_read(input);
  if (!model) {
    require(err == EBADMSG, "a damaged file read as one");
    require(read.reports.empty() && read.first_seen.empty(),
            "a damaged file leaves something read");
    return 0;
  }
  require(err == 0, "a file in the format refused");
  require(read.reports == model->reports && read.first_seen == model->first_seen,
          "the file read otherwise than the model reads it");
  // The reader of the reports alone reads the same reports.
  kept_reports alone;
  require(read_reported(folder_fd(), alone) == 0 && alone == read.reports,
          "the reports alone read otherwise");
  require(write_reported(folder_fd(), read.reports, read.first_seen) == 0, "the file not written");
  require(file_text() == model_text(read), "the file written otherwise than the model writes it");
  model_file again;
  require(read_reported(folder_fd(), again.reports, again.first_seen) == 0 &&
              again.reports == read.reports && again.first_seen == read.first_seen,
          "the file written reads back other");
  // A missing file holds none.
  require(::unlinkat(folder_fd(), REPORTED_FILE, 0) == 0, "the file not removed");
  require(read_reported(folder_fd(), again.reports, again.first_seen) == 0 &&
              again.reports.empty() && again.first_seen.empty(),
          "a missing file holds some");
  return 0;
}
