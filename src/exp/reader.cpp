// The description file reader: lines to record fields, and files to records.
#include "exp/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

/// A value quoted for a note, cut at a character boundary when it is long.
std::string quoted_short(std::string_view value) {
  if (value.size() <= NOTE_VALUE_MAX) return quoted(value);
  size_t cut = NOTE_VALUE_MAX;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xc0) == 0x80) --cut;
  return quoted(value.substr(0, cut)) + "...";
}

void note_ignored(exp_record& r, std::string note) {
  if (r.ignored.size() < static_cast<size_t>(MAX_IGNORED)) {
    r.ignored.push_back(std::move(note));
  } else {
    ++r.ignored_more;
  }
}

// Unknown keys and lines without a colon are only noted: they may be a scheduler's typo.
void note_unknown(exp_record& r, std::string_view line, std::string_view key) {
  if (line.find(':') == std::string_view::npos) {
    if (line.find_first_not_of(" \t\r") != std::string_view::npos)
      note_ignored(r, "line " + quoted_short(line) + " has no colon; ignored");
    return;
  }
  note_ignored(r, "key " + quoted_short(key) + " is not known; line ignored");
}

text* text_field(std::string_view key, exp_record& r) {
  if (key == "date") return &r.date;
  if (key == "name") return &r.name;
  if (key == "dir") return &r.dir;
  if (key == "arch") return &r.arch;
  if (key == "time") return &r.time;
  if (key == "file") return &r.file;
  return nullptr;
}

node_entry* find_node(exp_record& r, std::string_view address) {
  for (node_entry& n : r.nodes) {
    if (n.address == address) return &n;
  }
  return nullptr;
}

void add_sensor(exp_record& r, std::string_view sensor, std::string_view address) {
  if (node_entry* n = find_node(r, address)) {
    if (sensor_count(*n) < MAX_SENSORS) {
      n->sensors.emplace_back(sensor);
    } else {
      ++n->sensors_left_out;
    }
  } else if (node_count(r) < MAX_NODES) {
    r.nodes.push_back(node_entry{std::string(address), {std::string(sensor)}});
  } else {
    ++r.elements_left_out;
  }
}

void process_element(std::string_view element, exp_record& r) {
  std::string_view rest = element;
  const auto sensor = next_token(rest, '@');
  if (!sensor) {
    note_ignored(r, "list element " + quoted_short(element) + " has no sensor name; ignored");
    return;
  }
  const auto address = next_token(rest, '@');
  if (!address) {
    note_ignored(r, "list element " + quoted_short(element) + " has no address; ignored");
    return;
  }
  add_sensor(r, *sensor, *address);
}

void process_nodes(std::string_view raw, exp_record& r) {
  if (raw.size() < 2) {
    note_ignored(r, "\"nodes\" value " + quoted_short(raw) + " is too short; ignored");
    return;
  }
  // The separator and the opening bracket.
  std::string_view rest = raw.substr(2);
  const auto list = next_token(rest, ']');
  if (!list) return;
  std::string_view elements = *list;
  bool first = true;
  while (const auto token = next_token(elements, ',')) {
    std::string_view element = *token;
    // Elements are written ", "-separated: one space only belongs to the separator.
    if (!first && element.front() == ' ') element.remove_prefix(1);
    first = false;
    process_element(element, r);
  }
}

}  // namespace

void process_line(std::string_view line, exp_record& record) {
  // Arguments and environment strings end at NUL, so a value must too.
  line = line.substr(0, line.find('\0'));
  std::string_view rest = line;
  const auto key = next_token(rest, ':');
  if (!key) return;
  text* field = text_field(*key, record);
  if (!field && *key != "exp_id" && *key != "nodes") {
    note_unknown(record, line, *key);
    return;
  }
  const auto raw = next_token(rest, '\n');
  if (!raw) {
    note_ignored(record, quoted(*key) + " has no value; ignored");
    return;
  }
  // The first character of a value is the separator after the colon.
  const std::string_view value = raw->substr(1);
  if (field) {
    *field = std::string(value);
  } else if (*key == "exp_id") {
    record.exp_id = read_decimal(value);
    record.exp_id_given = true;
    record.exp_id_out_of_range = !decimal_fits(value);
    if (!holds_decimal(value))
      note_ignored(record, "\"exp_id\" value " + quoted_short(value) + " has no digits; read as 0");
  } else {
    process_nodes(*raw, record);
  }
}

exp_record parse_description(std::string_view text) {
  exp_record record;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    // A carriage return ends a line with the line feed after it, or at the end of the text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    process_line(line, record);
  }
  return record;
}

int read_all(int fd, std::string& out) {
  // Description files are small: one chunk on the stack reads most of them in one call,
  // without growing and zero-filling a large string first.
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // The file may have grown since anybody looked at its size.
    if (out.size() + static_cast<size_t>(got) > MAX_DESCRIPTION_SIZE) return EFBIG;
    out.append(chunk, static_cast<size_t>(got));
  }
}

file_read read_file(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {std::nullopt, errno};
  std::string content;
  if (const int err = read_all(fd.fd, content)) return {std::nullopt, err};
  // The text is complete: a failing close of a read-only descriptor loses nothing.
  (void)fd.reset();
  return {parse_description(content), 0};
}
