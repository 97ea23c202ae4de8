/*
 * Checks the request's parameters, runs the transfer and reports the output path. The result is
 * built only after the transfer returns, so an error thrown on the way leaves no success answer.
 */
#include "commands/http_cmd.h"

#include "commands/command_router.h"
#include "commands/utils.h"
#include "thelib/base/error.h"
#include "thelib/download.h"

#include <optional>

namespace dalvern::commands::http_cmd {

CommandResult download_file(const Json& params) {
    if (!params.is_object() || !params.contains("url") || !params.at("url").is_string())
        throw Error("`url` is required");
    const std::string url = params.at("url").get<std::string>();
    const std::string output_file = utils::get_string_val_from_params({"output_file", "output_path"}, params);

    // The type is tested before the value is read, so 1 or "true" counts as false instead of
    // throwing.
    const bool resume = params.contains("resume") && params.at("resume").is_boolean() && params.at("resume").get<bool>();
    std::optional<thelib::download::HeaderMap> headers;
    // Absent headers, or ones that are not an object, stay nullopt; an empty object gives an empty
    // map.
    if (params.contains("headers") && params.at("headers").is_object()) {
        headers.emplace();
        for (const auto& [name, value] : params.at("headers").items())
            (*headers)[name] = value.is_string() ? value.get<std::string>() : std::string();
    }

    thelib::download::Client client;
    thelib::download::download_file(client, url, output_file, resume, headers);

    CommandResult result;
    result.message = "File downloaded successfully";
    result.content = output_file;
    result.add_output_path(output_file);
    return result;
}

}  // namespace dalvern::commands::http_cmd

DV_REGISTER_COMMANDS({{"http.download_file", dalvern::commands::http_cmd::download_file}});
