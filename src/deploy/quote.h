// Quoting of untrusted values for the login shell and for ansible's key=value list.
#pragma once

#include <string>
#include <string_view>

/// The value in single quotes for a POSIX shell, each ' written as '\''.
std::string shell_quote(std::string_view value);

/// The value for ansible's key=value parser: control bytes, space, both quotes, backslash,
/// '{', '}' and '!' as \xHH, wrapped in double quotes unless the value ends in a backslash.
std::string kv_quote(std::string_view value);
