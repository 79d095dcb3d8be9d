// Validation: what in a record refuses the experiment, and which nodes it leaves out.
#include "exp/validate.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <string>

#include "text.h"

namespace {

constexpr size_t MAX_NAME = 253;
constexpr size_t MAX_LABEL = 63;
constexpr size_t MAX_ZONE = 15;

constexpr bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool is_label_char(char c) {
  return is_alnum(c) || c == '-' || c == '_';
}

bool is_zone_char(char c) {
  return is_alnum(c) || c == '_' || c == '.' || c == '-';
}

bool is_hex_or_colon(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// The bytes a label may hold: letters, digits, '-' and '_'. A table, for every waiting file's
// every address passes through here.
constexpr std::array<bool, 256> LABEL_BYTES = [] {
  std::array<bool, 256> bytes{};
  for (int c = 0; c < 256; ++c) bytes[c] = is_label_char(static_cast<char>(c));
  return bytes;
}();

bool valid_zone(std::string_view zone) {
  if (zone.empty() || zone.size() > MAX_ZONE) return false;
  for (char c : zone) {
    if (!is_zone_char(c)) return false;
  }
  return true;
}

bool valid_ipv6(std::string_view address) {
  size_t percent = address.find('%');
  std::string_view literal = address.substr(0, percent);
  if (percent != std::string_view::npos && !valid_zone(address.substr(percent + 1))) return false;
  // inet_pton reads a C string: refuse anything it could stop early on, a NUL above all.
  for (char c : literal) {
    if (!is_hex_or_colon(c)) return false;
  }
  in6_addr parsed;
  return inet_pton(AF_INET6, std::string(literal).c_str(), &parsed) == 1;
}

bool has_colon(std::string_view s) {
  return s.find(':') != std::string_view::npos;
}

// A host name, else (the name holding a colon, which no host name holds) an IPv6 literal: in
// one pass over the labels, the colon looked for only where the name fails, as no byte before
// that is one.
bool valid_host_name_or_ipv6(std::string_view address) {
  size_t end = address.size();
  if (end == 0 || end > MAX_NAME) return has_colon(address) && valid_ipv6(address);
  if (address[end - 1] == '.') --end;
  const auto* bytes = reinterpret_cast<const unsigned char*>(address.data());
  size_t at = 0;
  while (true) {
    const size_t begin = at;
    while (at < end && LABEL_BYTES[bytes[at]]) ++at;
    // An empty rest ("." alone) fails as one empty label.
    const bool label_ok =
        at > begin && at - begin <= MAX_LABEL && bytes[begin] != '-' && bytes[at - 1] != '-';
    if (label_ok && at == end) return true;
    if (!label_ok || bytes[at] != '.') return has_colon(address.substr(at)) && valid_ipv6(address);
    ++at;
  }
}

bool has_dot_dot_component(std::string_view dir) {
  while (true) {
    size_t slash = dir.find('/');
    if (dir.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    dir.remove_prefix(slash + 1);
  }
}

// "", "." and "./." all name the files root itself, on which the build and the playbook
// would then work.
bool names_only_the_root(std::string_view dir) {
  while (true) {
    size_t slash = dir.find('/');
    std::string_view component = dir.substr(0, slash);
    if (!component.empty() && component != ".") return false;
    if (slash == std::string_view::npos) return true;
    dir.remove_prefix(slash + 1);
  }
}

// C0 controls, DEL, and the C1 controls in their UTF-8 form (C2 80 to C2 9F), which some
// terminals act on as on escape sequences. Other bytes of 0x80 and above are allowed.
bool has_control_byte(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // 80 to 9F: the top three bits are 100.
    if (c == 0xc2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xe0) == 0x80)
      return true;
  }
  return false;
}

std::string_view template_opener(std::string_view s) {
  for (std::string_view opener : {"{{", "{%", "{#"}) {
    if (s.find(opener) != std::string_view::npos) return opener;
  }
  return {};
}

// The white space Python's str.isspace accepts, less the control bytes refused before.
bool begins_with_python_space(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == ' ') return true;
  // U+0085, U+00A0, U+1680, U+2028, U+2029, U+202F, U+205F, U+3000.
  for (std::string_view space : {"\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8",
                                 "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (s.substr(0, space.size()) == space) return true;
  }
  // U+2000 to U+200A: E2 80 80 to E2 80 8A.
  return s.size() >= 3 && s.substr(0, 2) == "\xe2\x80" &&
         static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a;
}

std::string plural(int32_t count, const char* word) {
  std::string out = std::to_string(count) + " " + word;
  if (count != 1) out += 's';
  return out;
}

void validate_node(const node_entry& node, int index, std::vector<problem>& problems) {
  if (!valid_address(node.address)) {
    problems.push_back(
        {problem_kind::leaves_node_out,
         "node address " + quoted(node.address) + " is not a host name or IP address", index,
         node.line});
  }
  if (node.sensors_left_out > 0) {
    problems.push_back({problem_kind::capacity,
                        "node " + quoted(node.address) + ": " +
                            plural(node.sensors_left_out, "sensor") + " beyond " +
                            std::to_string(MAX_SENSORS) + " not stored",
                        index, node.line});
  }
}

}  // namespace

bool valid_address(std::string_view address) {
  return valid_host_name_or_ipv6(address);
}

std::string dir_problem(const text& dir) {
  if (!dir) return "dir is missing";
  const std::string& d = *dir;
  if (d.empty()) return "dir is empty";
  // Composed only for a refusal: most dirs are fine, and every waiting file is checked.
  const auto shown = [&d] { return "dir " + quoted(d); };
  if (d.front() == '/') return shown() + " is absolute";
  if (has_dot_dot_component(d)) return shown() + " has a \"..\" component";
  if (names_only_the_root(d)) return shown() + " names the files root itself";
  if (has_control_byte(d)) return shown() + " holds a control character";
  std::string_view opener = template_opener(d);
  if (!opener.empty()) return shown() + " holds \"" + std::string(opener) + "\"";
  if (d.back() == '\\' && begins_with_python_space(d)) {
    return shown() + " begins with white space and ends in a backslash";
  }
  return {};
}

std::vector<problem> validate(const exp_record& record) {
  std::vector<problem> problems;
  std::string dir = dir_problem(record.dir);
  if (!dir.empty()) problems.push_back({problem_kind::refuses, dir, -1, record.lines.dir});
  for (int i = 0; i < node_count(record); ++i) validate_node(record.nodes[i], i, problems);
  if (record.elements_left_out > 0) {
    problems.push_back({problem_kind::capacity,
                        plural(record.elements_left_out, "list element") + " beyond the " +
                            std::to_string(MAX_NODES) + "-node capacity not stored",
                        -1, record.elements_left_out_line});
  }
  return problems;
}

bool refuses(const std::vector<problem>& problems) {
  for (const problem& p : problems) {
    if (p.kind == problem_kind::refuses) return true;
  }
  return false;
}

const problem* node_problem(const std::vector<problem>& problems, int index) {
  for (const problem& p : problems) {
    if (p.kind == problem_kind::leaves_node_out && p.node == index) return &p;
  }
  return nullptr;
}

bool node_left_out(const std::vector<problem>& problems, int index) {
  return node_problem(problems, index) != nullptr;
}
