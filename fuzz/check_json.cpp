// Fuzz target: zul-check --json of up to three arbitrary description files, alone and as a
// folder. The document is printable ASCII that parses back; its status is the text views';
// each file's record gives back what the reader read of it (its texts as the JSON writes
// what is not UTF-8), node by node, and the folder names each file once.
#include "check_json.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "exp/reader.h"
#include "require.h"
#include "scratch.h"
#include "support/capture.h"
#include "utf8_model.h"

namespace {

using nlohmann::json;

// A fixed moment, so that a run repeats; the files are older than it by far.
constexpr time_t NOW = 1893456000;

const std::string& folder() {
  return scratch_folder("check-json");
}

// Sets the files root and leaves the other members of the site at their defaults. Both the JSON
// and the text view get this same site, which keeps their statuses comparable.
site where() {
  site s;
  s.files_root = folder() + "/files/";
  return s;
}

// Runs the JSON view into a temporary file, checks its raw bytes and gives back the parsed
// document. The view's return value goes out through status, for the caller to compare with the
// document's own.
json document(const std::vector<std::string>& paths, int& status) {
  FILE* out = std::tmpfile();
  require(out != nullptr, "no temporary file");
  status = view_paths_json(paths, NOW, out, where());
  const std::string text = zul_test::drained(out);
  require(text.ends_with("\n"), "the document does not end its line");
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative; as uint8_t it compares by its
    // real value.
    const auto b = static_cast<uint8_t>(c);
    require(c == '\n' || (b >= 0x20 && b < 0x7f), "a byte that is not printable ASCII");
  }
  // A parse error is reported through require() like other broken rules, instead of leaving as an
  // exception.
  try {
    return json::parse(text);
  } catch (const json::exception&) {
    require(false, "the document does not parse");
  }
  return {};
}

// Both streams are thrown away: only the status counts here.
int text_status(const std::vector<std::string>& paths) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  require(out && err, "no temporary file");
  const int status = view_paths(paths, NOW, out, err, where());
  std::fclose(out);
  std::fclose(err);
  return status;
}

// An absent text must be null in the JSON, while a text that is present but empty must be "".
json text_or_null(const text& t) {
  return t ? json(utf8_model::replaced(*t)) : json();
}

// A file's record as the reader reads its content.
void require_record(const json& record, const std::string& content, bool with_nodes) {
  // The expected values come from the content kept in memory, read by the same reader, so this
  // tests how a record is written out, not whether the reader is right.
  const exp_record r = parse_description(content);
  require(record.at("exp_id") == r.exp_id, "the JSON's exp_id");
  require(record.at("name") == text_or_null(r.name) && record.at("date") == text_or_null(r.date) &&
              record.at("time") == text_or_null(r.time) &&
              record.at("file") == text_or_null(r.file) &&
              record.at("arch") == text_or_null(r.arch) && record.at("dir") == text_or_null(r.dir),
          "a text of the JSON's record is not the file's");
  require(record.at("node_count") == node_count(r), "the JSON's node count");
  if (!with_nodes) return;
  const json& nodes = record.at("nodes");
  // The sizes must agree before the loop, since indexing a const JSON array past its end is
  // undefined.
  require(nodes.size() == r.nodes.size(), "the JSON's nodes are not the file's");
  for (size_t i = 0; i < r.nodes.size(); ++i) {
    require(nodes[i].at("address") == utf8_model::replaced(r.nodes[i].address),
            "a node of the JSON is not the file's");
    const json& sensors = nodes[i].at("sensors");
    require(sensors.size() == r.nodes[i].sensors.size(), "a node's sensors are not the file's");
    for (size_t k = 0; k < sensors.size(); ++k)
      require(sensors[k] == utf8_model::replaced(r.nodes[i].sensors[k]), "a sensor of the JSON");
  }
}

// A value that is not a string equals none of these, so null or a number fails too.
bool is_verdict(const json& v) {
  return v == "settling" || v == "refused" || v == "deploys" || v == "waits";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Up to three files, cut at a line of "---".
  const std::string dir = folder() + "/q";
  mkdir(dir.c_str(), 0755);
  std::vector<std::string> files, contents;
  // "A\n---\nB" has 7 bytes: the cut at 1 gives "A" and moves at to 6, then "B" runs to the end
  // and at becomes 8, past the input, so no third file is made. Empty input still gives one empty
  // file, so files.front() exists. What follows a third separator is dropped.
  for (size_t at = 0, k = 0; k < 3; ++k) {
    const size_t cut = input.find("\n---\n", at);
    const std::string path = dir + "/f" + std::to_string(k) + ".exp";
    // Done before the skip below: the folder outlives one input, and a file left by an earlier one
    // would appear in the folder view.
    unlink(path.c_str());
    if (at > input.size()) continue;
    contents.emplace_back(input.substr(at, cut == input.npos ? cut : cut - at));
    // The temporary stream closes at the end of this statement, so the content is on disk before a
    // view reads it.
    std::ofstream(path, std::ios::binary) << contents.back();
    files.push_back(path);
    at = cut == input.npos ? input.size() + 1 : cut + 5;
  }

  int status = -1;
  const json one = document({files.front()}, status);
  require(status >= 0 && status <= 2 && one.at("status") == status, "the file view's status");
  require(status == text_status({files.front()}), "the JSON's status is not the text view's");
  require(one.at("format") == 1 && one.at("paths").size() == 1, "the document's frame");
  const json& view = one.at("paths")[0];
  require(view.at("view") == "file" && view.at("path") == files.front(), "the file view's frame");
  require(view.at("error").is_null(), "a file written is unreadable");
  require(is_verdict(view.at("verdict")), "a verdict that is none");
  require_record(view.at("record"), contents.front(), true);

  const json all = document({dir}, status);
  require(status >= 0 && status <= 2 && all.at("status") == status, "the folder view's status");
  require(status == text_status({dir}), "the folder's JSON status is not the text view's");
  const json& listed = all.at("paths")[0].at("files");
  require(listed.size() == files.size(), "not one entry per file");
  std::set<std::string> seen;
  for (const json& f : listed) {
    const std::string path = f.at("path");
    require(seen.insert(path).second, "a file named twice");
    // A listed path that matches no written file passes this loop unchecked; the set comparison
    // after it catches that.
    for (size_t k = 0; k < files.size(); ++k) {
      if (files[k] != path) continue;
      require(is_verdict(f.at("verdict")), "a verdict that is none");
      require_record(f.at("record"), contents[k], false);
    }
  }
  require(seen == std::set<std::string>(files.begin(), files.end()), "the folder's files");
  // Only membership is checked, not the queue's order or repeats.
  for (const json& q : all.at("paths")[0].at("queue"))
    require(seen.count(q.get<std::string>()) == 1, "a queued file that is not in the folder");
  return 0;
}
