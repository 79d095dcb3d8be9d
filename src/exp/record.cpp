// The experiment record's diagnostic dump.
#include "exp/record.h"

#include <string>

#include "text.h"

namespace {

// The dump goes to a terminal: a value holding escape sequences must not act on it.
std::string dumped(const text& t) {
  return t ? terminal_safe(*t) : "(none)";
}

std::string format_exp(const exp_record& r) {
  std::string out = "== EXP[" + std::to_string(r.exp_id) + "] : " + dumped(r.name) + " ==\n";
  out += dumped(r.date) + " during " + dumped(r.time) + " with the file " + dumped(r.file) + " (" +
         dumped(r.arch) + ") on the " + std::to_string(node_count(r)) + " nodes :\n";
  for (const node_entry& n : r.nodes) {
    out += "* " + terminal_safe(n.address) + "\n";
    for (const std::string& s : n.sensors) out += "    - " + terminal_safe(s) + "\n";
  }
  return out;
}

}  // namespace

void print_exp(const exp_record& record, FILE* out) {
  // Composed first and written whole, so that texts holding any byte arrive unchanged.
  const std::string dump = format_exp(record);
  std::fwrite(dump.data(), 1, dump.size(), out);
}
