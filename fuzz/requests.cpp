// Fuzz target: cancel requests. Arbitrary bytes read as a request give what a model of the
// format gives: exactly one exp_id (an optional '-' and digits, in the 32-bit range) or one
// run (not empty, not "." or "..", no '/') among key=value lines, or no request at all; with
// one kind that is not empty, another request: a node to forget (exactly one node, not empty,
// no '/'), or a kind this service does not know, which is taken to be answered so. The
// same bytes as --cancel's argument: zul-check takes them exactly when they can name
// something, and the request it writes names the same to the service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cancel/request.h"
#include "kv_model.h"
#include "options.h"
#include "require.h"

namespace {

// The exp_id a text names: an optional '-', then digits, leading zeros allowed, the value
// in the 32-bit range.
std::optional<int64_t> model_exp_id(std::string_view s) {
  const bool negative = s.starts_with('-');
  if (negative) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > 2147483648LL) return std::nullopt;
  }
  if (!negative && n == 2147483648LL) return std::nullopt;
  return negative ? -n : n;
}

bool model_run(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos;
}

struct model_target {
  std::optional<int64_t> exp_id;
  std::string run;
  std::string kind;
  std::string node;
};

std::optional<model_target> model_request(std::string_view text) {
  const std::optional<kv_model::fields> fields = kv_model::read(text);
  if (!fields) return std::nullopt;
  std::vector<std::string> ids, runs, kinds, nodes;
  for (const auto& [key, value] : *fields) {
    if (key == "exp_id") ids.push_back(value);
    if (key == "run") runs.push_back(value);
    if (key == "kind") kinds.push_back(value);
    if (key == "node") nodes.push_back(value);
  }
  model_target t;
  if (kinds.size() > 1 || (kinds.size() == 1 && kinds[0].empty())) return std::nullopt;
  if (kinds.size() == 1) {
    t.kind = kinds[0];
    if (t.kind != "forget-node") return t;
    if (nodes.size() != 1 || nodes[0].empty() || nodes[0].find('/') != std::string::npos)
      return std::nullopt;
    t.node = nodes[0];
    return t;
  }
  if (ids.size() + runs.size() != 1) return std::nullopt;
  if (!ids.empty()) {
    t.exp_id = model_exp_id(ids[0]);
    if (!t.exp_id) return std::nullopt;
  } else {
    if (!model_run(runs[0])) return std::nullopt;
    t.run = runs[0];
  }
  return t;
}

void require_names(const cancel_target& t, const model_target& m, const char* what) {
  if (!m.kind.empty()) {
    require(t.kind == m.kind && t.node == m.node, what);
    return;
  }
  const bool same =
      m.exp_id ? t.exp_id && *t.exp_id == *m.exp_id && t.run.empty() : !t.exp_id && t.run == m.run;
  require(same && t.kind.empty(), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  cancel_target t;
  const std::string why = parse_request(input, t);
  const std::optional<model_target> model = model_request(input);
  require(why.empty() == model.has_value(), "a request taken or refused against the model");
  if (model) require_names(t, *model, "a request names other than the model reads");

  // An argument holds no NUL byte.
  if (input.find('\0') != std::string::npos) return 0;
  const check_command spaced = parse_check_arguments({"--cancel", input});
  const check_command joined = parse_check_arguments({"--cancel=" + input});
  require(spaced.cancel == joined.cancel && spaced.error.empty() == joined.error.empty(),
          "--cancel X and --cancel=X differ");
  require(spaced.error.empty() == model_run(input), "an argument taken or refused wrongly");
  if (!spaced.error.empty()) return 0;
  require(spaced.cancel == input, "the argument not taken as it stands");
  const std::string text = request_text(spaced.cancel);
  cancel_target asked;
  require(parse_request(text, asked).empty(), "zul-check's request is refused by the service");
  model_target meant;
  meant.exp_id = model_exp_id(input);
  if (!meant.exp_id) meant.run = input;
  require_names(asked, meant, "zul-check's request names other than its argument");
  const std::optional<model_target> read_back = model_request(text);
  require(read_back.has_value(), "zul-check's request is not in the format");
  require_names(asked, *read_back, "zul-check's request read otherwise than the model reads it");
  return 0;
}
