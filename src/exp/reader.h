// The description file reader: turns a file's text into an experiment record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "exp/record.h"

/// The largest description file read; a full one of 128 nodes of 8 sensors is some 20 KiB.
inline constexpr size_t MAX_DESCRIPTION_SIZE = 1 << 20;

/// Parses one line, without its line end, into the record; line_number (from 1, or 0 for
/// none) is kept for what the line gives.
void process_line(std::string_view line, exp_record& record, int32_t line_number = 0);

/// Parses a whole description held in memory: lines end at a line feed (a carriage return
/// right before it belongs to the line end), and a NUL byte ends a line's content.
exp_record parse_description(std::string_view text);
