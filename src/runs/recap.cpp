// A playbook's recap: each inventory node's counts from its output's last PLAY RECAP block.
#include "runs/recap.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::string_view HEADER = "PLAY RECAP";

// The line without its terminal escapes (colours: ESC [ ... letter; others: ESC and one byte);
// none when a control byte is left, as no line of the recap holds one.
std::optional<std::string> plain(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c == 0x1b) {
      if (i + 1 < line.size() && line[i + 1] == '[') {
        size_t j = i + 2;
        while (j < line.size() && static_cast<unsigned char>(line[j]) >= 0x20 &&
               static_cast<unsigned char>(line[j]) <= 0x3f) {
          ++j;
        }
        if (j >= line.size() || static_cast<unsigned char>(line[j]) < 0x40 ||
            static_cast<unsigned char>(line[j]) > 0x7e) {
          return std::nullopt;
        }
        i = j;
      } else {
        ++i;
      }
      continue;
    }
    if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    out += static_cast<char>(c);
  }
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The header and the nodes' lines begin the line: a task's output that the callback shows
// over several lines is indented, so none of it can pass for them.
bool begins_block(std::string_view line) {
  const std::optional<std::string> p = plain(line);
  return p && p->starts_with(HEADER);
}

std::optional<int64_t> count_of(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// "KEY=N KEY=N ...": the four counts, each once; other keys may follow, each with a number.
std::optional<node_recap> counts_of(std::string_view rest) {
  node_recap r;
  std::array<bool, 4> seen{};
  while (!(rest = trimmed(rest)).empty()) {
    size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    const size_t eq = token.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::optional<int64_t> n = count_of(token.substr(eq + 1));
    if (!n) return std::nullopt;
    const std::string_view key = token.substr(0, eq);
    constexpr std::array<std::string_view, 4> keys = {"ok", "changed", "unreachable", "failed"};
    int64_t* fields[] = {&r.ok, &r.changed, &r.unreachable, &r.failed};
    const auto* it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) continue;
    const auto k = static_cast<size_t>(it - keys.begin());
    if (seen[k]) return std::nullopt;
    seen[k] = true;
    *fields[k] = *n;
  }
  if (!std::all_of(seen.begin(), seen.end(), [](bool b) { return b; })) return std::nullopt;
  return r;
}

// "HOST : ok=N changed=N unreachable=N failed=N ...".
std::optional<node_recap> node_line(std::string_view line) {
  const std::optional<std::string> p = plain(line);
  if (!p) return std::nullopt;
  std::string_view rest = *p;
  size_t end = 0;
  while (end < rest.size() && !is_space(rest[end]) && rest[end] != ':') ++end;
  const std::string_view host = rest.substr(0, end);
  rest = trimmed(rest.substr(end));
  if (host.empty() || !rest.starts_with(':')) return std::nullopt;
  std::optional<node_recap> r = counts_of(rest.substr(1));
  if (r) r->host = host;
  return r;
}

}  // namespace

void keep_recap_line(std::string& kept, std::string_view line) {
  if (begins_block(line)) {
    kept.clear();
  } else if (kept.empty() || kept.size() + line.size() + 1 > RECAP_KEPT_MAX) {
    return;
  }
  kept.append(line.substr(0, RECAP_KEPT_MAX - 1));
  kept += '\n';
}

std::vector<node_recap> recap_of(std::string_view text, const std::vector<std::string>& hosts) {
  // The last block: the lines after the last header, up to the first blank one.
  std::vector<std::string_view> block;
  bool in_block = false;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    if (begins_block(line)) {
      block.clear();
      in_block = true;
    } else if (in_block && trimmed(line).empty()) {
      in_block = false;
    } else if (in_block) {
      block.push_back(line);
    } else if (!trimmed(line).empty()) {
      // The recap ends the playbook's output: a block with more after it is a task's.
      block.clear();
    }
  }
  std::vector<node_recap> out;
  for (std::string_view line : block) {
    std::optional<node_recap> r = node_line(line);
    // Every line of the recap is a host's: one that is not tells a task's output.
    if (!r) return {};
    if (std::find(hosts.begin(), hosts.end(), r->host) == hosts.end()) continue;
    const bool twice =
        std::any_of(out.begin(), out.end(), [&](const node_recap& o) { return o.host == r->host; });
    if (twice) return {};
    out.push_back(std::move(*r));
  }
  return out;
}

std::string recap_counts(const node_recap& r) {
  return "ok=" + std::to_string(r.ok) + " changed=" + std::to_string(r.changed) +
         " unreachable=" + std::to_string(r.unreachable) + " failed=" + std::to_string(r.failed);
}

std::optional<node_recap> parse_recap_counts(std::string_view counts) {
  return counts_of(counts);
}

void set_recap(kv_fields& record, const kv_fields& end) {
  if (end.get("recap_kept") != "1") return;
  std::string text;
  for (const std::string& line : end.all("recap_line")) text += line + "\n";
  const std::vector<node_recap> recap = recap_of(text, record.all("node"));
  record.drop("recap");
  if (recap.empty()) record.add("recap", std::string(NO_RECAP));
  for (const node_recap& r : recap) record.add("recap", address_pair(r.host, recap_counts(r)));
}
