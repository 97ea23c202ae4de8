#pragma once
// array.get: one element of a JSON array by index.
#include "commands/structures.h"

namespace dalvern::commands::array_cmd {

// `array` (array), `index` (64-bit integer; negative counts from the end, -1
// being the last). Answers a copy of the element as content.
CommandResult get_item(const Json& params);

}  // namespace dalvern::commands::array_cmd
