#include "thelib/exiftool.h"

#include "functions/tool/read.h"
#include "thelib/base/error.h"
#include "thelib/log/log.h"
#include "thelib/shell.h"

#include <fmt/format.h>

namespace dalvern::thelib::exiftool {

namespace {
constexpr const char* kTarget = "dalvern::thelib::exiftool";
}

std::string path_argument(const std::string& path) {
    if (!path.empty() && path[0] == '-') return "./" + path;
    return path;
}

Json get_file_metadata(const std::string& path) {
    namespace tool = functions::tool::read;
    if (!tool::check_tool_available(kToolId)) {
        const std::string message = fmt::format("Tool `{}` not available, please install it first.", kToolId);
        DV_ERROR(kTarget, "{}", message);
        throw Error(message);
    }
    const std::string bin = tool::get_bin_path(kToolId);
    const std::string out = shell::trim_white_space(shell::exec_command(bin, {"-j", "-g", path_argument(path)}));
    if (out.empty()) return Json::object();
    Json parsed = json::parse(out);
    if (parsed.is_array() && !parsed.empty()) return parsed.front();
    return nullptr;
}

}  // namespace dalvern::thelib::exiftool
