// kv-decode LIST: the tests' key=value decoder as a program, for the stand-in programs.
// Writes each variable as "key=value" ended by a NUL byte, in the parser's order; exits 1,
// writing nothing, when the parser refuses the list.
#include <cstdio>
#include <string>

#include "support/kv_decode.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kv-decode LIST\n", stderr);
    return 2;
  }
  const auto vars = kv_decode_in_order(argv[1]);
  if (!vars) {
    std::fprintf(stderr, "kv-decode: unbalanced quotes or template block, or a bad escape: %s\n",
                 argv[1]);
    return 1;
  }
  std::string out;
  for (const auto& [key, value] : *vars) {
    out += key + "=" + value;
    out += '\0';
  }
  const bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
  return std::fflush(stdout) == 0 && written ? 0 : 1;
}
