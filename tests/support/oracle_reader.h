// The straightforward description parser the fast reader replaced, kept as the reference
// its records are compared against, and the comparison of two records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "exp/reader.h"
#include "exp/record.h"
#include "text.h"

namespace oracle_reader {

// Longest value, in bytes, that a note or an r.unopened entry repeats; cut_short may stop up to
// one character earlier.
inline constexpr size_t NOTE_VALUE_MAX = 64;

// Skips leading separators, cuts the token at the next one and leaves rest just past it. Runs of
// separators therefore count as one: "a::b" split on ':' gives "a", leaves ":b", then gives "b". A
// token is never empty; nullopt means that only separators, or nothing, were left.
inline std::optional<std::string_view> next_token(std::string_view& rest, char sep) {
  const size_t begin = rest.find_first_not_of(sep);
  if (begin == std::string_view::npos) {
    rest = {};
    return std::nullopt;
  }
  const size_t end = rest.find(sep, begin);
  // Without a closing separator end is npos; the huge length that results is clamped by substr to
  // what remains.
  const std::string_view token = rest.substr(begin, end - begin);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return token;
}

// Steps back from byte 64 while that byte is a UTF-8 continuation byte, so no character is split.
// With a two-byte character at 63 and 64, the cut falls at 63 and the whole character is dropped.
inline std::string_view cut_short(std::string_view value) {
  if (value.size() <= NOTE_VALUE_MAX) return value;
  size_t cut = NOTE_VALUE_MAX;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xc0) == 0x80) --cut;
  return value.substr(0, cut);
}

inline std::string quoted_short(std::string_view value) {
  const std::string_view cut = cut_short(value);
  // The dots follow the quoted text, so they can't be mistaken for part of the value.
  return quoted(cut) + (cut.size() < value.size() ? "..." : "");
}

// The physical line being parsed: a test helper, so one parse at a time.
inline int32_t line_number = 0;

// The first MAX_IGNORED notes are kept in order of arrival; later ones only raise ignored_more.
inline void note_ignored(exp_record& r, std::string_view code, std::string note) {
  if (r.ignored.size() < static_cast<size_t>(MAX_IGNORED)) {
    r.ignored.push_back({line_number, code, std::move(note)});
  } else {
    ++r.ignored_more;
  }
}

inline void note_unknown(exp_record& r, std::string_view line, std::string_view key) {
  // Without a colon next_token has returned the whole line as the key, so the note shows the line
  // instead. A blank line gets no note.
  if (line.find(':') == std::string_view::npos) {
    if (line.find_first_not_of(" \t\r") != std::string_view::npos)
      note_ignored(r, "no-colon", "line " + quoted_short(line) + " has no colon; ignored");
    return;
  }
  note_ignored(r, "key-unknown", "key " + quoted_short(key) + " is not known; line ignored");
}

// Null also for "exp_id" and "nodes", which process_line must therefore test by name before
// calling a key unknown.
inline text* text_field(std::string_view key, exp_record& r) {
  if (key == "date") return &r.date;
  if (key == "name") return &r.name;
  if (key == "dir") return &r.dir;
  if (key == "arch") return &r.arch;
  if (key == "time") return &r.time;
  if (key == "file") return &r.file;
  return nullptr;
}

// Any key not listed falls through to file, so call it just for keys that text_field accepts, and
// extend both together.
inline int32_t& line_of(std::string_view key, exp_record& r) {
  if (key == "date") return r.lines.date;
  if (key == "name") return r.lines.name;
  if (key == "dir") return r.lines.dir;
  if (key == "arch") return r.lines.arch;
  if (key == "time") return r.lines.time;
  return r.lines.file;
}

inline node_entry* find_node(exp_record& r, std::string_view address) {
  for (node_entry& n : r.nodes) {
    if (n.address == address) return &n;
  }
  return nullptr;
}

