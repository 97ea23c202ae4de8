#pragma once
// File-dialog filters as the UI gives them: a name and extensions without the
// dot, matched without regard to case.
#include <string>
#include <string_view>
#include <vector>

namespace dalvern::shell::dialog_filters {

// The glob for one extension that matches it in any letter case:
// "png" -> "*.[pP][nN][gG]", "tar.gz" -> "*.[tT][aA][rR].[gG][zZ]"; "*" -> "*".
// Glob characters in the extension are matched literally. A leading dot is
// dropped; an empty extension gives "".
std::string pattern_for_extension(std::string_view extension);

}  // namespace dalvern::shell::dialog_filters
