#include "commands/path_cmd.h"

#include "app/resource.h"
#include "commands/command_router.h"
#include "commands/utils.h"
#include "functions/file/methods.h"
#include "thelib/base/error.h"
#include "thelib/file_find.h"
#include "thelib/file_path.h"
#include "thelib/io/atomic_file.h"
#include "thelib/json.h"
#include "thelib/log/log.h"
#include "thelib/platform/desktop.h"

#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace dalvern::commands::path_cmd {

namespace {

constexpr const char* kTarget = "dalvern::commands::path_cmd";

// The walk limit of the extension collection for a task's selection.
constexpr std::uint32_t kLimitWalkFile = 500;

namespace fp = thelib::file_path;
using utils::get_string_val_from_params;

using thelib::json::find_key;

std::string lower(const std::string& text) {
    if (text.empty()) return text;
    std::unique_ptr<gchar, decltype(&g_free)> low(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())),
                                                  &g_free);
    return std::string(low.get());
}

// One record of the task's selection.
Json task_path_item(const std::string& path) {
    fp::FileParts parts = fp::split_file_path(path);
    struct stat st;
    const bool exists = !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
    const bool is_dir = exists && S_ISDIR(st.st_mode);
    const bool is_file = exists && S_ISREG(st.st_mode);
    if (is_dir) parts.ext.clear();
    return Json{{"full", path},
                {"rel_full", fp::get_relative_path_with_home_dir(path)},
                {"dir", std::move(parts.parent)},
                {"stem", std::move(parts.stem)},
                {"ext", std::move(parts.ext)},
                {"is_dir", is_dir},
                {"is_file", is_file},
                {"is_exist", exists}};
}

// Shared body of the two "~" conversions.
template <typename Convert>
CommandResult convert_paths(const Json& params, Convert convert) {
    const Json* input = find_key(params, "input_paths");
    if (!input) throw Error("input_paths is required");
    if (!input->is_array()) throw Error("input_paths must be an array");
    Json converted = Json::array();
    for (const Json& element : *input) {
        if (!element.is_string()) throw Error("path must be a string: " + thelib::json::debug(element));
        converted.push_back(convert(element.get_ref<const std::string&>()));
    }
    CommandResult result;
    result.content = std::move(converted);
    return result;
}

// An optional boolean flag of dir.list: absent is false, anything but a boolean fails.
bool optional_bool(const Json& params, const char* key) {
    const Json* value = find_key(params, key);
    if (!value) return false;
    if (!value->is_boolean()) throw Error(fmt::format("{} must be a boolean", key));
    return value->get<bool>();
}

// An optional text parameter of path.new_temp_file_path.
std::optional<std::string> optional_text(const Json& params, const char* key) {
    const Json* value = find_key(params, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) throw Error(fmt::format("{} must be a string", key));
    return value->get<std::string>();
}

// ---- deleting -----------------------------------------------------------------

// Where a path really is: its parent directory resolved and its last component
// kept (a symbolic link stays itself). A path whose last component is not a
// name ("..", ".", the root) is resolved whole.
struct Resolved {
    enum class Kind { Path, Absent, Unknown } kind = Kind::Unknown;
    std::string path;  // for Path
};

Resolved resolve_location(const std::string& path) {
    Resolved out;
    if (path.find('\0') != std::string::npos) return out;
    const auto name = fp::file_name_of(path);
    std::string base = name ? fp::parent_of(path).value_or("") : path;
    if (base.empty()) base = ".";
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(base.c_str(), nullptr), &std::free);
    if (!real) {
        // A missing directory on the way: nothing can be at the path.
        if (errno == ENOENT || errno == ENOTDIR) out.kind = Resolved::Kind::Absent;
        return out;
    }
    out.kind = Resolved::Kind::Path;
    out.path = name ? fp::join_path(real.get(), *name) : std::string(real.get());
    return out;
}

