/*
 * Answers a named action with JSON text. The parameters are parsed before the name is looked at,
 * so malformed text fails even for actions that ignore them. A few names are handled in place, two
 * of them through a shared loader wrapper, and the rest go to the command router.
 */
#include "app/actions.h"

#include "commands/command_router.h"
#include "functions/file/read.h"
#include "functions/tool/read.h"
#include "thelib/base/error.h"
#include "thelib/json.h"
#include "thelib/log/log.h"

namespace dalvern::app::actions {

namespace {

constexpr const char* kTarget = "dalvern::app::actions";

// The answer "ok" means only that the loader returned without throwing. Any std::exception is
// logged and leaves as Error with the same text, so callers handle one type.
Json load(const std::string& action, void (*loader)()) {
    try {
        loader();
    } catch (const std::exception& e) {
        DV_ERROR(kTarget, "Failed do action `{}`: {}", action, e.what());
        throw Error(e.what());
    }
    return "ok";
}

}  // namespace

std::string route(const std::string& action, const std::string& params) {
    Json value;
    try {
        value = thelib::json::parse(params);
    } catch (const Error& e) {
        throw Error(fmt::format("Failed to unpack action_params: {}", e.what()));
    }

    Json answer;
    // Names matched in this chain win over a command registered under the same name.
    if (action == "is.dev") {
        answer = false;
    } else if (action == "log.info") {
        DV_INFO(kTarget, "log.info: {}", thelib::json::debug(value));
        answer = Json::object();
    } else if (action == "log.error") {
        DV_ERROR(kTarget, "log.error: {}", thelib::json::debug(value));
        answer = Json::object();
    } else if (action == "load.tools") {
        answer = load(action, functions::tool::read::load_tools);
    } else if (action == "load.file.functions") {
        answer = load(action, functions::file::read::load_functions);
    } else if (action == "open.dev_tools") {
        answer = Json::object();
    } else {
        // The conversion to JSON sits inside the try too, so its failure is logged like one from
        // the command.
        try {
            answer = commands::command_router::route(action, value).to_json();
        } catch (const std::exception& e) {
            DV_ERROR(kTarget, "Failed do action `{}`: {}", action, e.what());
            throw Error(e.what());
        }
    }
    return thelib::json::to_string(answer);
}

}  // namespace dalvern::app::actions
