// The queue view of a drop folder: start order, overlaps by a sweep per node, shared exp_ids.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

#include "site.h"

/// Checks every description the service would take from the folder and writes the queue to
/// out (after a blank line when printed says output came before); gives the exit status.
int view_queue(const std::string& folder, const site& where, time_t now, FILE* out, FILE* err,
               bool& printed);
