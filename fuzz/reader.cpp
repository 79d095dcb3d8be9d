// Fuzz target: the description parser on arbitrary bytes, checking the record's invariants.
#include "exp/reader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "exp/record.h"
#include "require.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  require(sink != nullptr, "cannot open /dev/null");
  const exp_record record =
      parse_description(std::string_view(reinterpret_cast<const char*>(data), size));
  check_record(record);
  print_exp(record, sink);
  return 0;
}
