// Fuzz target: zul-check's file and folder views of arbitrary description files. Whatever a
// file holds, the output holds no control byte but line feeds and tabs, the folder view has
// one queue line per file, ending in its quoted name, and the status is 0, 1 or 2.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "require.h"
#include "support/capture.h"

namespace {

// One folder for the whole run, its files written anew for each input.
const std::string& folder() {
  static const std::string made = [] {
    std::string name = "/tmp/zul-fuzz-views-XXXXXX";
    require(mkdtemp(name.data()) != nullptr, "no temporary folder");
    return name;
  }();
  return made;
}

void require_safe(const std::string& text) {
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    require(c == '\n' || c == '\t' || (b >= 0x20 && b != 0x7f), "a control byte in a view");
  }
}

int view(const std::vector<std::string>& paths, std::string& out, std::string& err) {
  FILE* o = std::tmpfile();
  FILE* e = std::tmpfile();
  require(o && e, "no temporary file");
  site where;
  where.files_root = folder() + "/files/";
  // A fixed moment, so that a run repeats; the files are older than it by far.
  const int status = view_paths(paths, 1893456000, o, e, where);
  out = zul_test::drained(o);
  err = zul_test::drained(e);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Up to three files, cut at a line of "---".
  const std::string dir = folder() + "/q";
  mkdir(dir.c_str(), 0755);
  std::vector<std::string> files;
  for (size_t at = 0, k = 0; k < 3; ++k) {
    const size_t cut = input.find("\n---\n", at);
    const std::string path = dir + "/f" + std::to_string(k) + ".exp";
    unlink(path.c_str());
    if (at > input.size()) continue;
    std::ofstream(path, std::ios::binary) << input.substr(at, cut == input.npos ? cut : cut - at);
    files.push_back(path);
    at = cut == input.npos ? input.size() + 1 : cut + 5;
  }
  std::string out, err;
  const int one = view({files.front()}, out, err);
  require(one >= 0 && one <= 2, "the file view's status");
  require_safe(out);
  require_safe(err);
  const int all = view({dir}, out, err);
  require(all >= 0 && all <= 2, "the folder view's status");
  require_safe(out);
  require_safe(err);
  size_t queue_lines = 0;
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    const std::string_view line(out.data() + at, (end == out.npos ? out.size() : end) - at);
    if (line.find(dir + "/f") != line.npos && line.rfind("overlap:", 0) != 0 &&
        line.rfind("shared exp_id", 0) != 0) {
      ++queue_lines;
      require(line.back() == '"', "a queue line that does not end in its quoted name");
    }
    at = end == out.npos ? out.size() : end + 1;
  }
  require(queue_lines == files.size(), "not one queue line per file");
  return 0;
}
