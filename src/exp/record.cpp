// The experiment record's diagnostic dump.
#include "exp/record.h"

#include <string>

namespace {

const std::string& shown(const text& t) {
  static const std::string none = "(none)";
  return t ? *t : none;
}

std::string format_exp(const exp_record& r) {
  std::string out = "== EXP[" + std::to_string(r.exp_id) + "] : " + shown(r.name) + " ==\n";
  out += shown(r.date) + " during " + shown(r.time) + " with the file " + shown(r.file) + " (" +
         shown(r.arch) + ") on the " + std::to_string(node_count(r)) + " nodes :\n";
  for (const node_entry& n : r.nodes) {
    out += "* " + n.address + "\n";
    for (const std::string& s : n.sensors) out += "    - " + s + "\n";
  }
  return out;
}

}  // namespace

void print_exp(const exp_record& record, FILE* out) {
  // Composed first and written whole, so that texts holding any byte arrive unchanged.
  const std::string dump = format_exp(record);
  std::fwrite(dump.data(), 1, dump.size(), out);
}