// Groups sensors by address: "t@n1,h@n1" gives one node n1 with sensors t and h, carrying the line
// of its first mention. The lookup comes before the MAX_NODES test, so a known node still takes
// sensors when the node list is full.
inline void add_sensor(exp_record& r, std::string_view sensor, std::string_view address) {
  if (node_entry* n = find_node(r, address)) {
    if (sensor_count(*n) < MAX_SENSORS) {
      n->sensors.emplace_back(sensor);
    } else {
      ++n->sensors_left_out;
    }
  } else if (node_count(r) < MAX_NODES) {
    r.nodes.push_back(node_entry{std::string(address), {std::string(sensor)}, 0, line_number});
  } else {
    // Set before the count rises, so it keeps the line of the first element left out.
    if (r.elements_left_out == 0) r.elements_left_out_line = line_number;
    ++r.elements_left_out;
  }
}

// Anything after a second address separator is dropped: "t@n1@x" is sensor t at n1. Because
// leading separators are skipped, "@n1" reads as sensor n1 without an address.
inline void process_element(std::string_view element, exp_record& r) {
  std::string_view rest = element;
  const auto sensor = next_token(rest, '@');
  if (!sensor) {
    note_ignored(r, "element-no-sensor",
                 "list element " + quoted_short(element) + " has no sensor name; ignored");
    return;
  }
  const auto address = next_token(rest, '@');
  if (!address) {
    note_ignored(r, "element-no-address",
                 "list element " + quoted_short(element) + " has no address; ignored");
    return;
  }
  add_sensor(r, *sensor, *address);
}

// Takes raw with the byte after the colon still in front: in " [t@n1]" the bracket is raw[1] and
// the list starts at index 2. Those two bytes are skipped whatever they are, and a missing ']'
// lets the list run to the end of the line.
inline void process_nodes(std::string_view raw, exp_record& r) {
  if (raw.size() < 2) {
    note_ignored(r, "nodes-short",
                 "\"nodes\" value " + quoted_short(raw) + " is too short; ignored");
    return;
  }
  // The first "nodes" line is kept, while the other keys record their last one; nodes from later
  // lines add to the same list.
  if (r.lines.nodes == 0) r.lines.nodes = line_number;
  const bool opened = raw[1] == '[';
  std::string_view rest = raw.substr(2);
  const auto list = next_token(rest, ']');
  // No list text follows, so the missing '[' is recorded with an empty element.
  if (!list && !opened && r.unopened.size() < static_cast<size_t>(MAX_IGNORED))
    r.unopened.push_back({line_number, ""});
  if (!list) return;
  std::string_view elements = *list;
  bool first = true;
  while (const auto token = next_token(elements, ',')) {
    std::string_view element = *token;
    // Tokens are never empty, so front() is valid here. One space after a comma goes; further
    // spaces, and one before the first element, stay in the sensor name.
    if (!first && element.front() == ' ') element.remove_prefix(1);
    if (first && !opened && r.unopened.size() < static_cast<size_t>(MAX_IGNORED))
      r.unopened.push_back({line_number, std::string(cut_short(element))});
    first = false;
    process_element(element, r);
  }
}

inline void process_line(std::string_view line, exp_record& record) {
  // Text from a NUL byte on is ignored, even for the notes.
  line = line.substr(0, line.find('\0'));
  std::string_view rest = line;
  const auto key = next_token(rest, ':');
  if (!key) return;
  text* field = text_field(*key, record);
  if (!field && *key != "exp_id" && *key != "nodes") {
    note_unknown(record, line, *key);
    return;
  }
  // The line holds no line feed, so this takes all that remains, later colons included: "time:
  // 10:30" gives " 10:30".
  const auto raw = next_token(rest, '\n');
  if (!raw) {
    // The key is a known one here, so it needs no shortening.
    note_ignored(record, "no-value", quoted(*key) + " has no value; ignored");
    return;
  }
  // Drops the byte after the colon without checking that it is a space; "date: " gives an empty
  // value, not a missing one.
  const std::string_view value = raw->substr(1);
  if (field) {
    *field = std::string(value);
    // A repeated key replaces both the value and its line.
    line_of(*key, record) = line_number;
  } else if (*key == "exp_id") {
    record.lines.exp_id = line_number;
    record.exp_id = read_decimal(value);
    record.exp_id_given = true;
    record.exp_id_out_of_range = !decimal_fits(value);
    if (!holds_decimal(value))
      note_ignored(record, "exp_id-digits",
                   "\"exp_id\" value " + quoted_short(value) + " has no digits; read as 0");
  } else {
    process_nodes(*raw, record);
  }
}

