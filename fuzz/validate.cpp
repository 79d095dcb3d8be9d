// Fuzz target: validation of parsed records, the address and dir rules on arbitrary bytes
// (addresses judged as a plain reading of their rules judges them), and plainly good
// addresses and dirs, made from the bytes, accepted.
#include "exp/validate.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "exp/reader.h"
#include "require.h"
#include "text.h"

namespace {

bool has_control_byte(std::string_view s) {
  // The bytes are taken as unsigned: where char is signed, a UTF-8 byte such as 0xc3 would be
  // negative and count as below 0x20.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

/// A C1 control, U+0080 to U+009F, in its UTF-8 form.
bool has_c1_control(std::string_view s) {
  // Written as i + 1 < size, since size() - 1 would wrap round on an empty text. A 0xc2 as the
  // last byte has no partner and is not counted.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (static_cast<unsigned char>(s[i]) == 0xc2 && next >= 0x80 && next <= 0x9f) return true;
  }
  return false;
}

// Plain ASCII ranges: unlike std::isalnum, the result does not hang on the locale, and a negative
// char is no problem.
bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/// The address rules as written, one rule at a time: a colon anywhere makes the IPv6 form
/// (hex digits, ':' and '.' that inet_pton takes, then an optional %zone of 1 to 15 bytes of
/// letters, digits, '_', '.' and '-'); else labels of 1 to 63 letters, digits, '-' and '_',
/// neither first nor last '-', joined by dots, 253 bytes at most with one dot allowed last.
bool address_by_rules(std::string_view a) {
  const auto in = [](char c, std::string_view set) { return set.find(c) != set.npos; };
  if (a.find(':') != std::string_view::npos) {
    const size_t percent = a.find('%');
    const std::string_view literal = a.substr(0, percent);
    if (percent != std::string_view::npos) {
      const std::string_view zone = a.substr(percent + 1);
      if (zone.empty() || zone.size() > 15) return false;
      for (const char c : zone) {
        if (!is_alnum(c) && !in(c, "_.-")) return false;
      }
    }
    for (const char c : literal) {
      if (!in(c, "0123456789abcdefABCDEF:.")) return false;
    }
    in6_addr parsed;
    return inet_pton(AF_INET6, std::string(literal).c_str(), &parsed) == 1;
  }
  if (a.empty() || a.size() > 253) return false;
  if (a.back() == '.') a.remove_suffix(1);
  for (size_t begin = 0;;) {
    const size_t dot = a.find('.', begin);
    const std::string_view label = a.substr(begin, dot - begin);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (const char c : label) {
      if (!is_alnum(c) && c != '-' && c != '_') return false;
    }
    if (dot == std::string_view::npos) return true;
    begin = dot + 1;
  }
}

/// What an accepted address must never be: anything that changes an inventory line or an
/// ssh command line.
void check_address(std::string_view a) {
  require(valid_address(a) == address_by_rules(a), "an address judged otherwise than its rules");
  if (!valid_address(a)) return;
  require(!a.empty() && a.front() != '-', "accepted an empty address or an option");
  require(!has_control_byte(a), "accepted an address with a control byte");
  require(a.find_first_of(" #[]=,'\"\\/@`$;") == std::string_view::npos,
          "accepted an address with an inventory or shell character");
  const size_t colon = a.find(':');
  if (colon == std::string_view::npos) {
    require(a.size() <= 253 && a.find('%') == std::string_view::npos,
            "accepted a host name over 253 characters or with a zone");
    return;
  }
  const size_t percent = a.find('%');
  in6_addr parsed;
  require(inet_pton(AF_INET6, std::string(a.substr(0, percent)).c_str(), &parsed) == 1,
          "accepted an IPv6 form inet_pton refuses");
  require(percent == std::string_view::npos ||
              (a.size() - percent - 1 >= 1 && a.size() - percent - 1 <= 15),
          "accepted a zone of the wrong length");
}

// Compares whole components, so "a/../b" is caught while "a..b" is not. On the last component
// slash is npos, and substr cuts the oversized length at the end of the text.
bool has_dot_dot_component(std::string_view d) {
  for (size_t begin = 0;;) {
    const size_t slash = d.find('/', begin);
    if (d.substr(begin, slash - begin) == "..") return true;
    if (slash == std::string_view::npos) return false;
    begin = slash + 1;
  }
}

// True for "./a", false for "", "." and ".//.", which all stay at the folder they start from.
bool has_component_beyond_dot(std::string_view d) {
  for (size_t begin = 0;;) {
    const size_t slash = d.find('/', begin);
    const std::string_view component = d.substr(begin, slash - begin);
    if (!component.empty() && component != ".") return true;
    if (slash == std::string_view::npos) return false;
    begin = slash + 1;
  }
}

/// What an accepted dir must never be: outside FILES_ROOT, or able to reach a terminal or
/// ansible's templating.
void check_dir(std::string_view d) {
  if (!dir_problem(std::string(d)).empty()) return;
  require(!d.empty() && d.front() != '/', "accepted an empty or absolute dir");
  require(!has_dot_dot_component(d), "accepted a dir with a .. component");
  require(!has_control_byte(d), "accepted a dir with a control byte");
  require(!has_c1_control(d), "accepted a dir with a C1 control");
  require(has_component_beyond_dot(d), "accepted a dir naming only the files root");
  for (const char* opener : {"{{", "{%", "{#"}) {
    require(d.find(opener) == std::string_view::npos, "accepted a dir with a template opener");
  }
  // front() and back() need a dir that is not empty, which the first check above has established.
  require(!(d.front() == ' ' && d.back() == '\\'), "accepted a dir that K cannot carry");
}

/// Labels of letters, digits and inner hyphens, of 1 to 63 bytes, joined by dots: 253 at most.
bool plainly_good_host(std::string_view a) {
  if (a.empty() || a.size() > 253) return false;
  for (size_t begin = 0;;) {
    const size_t dot = a.find('.', begin);
    const std::string_view label = a.substr(begin, dot - begin);
    // The empty test comes first because front() and back() need a byte. It also turns down a
    // leading, trailing or doubled dot, as in "a..b".
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (const char c : label) {
      if (!is_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    begin = dot + 1;
  }
}

/// Letters, digits, '_', '-', '.' and '/', relative, with no ".." component and with one
/// component that names something (neither empty nor ".").
bool plainly_good_dir(std::string_view d) {
  if (d.empty() || d.front() == '/') return false;
  for (const char c : d) {
    if (!is_alnum(c) && c != '_' && c != '-' && c != '.' && c != '/') return false;
  }
  // Returned only at the last component, because a later ".." still spoils the dir: "a/.." sets
  // names and is then refused.
  bool names = false;
  for (size_t begin = 0;;) {
    const size_t slash = d.find('/', begin);
    const std::string_view component = d.substr(begin, slash - begin);
    if (component == "..") return false;
    names = names || (!component.empty() && component != ".");
    if (slash == std::string_view::npos) return names;
    begin = slash + 1;
  }
}

/// The bytes mapped one by one onto an alphabet, so that every input yields a candidate.
std::string spelled(std::string_view bytes, std::string_view alphabet) {
  std::string out;
  // The index is taken from an unsigned byte, so it is never negative; the alphabet must not be
  // empty. Byte 65 becomes '1' in the host's 38 characters and '/' in the dir's 66.
  for (const unsigned char b : bytes) out += alphabet[b % alphabet.size()];
  return out;
}

// The counterpart of check_address and check_dir: what the narrow rules above call good must be
// accepted. The raw bytes seldom meet those rules, so a spelled form is tried as well.
void check_plainly_good(std::string_view bytes) {
  // Cut at 300 bytes, one character for each, so that lengths on both sides of the 253 limit still
  // occur.
  const std::string host = spelled(bytes.substr(0, 300), "abcdefghijklmnopqrstuvwxyz0123456789-.");
  for (const std::string_view a : {bytes, std::string_view(host)}) {
    if (plainly_good_host(a)) require(valid_address(a), "refused a plain host name");
  }
  std::string ipv4;
  for (size_t i = 0; i < 4 && i < bytes.size(); ++i)
    ipv4.append(i ? "." : "").append(std::to_string(static_cast<unsigned char>(bytes[i])));
  if (bytes.size() >= 4) require(valid_address(ipv4), "refused a dotted IPv4 address");
  const std::string dir =
      spelled(bytes, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./");
  for (const std::string_view d : {bytes, std::string_view(dir)}) {
    if (plainly_good_dir(d)) require(dir_problem(std::string(d)).empty(), "refused a plain dir");
  }
}

void check_problems(const exp_record& record) {
  const std::vector<problem> problems = validate(record);
  bool any_refusal = false;
  for (const problem& p : problems) {
    // terminal_safe must leave the text unchanged, which shows that there was nothing in it to
    // escape.
    require(!p.text.empty() && terminal_safe(p.text) == p.text,
            "empty problem or a byte a terminal acts on in it");
    any_refusal = any_refusal || p.kind == problem_kind::refuses;
    if (p.kind == problem_kind::leaves_node_out) {
      require(p.node >= 0 && p.node < node_count(record), "left-out node index out of range");
    }
  }
  require(refuses(problems) == any_refusal, "refuses() disagrees with the list");
  // Holds one way only, as a record with a good dir may be refused for another reason.
  require(dir_problem(record.dir).empty() || refuses(problems), "a bad dir does not refuse");
  for (int i = 0; i < node_count(record); ++i) {
    require(valid_address(record.nodes[i].address) || node_left_out(problems, i),
            "a bad address is not left out");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_problems(parse_description(bytes));
  check_address(bytes);
  // Spelled from the bytes that decide an address, so that near misses come often.
  check_address(spelled(bytes.substr(0, 300), "a0f-_.:%"));
  check_dir(bytes);
  check_plainly_good(bytes);
  return 0;
}
