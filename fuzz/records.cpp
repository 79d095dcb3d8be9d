// Fuzz target: a description planned as the service plans it, its run recorded as the service
// records it (within a bound the first byte gives), then read back by every reader: the service's,
// retention's and the view's. Each reads exactly what the writer wrote, the record stays within the
// bound, only the values that tell are cut and then say so, and the view gives back the plan's
// addresses, pushed and left out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check_runs.h"
#include "deploy/plan.h"
#include "exp/reader.h"
#include "fd.h"
#include "require.h"
#include "runs/read.h"
#include "runs/record.h"
#include "runs/retain.h"
#include "runs/state.h"
#include "scratch.h"
#include "site.h"
#include "support/capture.h"

namespace {

using nlohmann::json;

// 10000-01-03 UTC: after the latest date a file can give, so that every file is due.
constexpr time_t after_every_date = 253402300800 + time_t{2} * 86400;
const std::string RUN = "20270115T080000Z-exp_1";

host_facts everything_exists() {
  const checked_fact yes{.state = fact::yes, .error = 0};
  return {.binary = yes, .inventory = yes, .dir_inside = yes, .binary_inside = yes};
}

// One state folder for the whole run.
const std::string& state_dir() {
  static const std::string made = [] {
    const std::string& name = scratch_folder("records");
    require(mkdir((name + "/runs").c_str(), 0755) == 0, "no runs folder");
    return name + "/";
  }();
  return made;
}

bool is_pair_key(std::string_view key) {
  return key == "left_out" || key == "failed_push" || key == "freed";
}

bool may_be_cut(std::string_view key) {
  return is_pair_key(key) || key == "name" || key == "build" || key == "cancel_playbook" ||
         key == "stop_playbook";
}

// The shortest text record_text() can make of f: each value that may be cut as the mark alone,
// or a pair's two marks and tab, when it is longer.
size_t least_text(const kv_fields& f) {
  size_t total = std::string_view("format=1\n").size();
  for (const auto& [key, value] : f.items) {
    const size_t escaped = kv_escape(value).size();
    const size_t least = is_pair_key(key) ? 2 * CUT_MARK.size() + 4 : CUT_MARK.size();
    total += key.size() + 2 + (may_be_cut(key) ? std::min(escaped, least) : escaped);
  }
  return total;
}

// A value as read: the one written, or its start followed by the mark.
bool same_or_cut(const std::string& read, const std::string& written) {
  if (read == written) return true;
  if (!read.ends_with(CUT_MARK)) return false;
  const std::string_view start(read.data(), read.size() - CUT_MARK.size());
  return std::string_view(written).starts_with(start);
}

void require_cut_as_said(const kv_fields& written, const kv_fields& read) {
  require(read.items.size() == written.items.size(), "a field lost or added");
  for (size_t i = 0; i < written.items.size(); ++i) {
    const auto& [key, value] = written.items[i];
    require(read.items[i].first == key, "a field's key changed");
    const std::string& got = read.items[i].second;
    if (!may_be_cut(key)) {
      require(got == value, "a value the service acts on changed");
    } else if (const auto pair = is_pair_key(key) ? split_pair(value) : std::nullopt) {
      const auto back = split_pair(got);
      require(
          back && same_or_cut(back->first, pair->first) && same_or_cut(back->second, pair->second),
          "a pair changed otherwise than by a cut of its sides");
    } else {
      require(same_or_cut(got, value), "a value changed otherwise than by a cut");
    }
  }
}

std::vector<std::string> strings_of(const json& list, const char* key) {
  std::vector<std::string> out;
  for (const json& item : list) out.push_back(key ? item.at(key) : item);
  return out;
}

// True when every text is UTF-8, which the JSON gives back as it is.
template <typename T>
bool utf8(const T& texts) {
  try {
    (void)json(texts).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// The view of the run, as text or JSON.
std::string view_of(const site& where, bool as_json) {
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  require(out && err, "no temporary file");
  require(view_run(where, RUN, as_json, out, err) == 0, "the view does not show the run");
  std::fclose(err);
  return zul_test::drained(out);
}

void write_record(const std::string& text) {
  const std::string dir = state_dir() + "runs/" + RUN;
  mkdir(dir.c_str(), 0755);
  const unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  require(fd.valid() && write_whole(fd.fd, "record", text, 0644) == 0, "the record not written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const site where = [] {
    site s;
    s.state_dir = state_dir();
    return s;
  }();
  const exp_record record = parse_description({reinterpret_cast<const char*>(data) + 1, size - 1});
  const deployment_plan plan =
      plan_deployment(record, everything_exists(), where, after_every_date, true);
  if (!plan_runs(plan)) return 0;
  // The record as the service writes it at the start message, launched and then ended, cut
  // to a bound the first byte gives (1 KiB to 17 KiB): the bound of 1 MiB cut alike would
  // cost a second an input.
  const std::string& name = text_or_empty(record.name);
  const size_t limit = 1024 + size_t{data[0]} * 64;
  kv_fields f;
  f.add("exp_id", std::to_string(record.exp_id));
  f.add("name", name);
  f.add("file", "f.exp");
  f.add("drop_dir", "/var/spool/zul/toflash/");
  f.add("build", "none");
  std::vector<std::string> pushed, left_out;
  for (int i : plan.pushes) {
    pushed.push_back(record.nodes[static_cast<size_t>(i)].address);
    f.add("node", pushed.back());
  }
  for (const std::string& why : plan.left_out_why) f.add("left_out", why);
  for (size_t i = 0, next = 0; i < record.nodes.size(); ++i) {
    if (next < plan.pushes.size() && static_cast<size_t>(plan.pushes[next]) == i) {
      ++next;
    } else {
      left_out.push_back(record.nodes[i].address);
    }
  }
  require(left_out.size() == plan.left_out_why.size(), "a reason per node left out");
  for (const std::string& node : pushed) f.add("failed_push", address_pair(node, "exit status 1"));
  // A pair of the name, so that pairs are cut on either side.
  if (!pushed.empty()) f.add("freed", address_pair(pushed.front(), name));
  if (!left_out.empty()) f.add("freed", address_pair(name, left_out.front()));
  f.add("run", RUN);
  f.add("state", "ended");
  f.add("ended", "2027-01-15T09:00:00Z");
  f.add("exit_status", "0");

  const std::string whole = kv_text(f);
  const std::optional<kv_fields> unbounded = parse_kv(whole);
  require(unbounded && unbounded->items == f.items, "the text does not read back as written");
  const std::string text = record_text(f, limit);
  require(text.size() <= std::max(limit, least_text(f)), "a record larger than its bound");
  require(whole.size() > limit || text == whole, "a record within the bound was cut");
  const std::optional<kv_fields> written = parse_kv(text);
  require(written.has_value(), "the record does not parse");
  require_cut_as_said(f, *written);
  require(record_text(*written, limit) == text, "a record read back is cut again");

  write_record(text);
  const unique_fd runs(::open((state_dir() + "runs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  require(runs.valid(), "the runs folder");
  const unique_fd dir(::openat(runs.fd, RUN.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::optional<kv_fields> service = read_fields(dir.fd, "record");
  require(service && service->items == written->items, "the service reads another record");
  const run_listing view = read_run(state_dir(), RUN);
  require(view.runs.size() == 1 && view.runs[0].record.items == written->items,
          "the view reads another record");

  // The view's text and JSON of the run: the plan's addresses, pushed and left out, each
  // quoted as the messages quote them (a quote inside is \x22), so that they read back.
  const std::string text_view = view_of(where, false);
  std::vector<std::string> nodes_shown, left_shown;
  for (size_t at = 0; at < text_view.size();) {
    const size_t end = text_view.find('\n', at);
    require(end != std::string::npos, "the view's last line has no line feed");
    const std::string_view line(text_view.data() + at, end - at);
    at = end + 1;
    for (auto [prefix, list] :
         {std::pair{"node: \"", &nodes_shown}, std::pair{"left out: \"", &left_shown}}) {
      if (!line.starts_with(prefix)) continue;
      const std::string_view rest = line.substr(std::string_view(prefix).size());
      const size_t close = rest.find('"');
      require(close != std::string_view::npos, "an address without its closing quote");
      list->push_back(kv_unescape(rest.substr(0, close)));
    }
  }
  require(nodes_shown == pushed, "the view's nodes are not the plan's");
  require(left_shown.size() == left_out.size(), "the view's nodes left out are not the plan's");
  for (size_t i = 0; i < left_shown.size(); ++i)
    require(same_or_cut(left_shown[i], left_out[i]), "a node left out shows under another address");
  const json run = json::parse(view_of(where, true)).at("run");
  const std::vector<std::string> left_json = strings_of(run.at("left_out"), "address");
  require(left_json.size() == left_out.size(), "the JSON's nodes left out are not the plan's");
  for (size_t i = 0; i < left_json.size(); ++i) {
    const std::optional<std::pair<std::string, std::string>> pair =
        split_pair(written->all("left_out")[i]);
    require(!utf8(pair->first) || left_json[i] == pair->first,
            "the JSON names a node left out by another address");
  }
  if (utf8(pushed)) require(strings_of(run.at("nodes"), nullptr) == pushed, "the JSON's nodes");

  // Retention reads it too: an ended run beyond a limit of none goes.
  state_folder st;
  st.runs = unique_fd(::dup(runs.fd));
  site keep_none = where;
  keep_none.runs_kept = 0;
  require(prune_runs(st, keep_none, 1800000000) == 1, "retention does not read the record");
  return 0;
}
