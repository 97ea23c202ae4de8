#pragma once
// font.list_system_fonts: the font files of the user's own font folder with the
// names their `name` tables carry.
#include "commands/structures.h"
#include "thelib/json.h"

#include <optional>
#include <string>

namespace dalvern::commands::font_cmd {

// The user's font folder: <xdg_data_home>/fonts when that is an absolute path,
// else <home>/.local/share/fonts; nullopt with neither.
std::optional<std::string> user_font_dir(const char* xdg_data_home, const std::optional<std::string>& home);

// Parameters: "exts", an optional array of extensions (without the dot, compared
// byte for byte; an element that is no string stands for the empty extension).
// Answers content {"fonts": [...], "home_dir": "..."}, each font
// {"ext", "family_name", "full_name", "local_name", "names", "path"}, sorted by
// full_name. Throws "Cannot get user's font directory", "exts must be an array" or
// the system's text when the folder cannot be listed; a font file that cannot be
// opened, read or parsed is logged and left out.
CommandResult list_system_fonts(const Json& params);  // font.list_system_fonts

}  // namespace dalvern::commands::font_cmd
