// A command to run: an argument vector, never a shell line of the service's own.
#pragma once

#include <optional>
#include <string>
#include <vector>

/// A program's argument vector (argv[0] is looked up in PATH), optionally the text to write
/// to its standard input (run_batch feeds it), optionally a descriptor for its output (its
/// standard error relayed apart, or not), and
/// the journal identifier its relayed output is written under when the service logs to the
/// journal.
struct command {
  std::vector<std::string> argv;
  std::optional<std::string> input;
  int output_fd = -1;           // when set, its standard output and error both go there
  bool errors_relayed = false;  // with output_fd: only the standard output goes there
  std::string journal_id = {};  // "zul-exp-42": a journal stream of its own; empty: ours
  // A tail of its relayed output that its keeper writes at its end: into tail_name below the
  // folder open at tail_dir, the last tail_max bytes of its escaped lines, group tail_group
  // (root's without one), mode 0640; with tail_on_failure only when it did not exit 0.
  int tail_dir = -1;
  std::string tail_name = {};
  size_t tail_max = 0;
  bool tail_on_failure = false;
  std::string tail_group = {};
};
