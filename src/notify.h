// What the service tells its service manager: ready, reloading, stopping, and a status line.
// Nothing is sent when the manager gave no notification socket.
#pragma once

#include <string>
#include <string_view>

/// The longest status line sent, in bytes.
inline constexpr size_t STATUS_LIMIT = 200;

/// Enough of an experiment's name for a status line.
inline constexpr size_t STATUS_NAME_BYTES = 60;

/// "STATUS=<line>": the line made terminal-safe (a newline can never start another
/// assignment) and cut at STATUS_LIMIT bytes, never inside a character or an escape.
std::string status_assignment(std::string_view line);

/// READY=1: the lock is held and the folder was listed.
void notify_ready();

/// RELOADING=1, for the scan a SIGHUP asked for; notify_ready() follows it.
void notify_reloading();

/// STOPPING=1: the service ends.
void notify_stopping();

/// STATUS=<line>, as status_assignment() makes it.
void notify_status(std::string_view line);
