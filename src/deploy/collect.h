// A node's results brought back: the files they go into below a run's folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// The folder below a run's folder that holds what its nodes sent.
inline constexpr const char* RESULTS_FOLDER = "results";

/// "NNN.tar" and the like: the node's place in the run's node list, from 000, then suffix.
std::string results_file(size_t place, std::string_view suffix = ".tar");