bool is_same_or_inside(const std::string& path, const std::string& dir) {
    if (path == dir) return true;
    if (dir.empty() || path.size() <= dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
    return dir.back() == '/' || path[dir.size()] == '/';
}

// The data directory as the user writes it, and where it really is.
struct DataDir {
    std::string text;                 // its path as text
    std::optional<std::string> here;  // its parent resolved, its name kept
    std::optional<std::string> real;  // fully resolved (when it exists)

    explicit DataDir(const std::filesystem::path& dir) : text(fp::to_utf8_lossy(dir.string())) {
        const Resolved loc = resolve_location(dir.string());
        if (loc.kind == Resolved::Kind::Path) here = loc.path;
        std::unique_ptr<char, decltype(&std::free)> full(::realpath(dir.c_str(), nullptr), &std::free);
        if (full) real = std::string(full.get());
    }

    // The path's text lies in the data directory (the directory itself included).
    bool holds_text(const std::string& path) const {
        return path == text || (path.size() > text.size() && path.compare(0, text.size(), text) == 0 &&
                                path[text.size()] == '/');
    }

    // The resolved location is the data directory or lies inside it.
    bool holds_location(const std::string& location) const {
        if (here && location == *here) return true;
        return real && is_same_or_inside(location, *real);
    }
};

// Removes the path for good: a directory with its contents, a file or a link
// itself. Nothing there is no failure.
void remove_for_good(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) throw Error(os_error_text(ec.value()));
}

}  // namespace

// ---- path.parse_for_task ------------------------------------------------------

CommandResult parse_for_task(const Json& params) {
    const Json* input = find_key(params, "input_paths");
    if (!input || !input->is_array()) throw Error("Missing input_paths");

    std::set<std::string> paths;
    for (const Json& element : *input) paths.insert(element.is_string() ? element.get<std::string>() : std::string());

    // The set is ordered byte by byte, which is the order of the items.
    Json items = Json::array();
    for (const auto& path : paths) items.push_back(task_path_item(path));

    std::set<std::string> exts = fp::get_all_extensions(paths, kLimitWalkFile);
    Json file_functions = functions::file::methods::get_supported_file_functions(exts);

    // The markers come from counting the same paths the same way: "/files" and
    // "/dirs" stand exactly for two or more files and directories, so the
    // selection is not walked a second time for the flags.
    const bool multiple_files = exts.count(fp::kMarkerFiles) > 0;
    const bool multiple_dirs = exts.count(fp::kMarkerDirs) > 0;

    Json file_exts = Json::array();
    for (const auto& ext : exts) file_exts.push_back(ext);

    CommandResult result;
    result.content = Json{{"paths", std::move(items)},
                          {"file_exts", std::move(file_exts)},
                          {"file_functions", std::move(file_functions)},
                          {"is_multiple_files", multiple_files},
                          {"is_multiple_dirs", multiple_dirs}};
    return result;
}

// ---- simple path commands -----------------------------------------------------

CommandResult is_exists(const Json& params) {
    const std::string path = get_string_val_from_params({"input_path", "path"}, params);
    CommandResult result;
    result.content = fp::path_exists(path);
    return result;
}

CommandResult remove_path(const Json& params) {
    const std::string path = get_string_val_from_params({"input_path", "path"}, params);
    if (path.find('\0') != std::string::npos) throw_os_error(EINVAL);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw_os_error(errno);
    if (S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) != 0 : ::unlink(path.c_str()) != 0) throw_os_error(errno);
    CommandResult result;
    result.content = true;
    return result;
}

CommandResult relative_with_home_dir(const Json& params) {
    return convert_paths(params, [](const std::string& p) { return fp::get_relative_path_with_home_dir(p); });
}

CommandResult absolute_with_home_dir(const Json& params) {
    return convert_paths(params, [](const std::string& p) { return fp::get_absolute_path_with_home_dir(p); });
}

CommandResult split_path(const Json& params) {
    const std::string path = get_string_val_from_params({"file_path", "path"}, params);
    fp::FileParts parts = fp::split_file_path(path);
    CommandResult result;
    result.content = Json{{"dir", std::move(parts.parent)}, {"stem", std::move(parts.stem)}, {"ext", lower(parts.ext)}};
    return result;
}

