// The description file reader: lines to record fields, and files to records.
#include "exp/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "fd.h"
#include "text.h"

namespace {

// Values shown in notes are cut here, so that one hostile line cannot make a huge report.
constexpr size_t NOTE_VALUE_MAX = 64;

/// The next token of rest for one separator: separators at the start are skipped, the token
/// runs to the next separator or the end, and that separator is used up.
std::optional<std::string_view> next_token(std::string_view& rest, char sep) {
  const size_t begin = rest.find_first_not_of(sep);
  if (begin == std::string_view::npos) {
    rest = {};
    return std::nullopt;
  }
  const size_t end = rest.find(sep, begin);
  const std::string_view token = rest.substr(begin, end - begin);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return token;
}

/// The value's first NOTE_VALUE_MAX bytes at most, cut at a character boundary.
std::string_view cut_short(std::string_view value) {
  if (value.size() <= NOTE_VALUE_MAX) return value;
  size_t cut = NOTE_VALUE_MAX;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xc0) == 0x80) --cut;
  return value.substr(0, cut);
}

/// A value quoted for a note, cut at a character boundary when it is long.
std::string quoted_short(std::string_view value) {
  const std::string_view cut = cut_short(value);
  return quoted(cut) + (cut.size() < value.size() ? "..." : "");
}

/// A text field and the place of its line number.
struct text_slot {
  text* field;
  int32_t* line;
};

text_slot text_field(std::string_view key, exp_record& r) {
  if (key == "date") return {&r.date, &r.lines.date};
  if (key == "name") return {&r.name, &r.lines.name};
  if (key == "dir") return {&r.dir, &r.lines.dir};
  if (key == "arch") return {&r.arch, &r.lines.arch};
  if (key == "time") return {&r.time, &r.lines.time};
  if (key == "file") return {&r.file, &r.lines.file};
  return {nullptr, nullptr};
}

// The parse's index of the node table: slots hold positions in r.nodes, found by a hash of
// the address, so that each list element costs about one compare instead of one per node.
constexpr size_t INDEX_SLOTS = 256;  // a power of two, twice MAX_NODES: probe runs stay short
static_assert(INDEX_SLOTS >= size_t{2} * MAX_NODES && (INDEX_SLOTS & (INDEX_SLOTS - 1)) == 0);

struct node_index {
  std::array<int16_t, INDEX_SLOTS> slots;
  node_index() { slots.fill(-1); }
};

/// The record being built and the index of its node table, for one parse.
struct parse_state {
  exp_record& r;
  node_index index;
  int16_t last = -1;  // the node of the list element before, or -1
  int32_t line = 0;   // the physical line being parsed, from 1; 0 for a lone line
};

void note_ignored(parse_state& p, std::string_view code, std::string note) {
  exp_record& r = p.r;
  if (r.ignored.size() < static_cast<size_t>(MAX_IGNORED)) {
    r.ignored.push_back({p.line, code, std::move(note)});
  } else {
    ++r.ignored_more;
  }
}

// Unknown keys and lines without a colon are only noted: they may be a scheduler's typo.
void note_unknown(parse_state& p, std::string_view line, std::string_view key) {
  if (line.find(':') == std::string_view::npos) {
    if (line.find_first_not_of(" \t\r") != std::string_view::npos)
      note_ignored(p, "no-colon", "line " + quoted_short(line) + " has no colon; ignored");
    return;
  }
  note_ignored(p, "key-unknown", "key " + quoted_short(key) + " is not known; line ignored");
}

size_t address_hash(std::string_view address) {
  // Eight bytes a step: a byte-wise hash costs more than the rest of an element's parse.
  constexpr uint64_t mix = 0x9e3779b97f4a7c15u;
  uint64_t h = address.size() * mix;
  for (size_t at = 0; at + 8 <= address.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, address.data() + at, 8);
    h = (h ^ word) * mix;
    h ^= h >> 29;
  }
  // The last eight bytes, overlapping the words already taken: a copy of a variable length
  // would stall the load that follows it.
  uint64_t tail = 0;
  if (address.size() >= 8) {
    std::memcpy(&tail, address.data() + address.size() - 8, 8);
  } else {
    for (const char c : address) tail = tail << 8 | static_cast<unsigned char>(c);
  }
  h = (h ^ tail) * mix;
  return static_cast<size_t>(h ^ (h >> 32));
}

