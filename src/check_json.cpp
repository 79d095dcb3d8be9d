// zul-check --json: the file and folder views as one JSON document, format 1.
#include "check_json.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "deploy/schedule.h"
#include "json_text.h"
#include "queue.h"
#include "text.h"
#include "verdict.h"
#include "warnings.h"

namespace {

using nlohmann::json;

// The views are built as JSON values first and written once at the end, because the document holds
// the final status. Each path goes to file_view() or folder_view(), and both raise the same status
// variable by reference, never lowering it. Both build a readable file with file_of() and one that
// could not be read with unreadable_of(), so its error stands inside the document. The other
// helpers turn a part of a record or of the queue summary into an array or an object, with null
// for what is not known.
json text_or_null(const text& t) {
  return t ? json(*t) : json();
}

const char* kind_name(remark_kind kind) {
  switch (kind) {
    case remark_kind::problem:
      return "problem";
    case remark_kind::warning:
      return "warning";
    case remark_kind::unchecked:
      return "unchecked";
  }
  // With no default in the switch, a compiler can warn of an enumerator added without a name here;
  // this return serves a value outside the enumerators.
  return "problem";
}

json reports_of(const std::vector<remark>& findings) {
  json out = json::array();
  for (const remark& r : findings) {
    out.push_back({{"code", r.code},
                   {"kind", kind_name(r.kind)},
                   {"line", r.line > 0 ? json(r.line) : json()},
                   {"text", r.text}});
  }
  return out;
}

json nodes_of(const exp_record& r) {
  json out = json::array();
  for (const node_entry& n : r.nodes)
    out.push_back({{"address", n.address}, {"sensors", n.sensors}, {"line", n.line}});
  return out;
}

json record_of(const exp_record& r, int32_t node_count) {
  return {{"exp_id", r.exp_id},           {"name", text_or_null(r.name)},
          {"date", text_or_null(r.date)}, {"time", text_or_null(r.time)},
          {"file", text_or_null(r.file)}, {"arch", text_or_null(r.arch)},
          {"dir", text_or_null(r.dir)},   {"node_count", node_count}};
}

/// What the service does with the file as things are.
const char* verdict_of(const checked& c) {
  // The order decides when several hold: a file that is settling and refused says "settling", and
  // a refused one says so even when it is due.
  if (c.settling) return "settling";
  if (c.refused) return "refused";
  return c.due ? "deploys" : "waits";
}

/// The start, or null where it is not a time but the next scan.
json start_of(const checked& c) {
  if (c.due && !date_gives_day(c.record)) return json();
  return rfc3339_utc(c.start);
}

// Shared by both views, so it holds what they have in common; file_view() adds the nodes and the
// view's name afterwards. The count is passed in because the folder view already has it in its
// queue entry.
json file_of(const checked& c, int32_t node_count, const std::vector<remark>& findings) {
  return {{"path", c.path},
          {"error", json()},
          {"record", record_of(c.record, node_count)},
          {"start", start_of(c)},
          {"due", c.due},
          {"settling", c.settling},
          {"duration", process_time(c.record)},
          {"verdict", verdict_of(c)},
          {"reports", reports_of(findings)}};
}

json unreadable_of(const std::string& path, const std::string& error) {
  return {{"view", "file"}, {"path", path}, {"error", error}};
}

json file_view(const std::string& path, const site& where, time_t now, check_status& status) {
  std::string error;
  const std::optional<checked> c = read_checked(path, where, now, error);
  if (!c) {
    status = std::max(status, check_status::unreadable);
    return unreadable_of(shown(path), error);
  }
  const std::vector<remark> found = findings(*c, now);
  status = std::max(status, findings_status(found));
  json j = file_of(*c, node_count(c->record), found);
  // The record object must exist by now: file_of() made it, and this adds one more key to it.
  j["record"]["nodes"] = nodes_of(c->record);
  j["view"] = "file";
  return j;
}

json queue_of(const queue_summary& q) {
  json out = json::array();
  // Paths in the order of q.queue, which is separate from the order of q.entries that "files"
  // follows.
  for (const queued& f : q.queue) out.push_back(f.file.path);
  return out;
}

json overlaps_of(const queue_summary& q) {
  json out = json::array();
  for (const overlap_group& g : q.overlaps) {
    json files = json::array(), nodes = json::array();
    // Members are indexes into q.queue and nodes are indexes into q.table.names, so both hold only
    // for this same summary: members 0 and 2 give the paths of the first and third queued files.
    for (const size_t m : g.members) files.push_back(q.queue[m].file.path);
    for (const uint32_t n : g.nodes) nodes.push_back(q.table.names[n]);
    out.push_back({{"files", files},
                   {"nodes", nodes},
                   {"start", rfc3339_utc(static_cast<time_t>(g.start))},
                   {"end", rfc3339_utc(static_cast<time_t>(g.end))}});
  }
  return out;
}

json shared_ids_of(const queue_summary& q) {
  json out = json::array();
  for (const auto& [id, members] : q.shared_ids) {
    json files = json::array();
    for (const size_t m : members) files.push_back(q.queue[m].file.path);
    out.push_back({{"exp_id", id}, {"files", files}});
  }
  return out;
}

json folder_view(const std::string& folder, const site& where, time_t now, check_status& status) {
  const queue_summary q = summarize_queue(folder, where, now);
  // q.error is an errno value; when it is set the view ends here, without the files, queue and
  // overlaps keys.
  if (q.error) {
    status = std::max(status, check_status::unreadable);
    return {{"view", "folder"},
            {"path", shown(folder)},
            {"error",
             "Error while opening the folder " + shown(folder) + ": " + std::strerror(q.error)}};
  }
  json files = json::array();
  for (const listed_entry& e : q.entries) {
    if (!e.unreadable.empty()) {
      status = std::max(status, check_status::unreadable);
      files.push_back(unreadable_of(e.path, e.unreadable));
      continue;
    }
    // queued_at is read only for an entry without an unreadable text; the continue above keeps the
    // others from indexing the queue.
    const queued& f = q.queue[e.queued_at];
    status = std::max(status, findings_status(f.findings));
    files.push_back(file_of(f.file, f.node_count, f.findings));
  }
  // Overlaps and shared ids are kept outside the files' own findings, so they raise the status
  // here: a folder whose files are each clean still gives 1.
  if (!q.overlaps.empty() || !q.shared_ids.empty())
    status = std::max(status, check_status::noticed);
  return {{"view", "folder"},
          {"path", shown(folder)},
          {"error", json()},
          {"files", files},
          {"queue", queue_of(q)},
          {"overlaps", overlaps_of(q)},
          {"shared_exp_ids", shared_ids_of(q)}};
}

}  // namespace

int view_paths_json(const std::vector<std::string>& paths, time_t now, FILE* out,
                    const site& where) {
  check_status status = check_status::clean;
  json views = json::array();
  for (const std::string& path : paths) {
    // Views keep the order of the arguments, and a path given twice appears twice.
    views.push_back(is_folder(path) ? folder_view(path, where, now, status)
                                    : file_view(path, where, now, status));
  }
  // Built after the loop, since status is final only once every path has been viewed.
  const json doc = {{"format", 1},
                    {"checked_at", rfc3339_utc(now)},
                    {"status", static_cast<int>(status)},
                    {"paths", views}};
  put(out, json_text(doc) + "\n");
  std::fflush(out);
  return static_cast<int>(status);
}
