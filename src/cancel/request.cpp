// A cancel request's bookkeeping: its parts, its answer written whole once they are over.
#include "cancel/request.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "cancel/serve.h"
#include "report.h"
#include "runs/read.h"
#include "runs/record.h"
#include "service.h"
#include "text.h"

namespace {

constexpr const char* NOT_A_REQUEST = "not a request of this service's format";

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
  // Known as served before anything is said: a request that stays (it cannot be removed, or
  // a kill comes first) is never served again, also after a restart, which reads the runs'
  // records and the served file.
  s.served.insert(r.name);
  if (!r.recorded) {
    s.served_file.insert(r.name);
    write_served(s);
  }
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

std::string request_text(const std::string& which) {
  kv_fields request;
  if (names_exp_id(which)) {
    request.add("exp_id", std::to_string(std::stol(which)));
  } else {
    request.add("run", which);
  }
  return kv_text(request);
}

std::string forget_request_text(const std::string& address) {
  kv_fields request;
  request.add("kind", FORGET_NODE_KIND);
  request.add("node", address);
  return kv_text(request);
}

std::string parse_request(std::string_view text, cancel_target& t) {
  const std::optional<kv_fields> f = parse_kv(text);
  if (!f) return NOT_A_REQUEST;
  const std::vector<std::string> kinds = f->all("kind");
  if (kinds.size() > 1 || (kinds.size() == 1 && kinds[0].empty())) return NOT_A_REQUEST;
  if (!kinds.empty()) {
    // Answered, never set aside: a later zul-check may ask what this service cannot.
    t.kind = kinds[0];
    if (t.kind != FORGET_NODE_KIND) return "";
    const std::vector<std::string> nodes = f->all("node");
    if (nodes.size() != 1 || nodes[0].empty() || nodes[0].find('/') != std::string::npos)
      return NOT_A_REQUEST;
    t.node = nodes[0];
    return "";
  }
  const std::vector<std::string> ids = f->all("exp_id"), runs = f->all("run");
  if (ids.size() + runs.size() != 1) return NOT_A_REQUEST;
  if (!ids.empty()) {
    if (!names_exp_id(ids[0])) return NOT_A_REQUEST;
    t.exp_id = static_cast<int32_t>(std::stol(ids[0]));
  } else {
    const std::string& run = runs[0];
    if (run.empty() || run == "." || run == ".." || run.find('/') != std::string::npos)
      return NOT_A_REQUEST;
    t.run = run;
  }
  return "";
}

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
