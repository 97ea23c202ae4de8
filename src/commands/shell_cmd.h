#pragma once
// Runs an outside program for the `shell.` and `tool.exe.` commands.
#include "commands/structures.h"

#include <string>
#include <vector>

namespace dalvern::commands::shell_cmd {

// Runs `program` with params["arguments"] (texts, numbers and nested arrays of
// them; anything else, or no array, means no arguments). Answers "ok" with the
// trimmed standard output as content. A failed run fails with its message, or,
// when params holds the key "ignore_error" (whatever its value), answers "ok"
// with that message as content. Bad argument values always fail.
CommandResult execute(const std::string& program, const Json& params);

// The flat list of argument texts for an "arguments" array.
std::vector<std::string> convert_args_to_strings(const Json& arguments);

// Appends the texts of one argument value (see convert_args_to_strings).
void process_arg(const Json& value, std::vector<std::string>& out);

// A double in plain decimal: the shortest digits that read back as the same
// double, never in exponent form, no trailing ".0" (2.0 -> "2", 1e21 -> "1"
// and 21 zeros, 1.5e-7 -> "0.00000015").
std::string format_plain_double(double value);

}  // namespace dalvern::commands::shell_cmd
