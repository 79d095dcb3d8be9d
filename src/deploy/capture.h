// A batch whose output is kept: each command's standard output and error, read back after.
#pragma once

#include <string>
#include <vector>

#include "deploy/batch.h"
#include "deploy/command.h"

/// How one command of a captured batch ended, and what it wrote.
struct captured {
  command_end end;
  std::string text;  // standard output and error together
};

/// Runs the commands as run_batch does, each with an empty input (none reads the caller's
/// terminal) and its output kept in memory; one result per command, in their order.
std::vector<captured> run_captured(std::vector<command> cmds, const batch_limits& limits);

/// True when the command ran and exited with status 0.
bool succeeded(const captured& c);
