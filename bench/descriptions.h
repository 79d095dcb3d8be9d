// Descriptions the benchmarks read: the largest one the record holds.
#pragma once

#include <string>

#include "exp/record.h"

/// A due description of MAX_NODES nodes with MAX_SENSORS sensors each.
inline std::string full_description() {
  std::string text =
      "exp_id: 42\nname: Greenhouse\ndate: 2019-05-20T14:30\ntime: 01:30\nfile: sampler\n"
      "arch: arm\ndir: exp42\nnodes: [";
  for (int node = 0; node < MAX_NODES; ++node) {
    for (int sensor = 0; sensor < MAX_SENSORS; ++sensor) {
      if (node + sensor > 0) text += ", ";
      text.append("sensor").append(std::to_string(sensor));
      text.append("@node").append(std::to_string(node)).append(".testbed");
    }
  }
  return text + "]\n";
}
