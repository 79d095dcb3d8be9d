// The output tails in a run's folder: what each step's keeper kept of its command's output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/// The most bytes of a build's, a playbook's and a stop playbook's output tail.
inline constexpr size_t TAIL_MAX = size_t{64} * 1024;
/// The most bytes of a failed push's output tail; a run has at most 128 pushes, so that its
/// tails stay below 1 MiB in all.
inline constexpr size_t PUSH_TAIL_MAX = size_t{4} * 1024;

/// The tails' names in a run's folder; a push's is named by its node's place.
inline constexpr const char* BUILD_TAIL = "build.log";
inline constexpr const char* PLAYBOOK_TAIL = "playbook.log";
inline constexpr const char* STOP_PLAYBOOK_TAIL = "stop-playbook.log";

/// The tail of the push to the node at place in the run's node list (its record's node
/// fields), from 0, as its results are named: "push-007.log" for the eighth.
std::string push_tail_name(int place);

/// The step a tail's file name is of: "build", "push-007", "playbook", "stop-playbook"; empty
/// when the name is none of these.
std::string tail_step(std::string_view file_name);

/// The tails' file names among names, in the steps' order: the build, the pushes by place,
/// the playbook, the stop playbook.
std::vector<std::string> tails_in_order(const std::vector<std::string>& names);
