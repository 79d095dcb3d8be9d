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
#include "text.h"
#include "verdict.h"
#include "warnings.h"

namespace {

void print_summary(const checked& c, time_t now, FILE* out) {
  print_exp(c.record, out);
  put(out, "dir: " + (c.record.dir ? terminal_safe(*c.record.dir) : "(none)") + "\n");
  put(out, "start: " + start_line(c, now) + "\n");
  put(out, "duration: " + duration_shown(process_time(c.record)) + "\n");
}

check_status view_file(const std::string& path, const site& where, time_t now, FILE* out, FILE* err,
                       bool& printed, said_once& said) {
  std::optional<checked> c = read_checked(path, where, now, err);
  if (!c) return check_status::unreadable;
  separate(out, printed);
  print_summary(*c, now, out);
  return report_findings(*c, now, said, err);
}

}  // namespace

bool is_folder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int view_paths(const std::vector<std::string>& paths, time_t now, FILE* out, FILE* err,
               const site& where) {
  check_status result = check_status::clean;
  bool printed = false;
  said_once said;
  for (const std::string& path : paths) {
    const check_status r = is_folder(path) ? view_queue(path, where, now, out, err, printed, said)
                                           : view_file(path, where, now, out, err, printed, said);
    result = std::max(result, r);
  }
  std::fflush(out);
  return static_cast<int>(result);
}
