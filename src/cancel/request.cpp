// A cancel request's bookkeeping: its parts, its answer written whole once they are over.
#include "cancel/request.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "report.h"
#include "runs/record.h"
#include "service.h"
#include "text.h"

namespace {

// key=value lines as the run records: the answer's ok flag, then each line zul-check prints.
std::string answer_text(const open_request& r) {
  kv_fields f;
  f.add("ok", r.ok ? "1" : "0");
  for (const std::string& line : r.lines) f.add("line", line);
  return kv_text(f);
}

// The answer first, then the request: zul-check waits for the answer and removes the
// request itself if the service could not.
void answer(service& s, const open_request& r) {
  const int dir = s.requests_dir.fd;
  if (dir < 0) return;
  const std::string answer = r.name + ANSWER_SUFFIX;
  // Still removed below: zul-check sees its request gone and points to this line.
  if (const int err = write_whole(dir, answer, answer_text(r), 0600)) {
    report(priority::error, s.where.state_dir + REQUESTS_FOLDER + "/" + shown(answer) +
                                ": cannot write the answer: " + std::strerror(err));
  }
  // Gone already: zul-check stopped waiting and withdrew it, and nobody reads the answer.
  if (unlinkat(dir, r.name.c_str(), 0) != 0 && errno == ENOENT)
    (void)unlinkat(dir, answer.c_str(), 0);
}

}  // namespace

void request_part_begun(service& s, const std::string& request) {
  open_request& r = s.requests[request];
  r.name = request;
  ++r.parts;
}

void request_part_done(service& s, const std::string& request, std::vector<std::string> lines,
                       bool ok) {
  const auto it = s.requests.find(request);
  if (it == s.requests.end()) return;
  open_request& r = it->second;
  for (std::string& line : lines) r.lines.push_back(std::move(line));
  r.ok = r.ok && ok;
  if (--r.parts > 0) return;
  answer(s, r);
  s.requests.erase(it);
}
