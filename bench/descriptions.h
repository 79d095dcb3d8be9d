// Descriptions the benchmarks read, and the least any parse of them does.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "exp/record.h"

/// A description of MAX_NODES nodes with MAX_SENSORS sensors each; by default a due one.
inline std::string full_description(int64_t exp_id = 42,
                                    const std::string& date = "2019-05-20T14:30") {
  std::string text = "exp_id: " + std::to_string(exp_id) + "\nname: Greenhouse\ndate: " + date +
                     "\ntime: 01:30\nfile: sampler\narch: arm\ndir: exp" + std::to_string(exp_id) +
                     "\nnodes: [";
  for (int node = 0; node < MAX_NODES; ++node) {
    for (int sensor = 0; sensor < MAX_SENSORS; ++sensor) {
      if (node + sensor > 0) text += ", ";
      text.append("sensor").append(std::to_string(sensor));
      text.append("@node").append(std::to_string(node)).append(".testbed");
    }
  }
  return text + "]\n";
}

inline void keep_token(std::string_view token, size_t& tokens) {
  std::string copy(token);
  benchmark::DoNotOptimize(copy);
  ++tokens;
}

/// The least any parse does: split at line feeds, each line once at ':', the "nodes" value
/// at ',' and '@', and copy each token into a string; gives the number of tokens.
inline size_t tokenising_pass(std::string_view text) {
  size_t tokens = 0;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    const size_t colon = line.find(':');
    const std::string_view key = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    keep_token(key, tokens);
    if (key != "nodes") {
      keep_token(value, tokens);
      continue;
    }
    while (!value.empty()) {
      const size_t comma = value.find(',');
      const std::string_view element = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
      const size_t at = element.find('@');
      keep_token(element.substr(0, at), tokens);
      if (at != std::string_view::npos) keep_token(element.substr(at + 1), tokens);
    }
  }
  return tokens;
}