CommandResult read_path(const Json& params) {
    const std::string path = get_string_val_from_params({"file_path", "path"}, params);
    auto flag_on = [&](const char* key) {
        const Json* value = find_key(params, key);
        return value && value->is_boolean() && value->get<bool>();
    };
    const bool list_sub_names = flag_on("list_sub_names");
    const bool list_sub_paths = flag_on("list_sub_paths");

    const bool is_dir = fp::is_dir(path);
    fp::FileParts parts = fp::split_file_path(path);
    const auto name = fp::file_name_of(path);
    Json content{{"is_exists", fp::path_exists(path)},
                 {"is_file", fp::is_file(path)},
                 {"is_dir", is_dir},
                 {"parent_dir", std::move(parts.parent)},
                 {"file_stem", std::move(parts.stem)},
                 {"file_name", name ? *name : std::string()},
                 {"file_ext", lower(parts.ext)}};
    // A symbolic link to a folder is described as the folder but not listed: the
    // task runner walks a selection by these lists, and a link inside a chosen
    // folder must not lead the walk (and what it renames, moves or deletes) out
    // of that folder.
    struct stat own;
    const bool listable = is_dir && ::lstat(path.c_str(), &own) == 0 && !S_ISLNK(own.st_mode);
    if (list_sub_names && listable) content["sub_names"] = thelib::file_find::dir_list(path, ".*", false, false, false);
    if (list_sub_paths && listable) content["sub_paths"] = thelib::file_find::dir_list(path, ".*", true, false, false);

    CommandResult result;
    result.content = std::move(content);
    return result;
}

CommandResult make_unused_file_path(const Json& params) {
    const std::string path = get_string_val_from_params({"input_file", "input_path"}, params);
    std::optional<std::string> ext;
    try {
        ext = get_string_val_from_params({"ext", "extension", "to_format", "format"}, params);
    } catch (const Error&) {
        // No usable extension: the path keeps its own.
    }
    // Text the program puts after the stem ("-clean"): the stem, not the
    // suffix, gives way when the name would be too long.
    std::string suffix;
    if (const Json* given = find_key(params, "suffix"); given && given->is_string()) suffix = given->get<std::string>();
    CommandResult result;
    result.content = fp::get_unique_filepath(path, std::nullopt, ext, suffix);
    return result;
}

CommandResult locate_path(const Json& params) {
    const Json* input = find_key(params, "input_paths");
    if (!input || !input->is_array()) throw Error("Missing input_paths");
    for (const Json& element : *input) {
        if (!element.is_string()) continue;
        const auto& text = element.get_ref<const std::string&>();
        if (text.empty()) continue;
        const std::string path = fp::get_absolute_path_with_home_dir(text);
        if (fp::path_exists(path)) thelib::file_find::reveal_path(path);
    }
    return CommandResult{};
}

CommandResult locate_app_data_dir(const Json&) {
    const std::string dir = app::resource::get_app_data_dir().string();
    if (!fp::is_valid_utf8(dir)) throw Error("path contains invalid UTF-8 characters");
    return locate_path(Json{{"input_paths", Json::array({dir})}});
}

CommandResult join_path(const Json& params) {
    const Json* parts = find_key(params, "parts");
    if (!parts) throw Error("`parts` is required");
    if (!parts->is_array()) throw Error("`parts` must be an array");

    // No parts join to the empty path.
    std::string joined;
    bool first = true;
    for (const Json& part : *parts) {
        const std::string text = part.is_string() ? part.get<std::string>() : std::string();
        joined = first ? text : fp::join_path(joined, text);
        first = false;
    }
    DV_DEBUG(kTarget, "joined path: {}", thelib::json::debug_str(joined));
    CommandResult result;
    result.content = std::move(joined);
    return result;
}

CommandResult dir_list(const Json& params) {
    const std::string dir = get_string_val_from_params({"input_dir", "dir"}, params);
    std::string pattern = ".*";
    if (const Json* value = find_key(params, "pattern")) {
        if (!value->is_string()) throw Error("regex `pattern` must be a string");
        pattern = value->get<std::string>();
    }
    const bool is_full_path = optional_bool(params, "is_full_path");
    const bool ignore_file = optional_bool(params, "ignore_file");
    const bool ignore_dir = optional_bool(params, "ignore_dir");

    CommandResult result;
    result.content = thelib::file_find::dir_list(dir, pattern, is_full_path, ignore_file, ignore_dir);
    return result;
}

