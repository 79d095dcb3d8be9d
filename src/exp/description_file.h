// The one way description files are opened: no blocking on a FIFO, a regular file only.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "exp/record.h"
#include "fd.h"

/// An opened description file and what fstat said of it.
struct opened_description {
  unique_fd fd;
  struct stat st {};
};

/// Opens name below dir_fd for reading without blocking, following a symbolic link only when
/// follow is set; gives 0, the errno, or ENODEV when it is not a regular file.
int open_description(int dir_fd, const std::string& name, bool follow, opened_description& out);

/// Reads the opened file whole: 0, the errno, or EFBIG beyond the largest description.
int read_description(opened_description& file, std::string& content);

/// A description file read whole: its record and what fstat said of it, or the errno.
struct file_read {
  std::optional<exp_record> record;
  struct stat st {};
  int error = 0;  // ENODEV: not a regular file; EFBIG: larger than a description can be
};

/// The one road of a description file: opens name below dir_fd as open_description does,
/// reads it whole through content (a buffer the caller may keep) and parses it.
file_read read_file(int dir_fd, const std::string& name, bool follow, std::string& content);

/// read_file's road from a file open_description opened on: read whole and parsed.
file_read read_opened(opened_description& file, std::string& content);

/// "<path> (exp N)", or the path alone when the file gives no exp_id: how the service and
/// zul-check name an experiment in their messages; path as shown to the operator.
std::string exp_label(const std::string& path, const exp_record& record);

/// True while a file modified at mtime is probably still being written: less than
/// SETTLE_SECONDS old at now, the real-time clock, to the nanosecond. A modification time in
/// the future counts as old, or a skewed clock would hold the file for ever. The one rule of
/// the service and zul-check.
bool still_settling(const timespec& mtime, const timespec& now);

/// "Error while opening the file <path>: <reason>; skipped": the one text, for the service and
/// zul-check, of a description file that cannot be read; path as shown to the operator.
std::string unreadable_text(const std::string& path, int err);

/// The entries of folder that the service would take (regular files, never a link), by
/// name in byte order; error is set when the folder cannot be listed.
std::vector<std::string> listed_descriptions(const std::string& folder, int& error);

/// folder and name joined by one slash.
std::string join_path(const std::string& folder, const std::string& name);
