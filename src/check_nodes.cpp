// zul-check --nodes: the node ledger, worst first, as text or JSON.
#include "check_nodes.h"

#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "json_text.h"
#include "runs/ledger.h"
#include "text.h"

namespace {

using nlohmann::json;

// A time of 0 means it never happened; without this test it would show as an age counted from
// 1970.
std::string when_text(int64_t t, int64_t now) {
  return t == 0 ? "never" : span_text(now - t) + " ago";
}

std::string node_line(const ledger_entry& e, int64_t now) {
  std::string line = shown(e.node) + "  " + std::string(class_word(e.klass)) + "  failures " +
                     std::to_string(e.failures);
  // The reason is shown only beside a failure time, while the last success is always given, if
  // only as "never".
  if (e.last_failure != 0)
    line += "  last failure " + when_text(e.last_failure, now) + " (" + e.reason + ")";
  line += "  last success " + when_text(e.last_success, now);
  if (!e.operation.empty()) line += "  last " + e.operation;
  if (!e.run.empty()) line += " in run " + e.run;
  return line + "\n";
}

// A time of 0 becomes null, so a reader of the JSON cannot take it for a date in 1970.
json time_json(int64_t t) {
  return t == 0 ? json() : json(rfc3339_utc(static_cast<time_t>(t)));
}

// Every key is present for every node: an empty text becomes null instead of being left out.
json node_json(const ledger_entry& e) {
  return {{"node", e.node},
          {"class", class_word(e.klass)},
          {"failures", e.failures},
          {"last_failure", time_json(e.last_failure)},
          {"reason", e.reason.empty() ? json() : json(e.reason)},
          {"last_success", time_json(e.last_success)},
          {"operation", e.operation.empty() ? json() : json(e.operation)},
          {"run", e.run.empty() ? json() : json(e.run)}};
}

}  // namespace

// A read error does not end the view: the entries gathered are still written, and the error is
// told beside them, on err for text or inside the document for JSON.
int view_nodes(const site& where, bool as_json, FILE* out, FILE* err) {
  std::vector<ledger_entry> entries;
  size_t damaged = 0;
  const int error = read_ledger(where.state_dir, entries, &damaged);
  sort_worst_first(entries);
  // Read once, so that all ages in the listing count from the same moment.
  const int64_t now = std::time(nullptr);
  const std::string folder = where.state_dir + LEDGER_DIR + "/";
  const std::string error_text =
      error == 0 ? "" : "cannot read " + folder + ": " + std::strerror(error);
  const std::string damaged_text =
      counted(static_cast<int64_t>(damaged), "damaged file") + " in " + folder + " left out";
  if (as_json) {
    json nodes = json::array();
    for (const ledger_entry& e : entries) nodes.push_back(node_json(e));
    put(out, json_text({{"format", 1},
                        {"folder", folder},
                        {"error", error == 0 ? json() : json(error_text)},
                        {"nodes", nodes},
                        {"damaged", damaged}}) +
                 "\n");
  } else {
    if (error != 0) put(err, "zul-check: " + error_text + "\n");
    std::string text;
    for (const ledger_entry& e : entries) text += node_line(e, now);
    put(out, text);
    if (damaged > 0) put(err, "zul-check: " + damaged_text + "\n");
  }
  std::fflush(out);
  // An unreadable ledger outranks damaged files: an error together with 3 damaged files gives 2,
  // those 3 alone give 1.
  return error != 0 ? 2 : damaged > 0 ? 1 : 0;
}