CommandResult new_temp_file_path(const Json& params) {
    std::optional<std::string> ext = optional_text(params, "ext");
    if (!ext) ext = optional_text(params, "extension");
    if (!ext) ext = "tmp";

    // The hidden temporary name beside a user's file, with our process id, for
    // a file made there and then renamed over it or to a new name: what an
    // interrupted run leaves under it, the next run into that folder removes.
    if (const auto beside = optional_text(params, "beside")) {
        if (beside->empty()) throw Error("beside must not be empty");
        CommandResult result;
        result.content = thelib::atomic_file::temp_path_beside(*beside);
        return result;
    }

    std::optional<std::string> dir = optional_text(params, "parent_dir");
    if (!dir) dir = optional_text(params, "dir");
    if (!dir || dir->empty()) {
        std::filesystem::path data;
        try {
            data = app::resource::get_app_data_dir();
        } catch (const std::exception& e) {
            throw Error(std::string("Can't get dir for temp file: ") + e.what());
        }
        // A data directory made here is the user's alone, like everywhere else.
        app::resource::ensure_app_data_dir();
        dir = fp::join_path(data.string(), ".temp");
    }

    CommandResult result;
    result.content = fp::new_temp_file_path(*dir, *ext);
    return result;
}

// ---- path.delete --------------------------------------------------------------

CommandResult delete_path(const Json& params) {
    const Json* list = find_key(params, "input_paths");
    if (list) {
        if (!list->is_array()) throw Error("input_paths must be an array");
    } else {
        list = find_key(params, "paths");
        if (!list) throw Error("parameter `input_paths` or `paths` is required");
        if (!list->is_array()) throw Error("paths must be an array");
    }

    std::vector<std::string> paths;
    for (const Json& element : *list)
        if (element.is_string() && !element.get_ref<const std::string&>().empty()) paths.push_back(element.get<std::string>());

    const DataDir data(app::resource::get_app_data_dir());

    // First pass: what lies in the data directory goes for good. The text alone
    // does not decide: the parent is resolved, so ".." or a link that leads
    // out of the data directory sends the path to the Trash instead.
    std::int64_t deleted = 0;
    std::vector<std::string> to_trash;
    for (const auto& path : paths) {
        if (!data.holds_text(path)) {
            to_trash.push_back(path);
            continue;
        }
        const Resolved where = resolve_location(path);
        if (where.kind == Resolved::Kind::Absent) {
            ++deleted;  // nothing there
        } else if (where.kind == Resolved::Kind::Path && data.holds_location(where.path)) {
            remove_for_good(where.path);
            ++deleted;
        } else {
            DV_WARN(kTarget, "{} leads out of the data directory; it goes to the Trash", thelib::json::debug_str(path));
            to_trash.push_back(path);
        }
    }

    // Second pass: everything else goes to the Trash, from where it can be put back.
    for (const auto& path : to_trash) {
        thelib::desktop::trash_path(path);
        ++deleted;
    }

    CommandResult result;
    result.content = deleted;
    return result;
}

}  // namespace dalvern::commands::path_cmd

DV_REGISTER_COMMANDS({
    {"path.parse_for_task", dalvern::commands::path_cmd::parse_for_task},
    {"path.exists", dalvern::commands::path_cmd::is_exists},
    {"path.relative.with_home_dir", dalvern::commands::path_cmd::relative_with_home_dir},
    {"path.absolute.with_home_dir", dalvern::commands::path_cmd::absolute_with_home_dir},
    {"path.split", dalvern::commands::path_cmd::split_path},
    {"path.read", dalvern::commands::path_cmd::read_path},
    {"path.make_unused_path", dalvern::commands::path_cmd::make_unused_file_path},
    {"path.locate", dalvern::commands::path_cmd::locate_path},
    {"path.locate.app_data_dir", dalvern::commands::path_cmd::locate_app_data_dir},
    {"path.join", dalvern::commands::path_cmd::join_path},
    {"dir.list", dalvern::commands::path_cmd::dir_list},
    {"path.new_temp_file_path", dalvern::commands::path_cmd::new_temp_file_path},
    {"path.delete", dalvern::commands::path_cmd::delete_path},
    {"path.remove", dalvern::commands::path_cmd::remove_path},
});
