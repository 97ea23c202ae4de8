/*
 * Hands the `url` text of a command call to the desktop's opener and turns its output into the
 * command result.
 */
#include "commands/url_cmd.h"

#include "commands/command_router.h"
#include "thelib/base/error.h"
#include "thelib/platform/url_open.h"

namespace dalvern::commands::url_cmd {

CommandResult open_url(const Json& params) {
    const Json* url = nullptr;
    if (params.is_object()) {
        auto it = params.find("url");
        if (it != params.end()) url = &*it;
    }
    // A `url` that is present but null is found above, so it fails as a wrong type, not as
    // missing.
    if (!url) throw Error("`url` is required");
    if (!url->is_string()) throw Error("`url` must be a string");
    const std::string& text = url->get_ref<const std::string&>();

    CommandResult result;
    result.message = thelib::url_open::open_with_default_handler(text);
    result.content = text;
    return result;
}

}  // namespace dalvern::commands::url_cmd

DV_REGISTER_COMMANDS({{"url.open", dalvern::commands::url_cmd::open_url}});
