// zul-check: the schedulers' view of description files and of a drop folder.
#include "check.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "deploy/schedule.h"
#include "exp/record.h"
#include "queue.h"
#include "runs/read.h"
#include "text.h"
#include "verdict.h"
#include "warnings.h"

namespace {

// Each path is judged on its own, and the worst status met becomes the exit status. A folder goes
// to view_queue(); a file goes through read_checked(), and one that was read gets its summary on
// out before its findings are reported to err. The printed flag is one variable passed by
// reference through every view, so that it spans all the paths.
void print_summary(const checked& c, time_t now, FILE* out) {
  print_exp(c.record, out);
  put(out, "dir: " + (c.record.dir ? terminal_safe(*c.record.dir) : "(none)") + "\n");
  put(out, "start: " + start_line(c, now) + "\n");
  put(out, "duration: " + duration_shown(process_time(c.record)) + "\n");
}

// A file given by name, read before any output: the files are decided against each other.
struct named_file {
  std::optional<checked> file;  // none when it could not be read
  std::string refusal;          // first come, first served's, when it refuses it
};

check_status view_file(const named_file& f, time_t now, FILE* out, FILE* err, bool& printed,
                       said_once& said) {
  if (!f.file) return check_status::unreadable;
  separate(out, printed);
  print_summary(*f.file, now, out);
  std::vector<remark> found = findings(*f.file, now);
  if (!f.refusal.empty()) found.push_back({"held", 0, f.refusal, remark_kind::problem});
  print_findings(*f.file, found, said, err);
  return findings_status(found);
}

// The files given by name (the others left empty), each against the others, the runs' holds
// and, in the service's drop folder, its first sights.
std::vector<named_file> read_named(const std::vector<std::string>& paths, const site& where,
                                   time_t now, FILE* err) {
  std::vector<named_file> named(paths.size());
  std::vector<const checked*> files;
  std::vector<std::vector<uint32_t>> nodes;
  std::vector<size_t> at;
  node_table table;
  occupancy_sources sources;
  std::vector<std::string> folders;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (is_folder(paths[i])) continue;
    named[i].file = read_checked(paths[i], where, now, err);
    if (!named[i].file) continue;
    const size_t slash = paths[i].rfind('/');
    const std::string folder = slash == std::string::npos ? "." : paths[i].substr(0, slash + 1);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
      read_first_sights(folder, where, sources);
    }
    nodes.push_back(numbered_nodes(named[i].file->record, table));
    files.push_back(&*named[i].file);
    at.push_back(i);
  }
  if (files.empty()) return named;
  sources.runs = run_holds(read_runs(where.state_dir), where);
  const std::vector<std::string> refusals = decide_files(files, nodes, table, sources, where, now);
  for (size_t k = 0; k < at.size(); ++k) named[at[k]].refusal = refusals[k];
  return named;
}

}  // namespace

bool is_folder(const std::string& path) {
  struct stat st {};
  // A path that stat() fails on counts as no folder, so it goes to the file view.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int view_paths(const std::vector<std::string>& paths, time_t now, FILE* out, FILE* err,
               const site& where) {
  check_status result = check_status::clean;
  bool printed = false;
  said_once said;
  const std::vector<named_file> named = read_named(paths, where, now, err);
  for (size_t i = 0; i < paths.size(); ++i) {
    const check_status r = is_folder(paths[i])
                               ? view_queue(paths[i], where, now, out, err, printed, said)
                               : view_file(named[i], now, out, err, printed, said);
    result = std::max(result, r);
  }
  std::fflush(out);
  return static_cast<int>(result);
}
