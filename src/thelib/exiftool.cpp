#include "thelib/exiftool.h"

#include "functions/tool/read.h"
#include "thelib/base/error.h"
#include "thelib/log/log.h"
#include "thelib/shell.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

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

std::optional<std::string> full_disk_text(std::string_view error, const std::vector<std::string>& arguments) {
    constexpr std::string_view kNeedle = "Error writing output file";
    const auto at = error.find(kNeedle);
    if (at == std::string_view::npos) return std::nullopt;
    // "Error writing output file - {file}", up to the end of its line.
    std::string_view named = error.substr(at + kNeedle.size());
    named = named.substr(0, named.find('\n'));
    if (named.starts_with(" - ")) named.remove_prefix(3);
    std::string file(named);
    // The file written: the one named by -o (or -out), else the one rewritten.
    std::string written = file;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "-o" || arguments[i] == "-out") written = arguments[i + 1];
    if (written.empty()) return std::nullopt;
    std::string folder = written;
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        const auto slash = folder.rfind('/');
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    }
    // ExifTool writes about as much as the file it reads.
    std::uint64_t needed = 1;
    for (const auto& candidate : {file, arguments.empty() ? std::string() : arguments.back()})
        if (!candidate.empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            needed = std::max<std::uint64_t>(needed, static_cast<std::uint64_t>(st.st_size));
    struct statvfs fs;
    if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free >= needed) return std::nullopt;
    return fmt::format("The disk is full: ExifTool could not write '{}' ({} bytes free in '{}')", written, free,
                       folder);
}

}  // namespace dalvern::thelib::exiftool
