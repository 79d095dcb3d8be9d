// zul-check: the schedulers' view of description files and of a drop folder.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "site.h"

/// True when path names a folder (a link to one included): it gets the queue view.
bool is_folder(const std::string& path);

/// Checks each path (a description file, or a folder for the queue view) as of now,
/// writing to out and err; gives the exit status: 0 clean, 1 a problem or warning, 2 a
/// file that cannot be read.
int view_paths(const std::vector<std::string>& paths, time_t now, FILE* out, FILE* err,
               const site& where = site{});
