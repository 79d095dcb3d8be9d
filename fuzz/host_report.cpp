// Fuzz target: the host check's report of what nodes and files said. The text is one line per
// finding (reports and reached nodes as the rules say) without a control byte; the JSON parses
// back to the same texts and is printable ASCII.
#include "preflight/host_report.h"

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "require.h"
#include "support/capture.h"

namespace {

// The input as fields cut at NUL bytes; the fields run out as empty texts.
struct fields {
  std::string_view rest;
  std::string next() {
    const size_t end = rest.find('\0');
    std::string field(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return field;
  }
};

// What comes from outside: file paths and names, node addresses, ssh's words. The words of the
// check and of the plan stay as they write them.
host_report report_of(std::string_view input, size_t& lines) {
  fields f{input};
  host_report r;
  r.folder = f.next();
  r.checks.push_back({finding_state::ok, "runuser", "/usr/sbin/runuser", ""});
  const size_t exps = input.empty() ? 0 : static_cast<uint8_t>(input[0]) % 4;
  lines = r.checks.size() + 2;  // the checks, the nodes' summary, the verdict
  for (size_t e = 0; e < exps; ++e) {
    exp_finding x;
    x.path = f.next();
    x.read = e % 2 == 0;
    x.name = f.next();
    x.exp_id = static_cast<int32_t>(e);
    if (x.read) x.start = 1893492000;
    // The plan's own sentences quote what they take from the file.
    if (e == 0) x.reports.push_back("refused: dir is missing; nothing runs");
    x.st = x.reports.empty() ? finding_state::ok : finding_state::wrong;
    lines += 1 + x.reports.size();
    x.addresses.push_back(f.next());
    r.exps.push_back(x);
  }
  for (size_t n = 0; n < r.exps.size(); ++n) {
    node_finding node;
    node.address = r.exps[n].addresses.front();
    node.users = {n};
    node.probed = n != 1;
    node.reached = n == 2;
    node.key_added = n == 2;
    if (node.probed && !node.reached) {
      node.reason = "failed";
      node.said = f.next();
    }
    lines += node.probed && (!node.reached || node.key_added);
    r.nodes.push_back(node);
  }
  return r;
}

std::string printed(const host_report& r, bool json) {
  FILE* f = std::tmpfile();
  require(f != nullptr, "no temporary file");
  if (json) {
    print_host_report_json(r, f);
  } else {
    print_host_report(r, site{}, f);
  }
  return zul_test::drained(f);
}

// The text as the JSON document reads it back: valid UTF-8 as it is, other bytes as U+FFFD,
// an empty text as null.
bool reads_back(const nlohmann::json& j, const std::string& text) {
  if (j.is_null()) return text.empty();  // null where a text is empty
  const std::string back = j.get<std::string>();
  return back == text || back.find("\xef\xbf\xbd") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t lines = 0;
  const host_report r = report_of({reinterpret_cast<const char*>(data), size}, lines);
  const std::string text = printed(r, false);
  size_t count = 0;
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    require(c == '\n' || (b >= 0x20 && b != 0x7f), "a control byte in the text report");
    count += c == '\n';
  }
  require(count == lines, "the text report is not one line per finding");
  const std::string json = printed(r, true);
  for (char c : json) {
    const auto b = static_cast<uint8_t>(c);
    require(c == '\n' || (b >= 0x20 && b < 0x7f), "the JSON report is not printable ASCII");
  }
  const nlohmann::json doc = nlohmann::json::parse(json);
  require(reads_back(doc["folder"], *r.folder), "the folder does not read back");
  for (size_t e = 0; e < r.exps.size(); ++e) {
    const nlohmann::json& x = doc["experiments"][e];
    require(reads_back(x["file"], r.exps[e].path), "a file does not read back");
    if (r.exps[e].read) require(reads_back(x["name"], r.exps[e].name), "a name does not read back");
    require(reads_back(doc["nodes"][e]["address"], r.nodes[e].address),
            "an address does not read back");
  }
  return 0;
}
