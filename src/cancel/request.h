// A cancel request as the service answers it: zul-check writes it into the state folder's
// requests/, the service does what it names in one or more parts (a waiting file, a run in
// its pushes, a launched run's stop), and once every part is over writes the answer beside it.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct service;

/// The requests folder below the state folder: root's, 0700.
inline constexpr const char* REQUESTS_FOLDER = "requests";

/// What an answer's name adds to its request's.
inline constexpr const char* ANSWER_SUFFIX = ".answer";

/// The state folder's file of the requests served that no run's record names.
inline constexpr const char* SERVED_FILE = "served";

/// The kind of a request that forgets a node: a request without kind is a cancel.
inline constexpr const char* FORGET_NODE_KIND = "forget-node";

/// What a request names: an exp_id, or a run by its folder's name; or, with a kind, what
/// another request asks (a kind this service does not know is answered so).
struct cancel_target {
  std::string request;  // the request's name
  std::string kind;     // empty for a cancel
  std::string node;     // with FORGET_NODE_KIND: the node's address
  std::optional<int32_t> exp_id;
  std::string run;
  timespec asked{};  // the request's change time: it acts only on what was there before
};

/// One request being answered: its name below requests/, the lines of its answer so far,
/// whether every part so far succeeded, and the parts still going on.
struct open_request {
  std::string name;
  std::vector<std::string> lines;
  bool ok = true;
  int parts = 0;
  cancel_target target;
  bool pending = false;   // read, but what it names not looked for yet
  int found = 0;          // things it named that were cancelled or are being stopped
  bool recorded = false;  // a run's record names it: it is known as served from there
};

/// The text of a request for which (a decimal exp_id, or a run's folder name), as zul-check
/// writes it: "format=1", then exp_id with the number's value, or run with the name.
std::string request_text(const std::string& which);

/// The text of a request to forget the node at address: "format=1", kind=forget-node, node.
std::string forget_request_text(const std::string& address);

/// What a request's text names, into t (its request name aside): exactly one exp_id, in the
/// 32-bit range, or one run, a name without '/' that is not "." or "..". Gives why the text
/// is not a request, or empty.
std::string parse_request(std::string_view text, cancel_target& t);

/// Marks one more part of the request as going on; request_part_done ends it.
void request_part_begun(service& s, const std::string& request);

/// Adds lines to the request's answer and marks one of its parts done; when none is left the
/// answer file is written and the request removed.
void request_part_done(service& s, const std::string& request, std::vector<std::string> lines,
                       bool ok);
