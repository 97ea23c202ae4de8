/*
 * Checks that three parameters are present and are texts, then hands them to the library's
 * semantic version comparison and answers its result as content.
 */
#include "commands/semver_cmd.h"

#include "commands/command_router.h"
#include "thelib/base/error.h"
#include "thelib/version.h"

#include <fmt/format.h>

namespace dalvern::commands::semver_cmd {

namespace {

// The reference points into `params`, so it must not outlive them. A null value counts as present
// and fails as a wrong type.
const std::string& required_text(const Json& params, const char* key) {
    if (!params.is_object() || !params.contains(key)) throw Error(fmt::format("`{}` is required", key));
    const Json& value = params.at(key);
    if (!value.is_string()) throw Error(fmt::format("`{}` must be a string", key));
    return value.get_ref<const std::string&>();
}

}  // namespace

CommandResult compare(const Json& params) {
    const std::string& version1 = required_text(params, "version1");
    const std::string& version2 = required_text(params, "version2");
    const std::string& op = required_text(params, "operator");
    CommandResult result;
    result.content = thelib::version::compare_semver(version1, op, version2);
    return result;
}

}  // namespace dalvern::commands::semver_cmd

DV_REGISTER_COMMANDS({{"semver.compare", dalvern::commands::semver_cmd::compare}});
