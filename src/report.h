// The service's messages on standard error, with the journal's priority when it reads them.
#pragma once

#include <string>
#include <string_view>

/// sd-daemon priorities of the lines the service writes.
enum class priority { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

/// Prints "<what>: <system's description of err>" on standard error, as priority::error.
void print_fatal(std::string_view what, int err);

/// "zul-launcher: <text>" on stderr, with "<N>" before it when stderr is the journal stream.
void report(priority level, std::string_view text);
/// Same as report(priority::warning, text).
void report(std::string_view text);

/// The "<N>" prefix for a line written on fd (1 or 2), or "" when fd is not the journal stream.
std::string journal_prefix(int fd, priority level);

/// Whether fd is the stream that journal_stream ("<device>:<inode>", as systemd sets
/// JOURNAL_STREAM) names; false when journal_stream is null or malformed.
bool is_journal_stream(int fd, const char* journal_stream);
