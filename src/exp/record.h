// The experiment record: what one description file says, as the deployment needs it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int MAX_NODES = 128;
inline constexpr int MAX_SENSORS = 8;
/// How many notes of passed-over content a record keeps; further ones are only counted.
inline constexpr int MAX_IGNORED = 32;

/// A text from the file: absent when the file lacked the key, which differs from empty.
using text = std::optional<std::string>;

struct node_entry {
  std::string address;
  std::vector<std::string> sensors;  // in order of appearance, at most MAX_SENSORS
  int32_t sensors_left_out = 0;      // sensors named beyond MAX_SENSORS, not stored
  int32_t line = 0;                  // the line that first named the node, from 1
};

/// Where the values a record holds stand in the file: physical lines counted from 1, 0 for a
/// key not given (or a record not read from a file). A key given twice has the line whose
/// value counts, the last one.
struct key_lines {
  int32_t exp_id = 0;
  int32_t date = 0;
  int32_t file = 0;
  int32_t time = 0;
  int32_t name = 0;
  int32_t arch = 0;
  int32_t dir = 0;
  int32_t nodes = 0;  // the first "nodes" line with a value: every one adds to the table
};

/// Content the reader passed over, with the physical line it stands on.
struct reader_note {
  int32_t line = 0;
  std::string_view code;  // short and stable, such as "key-unknown"; zul-check's JSON names it
  std::string text;
  bool operator==(const reader_note&) const = default;
};

/// A "nodes" value that does not open with '[': its second character is dropped all the
/// same, so the first element reads otherwise than written.
struct unopened_list {
  int32_t line = 0;
  std::string first_element;  // the first element as read, empty when none was
  bool operator==(const unopened_list&) const = default;
};

struct exp_record {
  int32_t exp_id = 0;
  // node_count is nodes.size(): see node_count().
  text date;
  text file;
  text time;
  text name;
  text arch;
  text dir;
  std::vector<node_entry> nodes;  // in order of first appearance, at most MAX_NODES

  // What the reader met but could not or did not store, for reports.
  bool exp_id_given = false;            // an "exp_id" line with a value was read
  bool exp_id_out_of_range = false;     // the last exp_id value was clamped to the 32-bit range
  int32_t elements_left_out = 0;        // list elements whose address would be a 129th node
  int32_t elements_left_out_line = 0;   // the line of the first of them
  std::vector<reader_note> ignored;     // notes on passed-over content, at most MAX_IGNORED
  int32_t ignored_more = 0;             // notes beyond MAX_IGNORED, counted only
  std::vector<unopened_list> unopened;  // at most MAX_IGNORED
  key_lines lines;
};

/// The text, or an empty one when the file lacked the key.
inline const std::string& text_or_empty(const text& t) {
  static const std::string empty;
  return t ? *t : empty;
}

/// Number of used node entries.
inline int32_t node_count(const exp_record& r) {
  return static_cast<int32_t>(r.nodes.size());
}
/// Number of used sensors of a node entry.
inline int32_t sensor_count(const node_entry& n) {
  return static_cast<int32_t>(n.sensors.size());
}

/// Writes the record's diagnostic dump to out; absent texts print as "(none)", and bytes a
/// terminal could act on as \xHH.
void print_exp(const exp_record& record, FILE* out = stdout);
