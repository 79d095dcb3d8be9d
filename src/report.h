// The service's messages on standard error.
#pragma once

#include <string_view>

/// How much a message matters, as the journal ranks it.
enum class priority { error = 3, warning = 4, notice = 5, info = 6 };

/// Prints "<what>: <system's description of err>" on standard error.
void print_fatal(std::string_view what, int err);


/// Prints "zul-launcher: <text>" and a line feed on standard error.
void report(priority level, std::string_view text);

/// The same as report(priority::warning, text).
void report(std::string_view text);
