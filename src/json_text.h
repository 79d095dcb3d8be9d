// zul-check's JSON documents as text: one set of conventions for every view.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

/// The document indented by two, with what is not UTF-8 as U+FFFD, and every control, DEL
/// and non-ASCII character as \uXXXX (no short escapes such as \n): nothing in it can act
/// on a terminal or hide as a look-alike, and every control reads one way.
std::string json_text(const nlohmann::json& doc);
