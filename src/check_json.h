// zul-check --json: the file and folder views as one JSON document, format 1.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "site.h"

/// Checks each path as view_paths() does and writes one JSON document to out instead of the
/// text views; gives the same exit status.
int view_paths_json(const std::vector<std::string>& paths, time_t now, FILE* out,
                    const site& where = site{});