/// The reference record of a whole description.
inline exp_record parse_description(std::string_view text) {
  exp_record record;
  line_number = 0;
  while (!text.empty()) {
    // Blank lines count too, so notes carry the physical line, starting at 1.
    ++line_number;
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The qualified name turns off argument-dependent lookup, so no process_line from exp_record's
    // own namespace can compete.
    oracle_reader::process_line(line, record);
  }
  return record;
}

// Keeps an absent field distinguishable from an empty one in the message.
inline std::string shown_text(const text& t) {
  return t ? ::quoted(*t) : "(absent)";
}

/// The first field in which two records differ, named with both values; empty when equal.
inline std::string record_difference(const exp_record& a, const exp_record& b) {
  const std::pair<const char*, const text exp_record::*> texts[] = {
      {"date", &exp_record::date}, {"file", &exp_record::file}, {"time", &exp_record::time},
      {"name", &exp_record::name}, {"arch", &exp_record::arch}, {"dir", &exp_record::dir}};
  for (const auto& [key, field] : texts) {
    if (a.*field != b.*field)
      return std::string(key) + ": " + shown_text(a.*field) + " vs " + shown_text(b.*field);
  }
  auto numbers = [](const char* what, int64_t x, int64_t y) {
    return x == y ? std::string{}
                  : std::string(what) + ": " + std::to_string(x) + " vs " + std::to_string(y);
  };
  // The counts are compared before the loops below, which walk a's lists and index b's at the same
  // positions.
  for (const std::string& d :
       {numbers("exp_id", a.exp_id, b.exp_id),
        numbers("exp_id_given", a.exp_id_given, b.exp_id_given),
        numbers("exp_id_out_of_range", a.exp_id_out_of_range, b.exp_id_out_of_range),
        numbers("elements_left_out", a.elements_left_out, b.elements_left_out),
        numbers("ignored_more", a.ignored_more, b.ignored_more),
        numbers("node count", node_count(a), node_count(b)),
        numbers("note count", static_cast<int64_t>(a.ignored.size()),
                static_cast<int64_t>(b.ignored.size()))}) {
    if (!d.empty()) return d;
  }
  for (size_t i = 0; i < a.ignored.size(); ++i) {
    const reader_note& x = a.ignored[i];
    const reader_note& y = b.ignored[i];
    if (x != y)
      return "note " + std::to_string(i) + ": " + std::to_string(x.line) + " " + x.text + " vs " +
             std::to_string(y.line) + " " + y.text;
  }
  const key_lines& la = a.lines;
  const key_lines& lb = b.lines;
  // Both arrays must keep the same order, as the message gives just the index: 0 is exp_id, 7
  // nodes, 8 elements_left_out_line.
  const int32_t lines_a[] = {la.exp_id, la.date,  la.file,
                             la.time,   la.name,  la.arch,
                             la.dir,    la.nodes, a.elements_left_out_line};
  const int32_t lines_b[] = {lb.exp_id, lb.date,  lb.file,
                             lb.time,   lb.name,  lb.arch,
                             lb.dir,    lb.nodes, b.elements_left_out_line};
  for (size_t i = 0; i < std::size(lines_a); ++i) {
    if (lines_a[i] != lines_b[i])
      return "line " + std::to_string(i) + ": " + std::to_string(lines_a[i]) + " vs " +
             std::to_string(lines_b[i]);
  }
  if (a.unopened != b.unopened) return "unopened lists differ";
  // Nodes are matched by position, so the same nodes in another order count as a difference.
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    const node_entry& x = a.nodes[i];
    const node_entry& y = b.nodes[i];
    const std::string at = "node " + std::to_string(i) + " ";
    if (x.address != y.address)
      return at + "address: " + ::quoted(x.address) + " vs " + ::quoted(y.address);
    if (x.sensors != y.sensors) return at + ::quoted(x.address) + ": sensors differ";
    if (x.line != y.line) return at + ::quoted(x.address) + ": lines differ";
    if (x.sensors_left_out != y.sensors_left_out)
      return at + ::quoted(x.address) + ": sensors_left_out " + std::to_string(x.sensors_left_out) +
             " vs " + std::to_string(y.sensors_left_out);
  }
  return {};
}

}  // namespace oracle_reader
