// A batch whose output is kept: the last bytes of each command's standard output and error.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "deploy/batch.h"
#include "deploy/command.h"

/// Bytes kept of a captured command's output: its end, where ssh says why it failed.
inline constexpr size_t CAPTURE_KEEP = 4096;

/// How one command of a captured batch ended, and the last of what it wrote.
struct captured {
  command_end end;
  std::string text;  // the last CAPTURE_KEEP bytes of its standard output and error together
};

struct captured_batch {
  std::vector<captured> got;  // one per command, in their order
  int stop_signal = 0;        // as run_batch gives it
};

/// Runs the commands as run_batch does, each with an empty input (none reads the caller's
/// terminal) and the last CAPTURE_KEEP bytes of its output kept in memory; a pipe is open
/// per running command only.
captured_batch run_captured(std::vector<command> cmds, batch_limits limits);

/// True when the command ran and exited with status 0.
bool succeeded(const captured& c);
