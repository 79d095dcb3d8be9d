// Fuzz target: a POSIX shell gives back exactly the value that shell_quote quoted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "deploy/quote.h"
#include "support/sh_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> decoded = sh_decode(shell_quote(value));
  if (!decoded || *decoded != value) {
    std::fprintf(stderr, "broken: shell_quote does not decode to its value\n");
    std::abort();
  }
  return 0;
}
