#pragma once
// The translation pack: the list of languages and the documents of one language.
#include "commands/structures.h"

#include <string>

namespace dalvern::commands::i18n_cmd {

// i18n.load.languages: content = the parsed languages.json of the pack, as it is.
CommandResult load_languages(const Json& params);

// i18n.load.translation: content = {"app": .., "file-info": .., "raw": ..} from
// <pack>/<lang_code>/{app,file-info,raw}.json; a missing file leaves its key
// out, an unreadable or invalid one gives {}. A lang_code that is absolute or
// has a ".." component is refused.
CommandResult load_translation(const Json& params);

// True when `rel` is absolute or has a ".." component: joined onto a folder it
// could lead outside of it.
bool escapes_dir(const std::string& rel);

}  // namespace dalvern::commands::i18n_cmd
