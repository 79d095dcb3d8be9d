// A cancel request as the service answers it: zul-check writes it into the state folder's
// requests/, the service does what it names in one or more parts (a waiting file, a run in
// its pushes, a launched run's stop), and once every part is over writes the answer beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct service;

/// The requests folder below the state folder: root's, 0700.
inline constexpr const char* REQUESTS_FOLDER = "requests";

/// What an answer's name adds to its request's.
inline constexpr const char* ANSWER_SUFFIX = ".answer";

/// What a request names: an exp_id, or a run by its folder's name.
struct cancel_target {
  std::string request;  // the request's name
  std::optional<int32_t> exp_id;
  std::string run;
};

/// One request being answered: its name below requests/, the lines of its answer so far,
/// whether every part so far succeeded, and the parts still going on.
struct open_request {
  std::string name;
  std::vector<std::string> lines;
  bool ok = true;
  int parts = 0;
  cancel_target target;
  bool pending = false;  // read, but what it names not looked for yet
  int found = 0;         // things it named that were cancelled or are being stopped
};

/// Marks one more part of the request as going on; request_part_done ends it.
void request_part_begun(service& s, const std::string& request);

/// Adds lines to the request's answer and marks one of its parts done; when none is left the
/// answer file is written and the request removed.
void request_part_done(service& s, const std::string& request, std::vector<std::string> lines,
                       bool ok);
