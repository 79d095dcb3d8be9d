// Fuzz target: the description parser on arbitrary bytes, checking the record's invariants,
// its values against the input, and that it equals the straightforward parser's record.
#include "exp/reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "exp/record.h"
#include "require.h"
#include "support/oracle_reader.h"
#include "text.h"

namespace {

/// Line ends and NUL bytes end a value, so neither may be stored.
bool is_clean(std::string_view value) {
  return value.find('\n') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}

void check_text(const text& value) {
  require(!value || is_clean(*value), "a text holds a line feed or a NUL byte");
}

void check_node(const node_entry& node) {
  require(!node.address.empty() && is_clean(node.address), "empty or unclean address");
  require(node.address.find_first_of("@,]") == std::string::npos, "separator in an address");
  require(sensor_count(node) >= 1 && sensor_count(node) <= MAX_SENSORS, "sensor count");
  require(node.sensors_left_out >= 0, "negative sensors_left_out");
  for (const std::string& sensor : node.sensors) {
    require(!sensor.empty() && is_clean(sensor), "empty or unclean sensor name");
    require(sensor.find_first_of("@,]") == std::string::npos, "separator in a sensor name");
  }
}

void check_record(const exp_record& r) {
  for (const text* t : {&r.date, &r.file, &r.time, &r.name, &r.arch, &r.dir}) check_text(*t);
  require(node_count(r) <= MAX_NODES, "node count");
  for (int i = 0; i < node_count(r); ++i) {
    check_node(r.nodes[i]);
    for (int j = 0; j < i; ++j) {
      require(r.nodes[i].address != r.nodes[j].address, "two nodes with one address");
    }
  }
  require(r.elements_left_out == 0 || node_count(r) == MAX_NODES, "elements left out early");
  require(r.ignored.size() <= static_cast<size_t>(MAX_IGNORED), "ignored notes over capacity");
  require(r.ignored_more == 0 || r.ignored.size() == static_cast<size_t>(MAX_IGNORED),
          "notes counted before the list was full");
  require(r.exp_id_given || r.exp_id == 0, "exp_id set without an exp_id line");
}

/// The input's lines as the reader sees them: cut at line feeds, less a carriage return
/// before one, and ending at a NUL byte.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line.substr(0, line.find('\0')));
  }
  return lines;
}

/// What follows "key:" on a line that gives key, after colons at the line's start; absent
/// when the line is about another key.
std::optional<std::string_view> after_key(std::string_view line, std::string_view key) {
  line.remove_prefix(std::min(line.find_first_not_of(':'), line.size()));
  if (line.substr(0, key.size()) != key || line.substr(key.size(), 1) != ":") return std::nullopt;
  return line.substr(key.size() + 1);
}

/// The value the last line of key with a value gives, less the separator after the colon.
std::optional<std::string_view> last_value(const std::vector<std::string_view>& lines,
                                           std::string_view key) {
  std::optional<std::string_view> value;
  for (std::string_view line : lines) {
    const auto raw = after_key(line, key);
    if (raw && !raw->empty()) value = raw->substr(1);
  }
  return value;
}

/// Non-empty comma-separated pieces of the lists of every "nodes" line.
int64_t list_elements(const std::vector<std::string_view>& lines) {
  int64_t count = 0;
  for (std::string_view line : lines) {
    const auto raw = after_key(line, "nodes");
    if (!raw || raw->size() < 2) continue;
    std::string_view list = raw->substr(2);
    list.remove_prefix(std::min(list.find_first_not_of(']'), list.size()));
    list = list.substr(0, list.find(']'));
    for (size_t begin = 0; begin <= list.size();) {
      const size_t comma = std::min(list.find(',', begin), list.size());
      count += comma > begin;
      begin = comma + 1;
    }
  }
  return count;
}

void check_against_input(const exp_record& r, std::string_view input) {
  const std::vector<std::string_view> lines = lines_of(input);
  const std::pair<const char*, const text*> texts[] = {{"date", &r.date}, {"file", &r.file},
                                                       {"time", &r.time}, {"name", &r.name},
                                                       {"arch", &r.arch}, {"dir", &r.dir}};
  for (const auto& [key, value] : texts) {
    const auto expected = last_value(lines, key);
    require(expected.has_value() == value->has_value() && (!expected || **value == *expected),
            "a text is not the last line's value");
  }
  const auto exp_id = last_value(lines, "exp_id");
  require(exp_id.has_value() == r.exp_id_given && (!exp_id || r.exp_id == read_decimal(*exp_id)),
          "exp_id is not the last line's value");
  // Every element is stored, counted as left out, or noted; notes past the cap are only
  // counted, whatever they were about.
  int64_t accounted = r.elements_left_out;
  for (const node_entry& n : r.nodes) accounted += sensor_count(n) + n.sensors_left_out;
  for (const reader_note& note : r.ignored) accounted += note.text.starts_with("list element ");
  const int64_t elements = list_elements(lines);
  require(accounted <= elements && elements <= accounted + r.ignored_more,
          "list elements lost or counted twice");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  require(sink != nullptr, "cannot open /dev/null");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const exp_record record = parse_description(input);
  check_record(record);
  check_against_input(record, input);
  const std::string difference =
      oracle_reader::record_difference(record, oracle_reader::parse_description(input));
  if (!difference.empty())
    std::fprintf(stderr, "differs from the reference: %s\n", difference.c_str());
  require(difference.empty(), "the record differs from the reference parser's");
  print_exp(record, sink);
  return 0;
}
