#pragma once
// Which file functions of the catalogue fit a selection.
#include "thelib/json.h"

#include <set>
#include <string>

namespace dalvern::functions::file::methods {

// `exts` holds the selection's lower-cased extensions (without the dot) and its
// markers ("/file", "/dir", "/files", "/dirs", "/paths"). Answers
// {"items": {id: function JSON}, "names": [sorted ids]}; an empty object when the
// catalogue lock is poisoned.
Json get_supported_file_functions(const std::set<std::string>& exts);

}  // namespace dalvern::functions::file::methods
