// Fuzz target: the escaping of texts for a terminal, against a model written from its rules:
// C0 controls, DEL, C1 controls (in their UTF-8 form) and bytes outside well-formed UTF-8 as
// \xHH each, and with quote marks '"' and '\' too; everything else as it is.
#include <cstdint>
#include <string>
#include <string_view>

#include "escape_model.h"
#include "require.h"
#include "text.h"

using escape_model::model;
using escape_model::model_prefix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string plain = model(text, false, false);
  require(terminal_safe(text) == plain, "terminal_safe differs from the rules");
  require(line_safe(text) == model(text, false, true), "line_safe differs from the rules");
  const std::string marked = model(text, true, false);
  require(escaped(text) == marked, "escaped differs from the rules");
  require(quoted(text) == "\"" + marked + "\"", "quoted is not escaped in quotes");
  require(shown(text) == (marked == text ? std::string(text) : "\"" + marked + "\""),
          "shown quotes otherwise than the rules");
  for (char c : marked) {
    const auto b = static_cast<uint8_t>(c);
    require(b >= 0x20 && b != 0x7f && c != '"', "an escaped text holds a control or a quote");
  }
  for (const size_t max : {size_t{8}, size_t{200}, size}) {
    const size_t n = line_safe_prefix(text, max);
    require(n == model_prefix(text, max), "line_safe_prefix cuts otherwise than the rules");
    require(line_safe(text.substr(0, n)).size() <= max, "line_safe_prefix overruns its bound");
    require(text.empty() || max < 8 || n > 0, "line_safe_prefix takes nothing of a text");
  }
  return 0;
}
