// The service's messages on standard error.
#pragma once

#include <string_view>

/// Prints "<what>: <system's description of err>" on standard error and ends with status 1.
[[noreturn]] void fatal(std::string_view what, int err);

/// Prints "zul-launcher: <text>" and a line feed on standard error.
void report(std::string_view text);
