#pragma once
// What the debug rendering takes from the writer: numbers laid out alike.
#include "thelib/json.h"

#include <cstdint>
#include <string>

namespace dalvern::thelib::json::writer {

// Appends an unsigned integer in decimal.
void append_u64(std::string& out, std::uint64_t v);

// Appends a number as number_to_string lays it out.
void append_number(std::string& out, const Json& v);

}  // namespace dalvern::thelib::json::writer