uint64_t word_at(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, 8);
  return word;
}

/// a == b for addresses, which are short: a call to memcmp costs more than the compare, and
/// every list element makes one.
bool same_address(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  for (size_t at = 0; at + 8 <= n; at += 8) {
    if (word_at(a.data() + at) != word_at(b.data() + at)) return false;
  }
  // The last eight bytes, overlapping the words already compared.
  return word_at(a.data() + n - 8) == word_at(b.data() + n - 8);
}

/// The slot that holds address's node, or the free slot where it belongs.
int16_t& index_slot(parse_state& p, std::string_view address) {
  for (size_t i = address_hash(address);; ++i) {
    int16_t& slot = p.index.slots[i & (INDEX_SLOTS - 1)];
    if (slot < 0 || same_address(p.r.nodes[static_cast<size_t>(slot)].address, address))
      return slot;
  }
}

void index_nodes(parse_state& p) {
  for (size_t i = 0; i < p.r.nodes.size(); ++i)
    index_slot(p, p.r.nodes[i].address) = static_cast<int16_t>(i);
}

void add_sensor(parse_state& p, std::string_view sensor, std::string_view address) {
  exp_record& r = p.r;
  // The element before's node is tried first: lists tend to name a node's sensors in a row.
  int16_t* slot = nullptr;
  int16_t found = -1;
  if (p.last >= 0 && same_address(r.nodes[static_cast<size_t>(p.last)].address, address)) {
    found = p.last;
  } else {
    slot = &index_slot(p, address);
    found = *slot;
  }
  if (found >= 0) {
    p.last = found;
    node_entry& n = r.nodes[static_cast<size_t>(found)];
    if (sensor_count(n) < MAX_SENSORS) {
      n.sensors.emplace_back(sensor);
    } else {
      ++n.sensors_left_out;
    }
  } else if (node_count(r) < MAX_NODES) {
    *slot = static_cast<int16_t>(r.nodes.size());
    p.last = *slot;
    // Grown a few times at most, rather than at every power of two up to 128.
    if (r.nodes.size() == r.nodes.capacity())
      r.nodes.reserve(std::max<size_t>(16, 4 * r.nodes.size()));
    node_entry& n = r.nodes.emplace_back();
    n.address.assign(address);
    n.line = p.line;
    // Room for all its sensors at once: one allocation a node rather than one per growth,
    // and a parse makes more of them than of anything else.
    n.sensors.reserve(MAX_SENSORS);
    n.sensors.emplace_back(sensor);
  } else {
    if (r.elements_left_out == 0) r.elements_left_out_line = p.line;
    ++r.elements_left_out;
  }
}

/// One element of a "nodes" list: the tokens that cutting it at ',' and then twice at '@'
/// gives, each empty when absent.
struct list_element {
  std::string_view text;  // the whole element, for notes
  std::string_view sensor;
  std::string_view address;
};

const char* skip_run(const char* at, const char* end, char sep) {
  while (at != end && *at == sep) ++at;
  return at;
}

/// The first byte in [at, end) equal to a or b, or end: eight bytes a step, since a list's
/// tokens are too short for a library search to pay its set-up.
const char* find_either(const char* at, const char* end, char a, char b) {
  constexpr uint64_t ones = 0x0101010101010101u;
  constexpr uint64_t highs = 0x8080808080808080u;
  const uint64_t pattern_a = ones * static_cast<unsigned char>(a);
  const uint64_t pattern_b = ones * static_cast<unsigned char>(b);
  for (; end - at >= 8; at += 8) {
    uint64_t word;
    std::memcpy(&word, at, 8);
    const uint64_t xa = word ^ pattern_a;
    const uint64_t xb = word ^ pattern_b;
    // High bits of the zero bytes; a borrow can mark only bytes above the first zero one.
    const uint64_t zeros = ((xa - ones) & ~xa & highs) | ((xb - ones) & ~xb & highs);
    if (zeros != 0) return at + std::countr_zero(zeros) / 8;
  }
  while (at != end && *at != a && *at != b) ++at;
  return at;
}

