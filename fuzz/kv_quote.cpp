// Fuzz target: every dir that validation accepts comes back exactly through ansible's key=value
// rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "deploy/quote.h"
#include "exp/validate.h"
#include "require.h"
#include "support/kv_decode.h"

namespace {

/// What keeps the quoted value the same in every login shell once the list is in '...'.
void check_shape(std::string_view quoted) {
  require(quoted.find_first_of("'! \n") == std::string_view::npos,
          "K output holds a quote, '!', a space or a line feed");
  for (size_t at = quoted.find('\\'); at != std::string_view::npos;
       at = quoted.find('\\', at + 1)) {
    require(at + 1 < quoted.size() && quoted[at + 1] == 'x', "a backslash not followed by x");
  }
}

void check_round_trip(const std::string& dir, const std::string& quoted) {
  const auto alone = kv_decode("binary_dir=" + quoted);
  require(alone && alone->size() == 1 && alone->count("binary_dir") == 1 &&
              alone->at("binary_dir") == dir,
          "binary_dir does not decode to dir");
  // In its place in the launch's list, it neither swallows nor splits a neighbour.
  const auto list = kv_decode("servernames=exp_7 exp_duration=5400 binary_dir=" + quoted);
  require(list && list->size() == 3 && list->at("servernames") == "exp_7" &&
              list->at("exp_duration") == "5400" && list->at("binary_dir") == dir,
          "the launch list does not decode to its three variables");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir(reinterpret_cast<const char*>(data), size);
  const std::string quoted = kv_quote(dir);
  check_shape(quoted);
  if (dir_problem(dir).empty()) check_round_trip(dir, quoted);
  return 0;
}
