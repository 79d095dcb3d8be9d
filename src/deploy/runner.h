// The command runner: starts external programs without a shell, waits for them or not.
#pragma once

#include <optional>
#include <string>
#include <vector>

/// A program's argument vector (argv[0] is looked up in PATH), and optionally the text to
/// write to its standard input.
struct command {
  std::vector<std::string> argv;
  std::optional<std::string> input;
};

/// Runs the command and waits for it; 1 when it could not be started or collected, else 0
/// whatever its exit status. SIGINT and SIGQUIT are ignored while it runs.
int exec_prog(const command& cmd);

/// Starts the command in the background and returns 1 at once.
int exec_prog_background(const command& cmd);

/// Collects every finished child without waiting.
void reap_children();