/// The next element of list, taken from it; first tells that none was taken before.
/// One pass over its bytes: a list of 1,024 elements is most of a description's parse.
std::optional<list_element> next_element(std::string_view& list, bool first) {
  const char* const end = list.data() + list.size();
  const char* begin = skip_run(list.data(), end, ',');
  if (begin == end) {
    list = {};
    return std::nullopt;
  }
  // Elements are written ", "-separated: one space only belongs to the separator.
  if (!first && *begin == ' ') ++begin;
  const char* const sensor = skip_run(begin, end, '@');
  const char* const sensor_end = find_either(sensor, end, '@', ',');
  const char* const address = skip_run(sensor_end, end, '@');
  const char* const address_end = find_either(address, end, '@', ',');
  const char* const stop = std::find(address_end, end, ',');
  list = stop == end ? std::string_view{}
                     : std::string_view(stop + 1, static_cast<size_t>(end - stop - 1));
  return list_element{std::string_view(begin, static_cast<size_t>(stop - begin)),
                      std::string_view(sensor, static_cast<size_t>(sensor_end - sensor)),
                      std::string_view(address, static_cast<size_t>(address_end - address))};
}

void process_element(const list_element& element, parse_state& p) {
  if (element.sensor.empty()) {
    note_ignored(p, "element-no-sensor",
                 "list element " + quoted_short(element.text) + " has no sensor name; ignored");
    return;
  }
  if (element.address.empty()) {
    note_ignored(p, "element-no-address",
                 "list element " + quoted_short(element.text) + " has no address; ignored");
    return;
  }
  add_sensor(p, element.sensor, element.address);
}

// Kept for the checker, which says what such a list was read as; rare, so it costs nothing.
void note_unopened(parse_state& p, std::string_view first_element) {
  if (p.r.unopened.size() < static_cast<size_t>(MAX_IGNORED))
    p.r.unopened.push_back({p.line, std::string(cut_short(first_element))});
}

void process_nodes(std::string_view raw, parse_state& p) {
  if (raw.size() < 2) {
    note_ignored(p, "nodes-short",
                 "\"nodes\" value " + quoted_short(raw) + " is too short; ignored");
    return;
  }
  if (p.r.lines.nodes == 0) p.r.lines.nodes = p.line;
  // The separator and the opening bracket.
  std::string_view rest = raw.substr(2);
  const bool opened = raw[1] == '[';
  const auto list = next_token(rest, ']');
  if (!list) {
    if (!opened) note_unopened(p, {});
    return;
  }
  std::string_view elements = *list;
  for (bool first = true; const auto element = next_element(elements, first); first = false) {
    if (first && !opened) note_unopened(p, element->text);
    process_element(*element, p);
  }
}

void process_exp_id(std::string_view value, parse_state& p) {
  exp_record& record = p.r;
  record.exp_id = read_decimal(value);
  record.exp_id_given = true;
  record.exp_id_out_of_range = !decimal_fits(value);
  record.lines.exp_id = p.line;
  if (!holds_decimal(value)) {
    note_ignored(p, "exp_id-digits",
                 "\"exp_id\" value " + quoted_short(value) + " has no digits; read as 0");
  }
}

void process_line(std::string_view line, parse_state& p) {
  exp_record& record = p.r;
  // Arguments and environment strings end at NUL, so a value must too.
  line = line.substr(0, line.find('\0'));
  std::string_view rest = line;
  const auto key = next_token(rest, ':');
  if (!key) return;
  const text_slot field = text_field(*key, record);
  if (!field.field && *key != "exp_id" && *key != "nodes") {
    note_unknown(p, line, *key);
    return;
  }
  const auto raw = next_token(rest, '\n');
  if (!raw) {
    note_ignored(p, "no-value", quoted(*key) + " has no value; ignored");
    return;
  }
  // The first character of a value is the separator after the colon.
  const std::string_view value = raw->substr(1);
  if (field.field) {
    *field.field = std::string(value);
    *field.line = p.line;
  } else if (*key == "exp_id") {
    process_exp_id(value, p);
  } else {
    process_nodes(*raw, p);
  }
}

}  // namespace

void process_line(std::string_view line, exp_record& record, int32_t line_number) {
  parse_state p{record, {}};
  p.line = line_number;
  index_nodes(p);
  process_line(line, p);
}

exp_record parse_description(std::string_view text) {
  exp_record record;
  parse_state p{record, {}};
  while (!text.empty()) {
    ++p.line;
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    // A carriage return ends a line with the line feed after it, or at the end of the text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    process_line(line, p);
  }
  return record;
}
