#pragma once
// url.open: opens a link, a file or a folder with the desktop's default handler.
#include "commands/structures.h"

namespace dalvern::commands::url_cmd {

// `url` (text). Waits for the opener; answers the url as content and the
// opener's trimmed standard output as message.
CommandResult open_url(const Json& params);

}  // namespace dalvern::commands::url_cmd
