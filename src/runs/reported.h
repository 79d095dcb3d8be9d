// The versions of description files already reported at first sight, kept in the state folder
// so that a restarted or upgraded service does not report them again.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

/// The file's name in the state folder.
inline constexpr const char* REPORTED_FILE = "reported";

/// For each version ("DEV INO SIZE MTIME_NS CONTENT", CONTENT the hash of what it holds),
/// the hashes of the reports made of it.
using kept_reports = std::map<std::string, std::vector<uint64_t>>;

/// Reads the reported file of the state folder open at dir_fd into out. Gives 0 (a missing
/// file holds none), EBADMSG when it is damaged, or the errno of the read.
int read_reported(int dir_fd, kept_reports& out);

/// Writes the reported file whole with what reports holds; gives 0 or the errno.
int write_reported(int dir_fd, const kept_reports& reports);
