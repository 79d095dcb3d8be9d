// The description file reader: turns a file's text into an experiment record.
#pragma once

#include <string>
#include <string_view>

#include "exp/record.h"

/// Parses one line, without its line end, into the record.
void process_line(std::string_view line, exp_record& record);

/// Parses a whole description held in memory: lines end at a line feed (a carriage return
/// right before it belongs to the line end), and a NUL byte ends a line's content.
exp_record parse_description(std::string_view text);

/// Reads all of fd into out; gives 0 or the errno of the failing read.
int read_all(int fd, std::string& out);

/// A file's record, or the errno of the failure to open or read it.
struct file_read {
  std::optional<exp_record> record;
  int error = 0;
};

/// Opens, reads and parses the description file at path.
file_read read_file(const std::string& path);
