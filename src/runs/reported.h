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

/// For each version, when the service first listed it (nanoseconds of the real-time clock):
/// the order of first come, first served, kept across restarts.
using kept_first_sights = std::map<std::string, int64_t>;

/// Reads the reported file of the state folder open at dir_fd into out. Gives 0 (a missing
/// file holds none), EBADMSG when it is damaged, or the errno of the read.
int read_reported(int dir_fd, kept_reports& out);

/// read_reported(), and each version's first sight into first_seen (a file written before
/// first sights were kept holds none).
int read_reported(int dir_fd, kept_reports& out, kept_first_sights& first_seen);

/// Writes the reported file whole with what reports holds; gives 0 or the errno.
int write_reported(int dir_fd, const kept_reports& reports);

/// write_reported(), with each version's first sight as a "first_seen" line, which a version
/// reading only "reported" lines skips.
int write_reported(int dir_fd, const kept_reports& reports, const kept_first_sights& first_seen);
