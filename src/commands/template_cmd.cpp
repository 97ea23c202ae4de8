/*
 * Reads template folders from the pack directory in use and answers them either as a sorted
 * listing or as the text of one file. Both commands require their text parameters, pass each
 * through `refuse_escaping`, and only then join them to the pack path. Reading goes through
 * `read_bytes`, whose detailed error is for the log. In the listing a folder that can't be used is
 * skipped and the rest go on, while reading a single content file fails as a whole.
 */
#include "commands/template_cmd.h"

#include "app/resource.h"
#include "commands/command_router.h"
#include "commands/i18n_cmd.h"
#include "thelib/base/error.h"
#include "thelib/compress.h"
#include "thelib/file_path.h"
#include "thelib/io/fd.h"
#include "thelib/json.h"
#include "thelib/log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

namespace dalvern::commands::template_cmd {

namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = "dalvern::commands::template_cmd";

// Reads a required text parameter. An absent key is logged as
// "fn <fn_name>: `<key>` is required" before it fails.
std::string required_text(const Json& params, const char* key, const char* fn_name) {
    if (!params.is_object() || !params.contains(key)) {
        DV_ERROR(kTarget, "fn {}: `{}` is required", fn_name, key);
        throw Error(fmt::format("`{}` is required", key));
    }
    const Json& value = params.at(key);
    if (!value.is_string()) throw Error(fmt::format("`{}` must be a string", key));
    return value.get<std::string>();
}

// Must run on each parameter before it is joined to the pack path: joining an absolute path with
// `/` discards everything on its left, and ".." climbs out of the folder.
void refuse_escaping(const std::string& value, const char* key) {
    if (i18n_cmd::escapes_dir(value))
        throw Error(fmt::format("`{}` must be a folder name inside the template pack", key));
}

// Any failure of stat gives false, so a dangling link or a folder that may not be searched looks
// the same as a missing entry.
bool exists_following_links(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

std::string quoted(const fs::path& p) { return thelib::json::debug_str(p.string()); }

// Reads a whole file. Answers the detailed error text on failure.
std::optional<std::string> read_bytes(const fs::path& path, std::string& out) {
    // An open interrupted by a signal is tried again instead of being reported as a failure.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return thelib::compress::detailed_os_error(errno);
    const thelib::fd::UniqueFd closer(fd);
    out.clear();
    // A read that fails midway may leave part of the file in `out`, so callers must not use it
    // once an error text is returned.
    if (const int err = thelib::fd::read_to_end(fd, out)) return thelib::compress::detailed_os_error(err);
    return std::nullopt;
}

std::string invalid_data(const std::string& text) { return text + " (kind: invalid data)"; }

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

CommandResult list_templates(const Json& params) {
    const fs::path pack = app::resource::get_template_dir_using();
    const std::string scope = required_text(params, "scope", "list_templates");
    const std::string category = required_text(params, "category", "list_templates");
    refuse_escaping(scope, "scope");
    refuse_escaping(category, "category");

    const fs::path dir = pack / scope / category;
    if (!exists_following_links(dir)) {
        DV_ERROR(kTarget, "Template category not found: {}", quoted(dir));
        throw Error("Template category not found");
    }

    std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
    if (!listing) throw_os_error(errno);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure and leaves errno alone at the end,
        // so errno has to be zero before each call to tell the two apart.
        errno = 0;
        const dirent* e = ::readdir(listing.get());
        if (!e) {
            if (errno != 0) throw_os_error(errno);
            break;
        }
        // Copied at once, because the next readdir may overwrite the entry.
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
    // All names are gathered by now, so the directory is closed before the files of the single
    // templates are opened.
    listing.reset();

    std::vector<Json> items;
    for (const std::string& raw_name : names) {
        const fs::path folder = dir / raw_name;
        struct stat st {};
        // stat follows links, so a link to a folder counts as a template. Plain files and entries
        // that vanished since the listing are passed over without a log line.
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;

        std::string text;
        Json meta;
        if (auto err = read_bytes(folder / "meta.json", text)) {
            DV_ERROR(kTarget, "load_json_file error: {}", *err);
            continue;
        }
        try {
            meta = thelib::json::parse(text);
        } catch (const Error& e) {
            DV_ERROR(kTarget, "load_json_file error: {}", invalid_data(e.what()));
            continue;
        }

        std::string preview;
        if (auto err = read_bytes(folder / "preview.webp", preview)) {
            DV_WARN(kTarget, "failed to read preview file: {}, error: {}", quoted(folder / "preview.webp"), *err);
            // Drops bytes of a partial read, so that a failed preview gives an empty array and the
            // template stays in the list.
            preview.clear();
        }
        Json bytes = Json::array();
        // Taken as unsigned char so that byte 0xFF becomes 255 and not -1.
        for (unsigned char b : preview) bytes.push_back(static_cast<unsigned>(b));

        Json item = Json::object();
        item["meta"] = std::move(meta);
        // The raw name was used to open the files. The answer has to be valid UTF-8, so a name
        // that isn't may differ here from the one on disk.
        item["name"] = thelib::file_path::to_utf8_lossy(raw_name);
        item["preview"] = std::move(bytes);
        items.push_back(std::move(item));
    }
    // readdir promises no order. The comparison is by bytes, so "B" comes before "a"; names that
    // became equal in the conversion keep their listing order.
    std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
        return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
    });

    CommandResult result;
    // Set before the loop so that a category without usable templates answers [] and not null.
    result.content = Json::array();
    for (auto& item : items) result.content.push_back(std::move(item));
    return result;
}

// A missing parameter is logged under the name "load_template", which is the text to search the
// log for.
CommandResult get_template_content(const Json& params) {
    const fs::path pack = app::resource::get_template_dir_using();
    const std::string scope = required_text(params, "scope", "load_template");
    const std::string category = required_text(params, "category", "load_template");
    const std::string name = required_text(params, "template", "load_template");
    const std::string content_file = required_text(params, "content_file", "load_template");
    refuse_escaping(scope, "scope");
    refuse_escaping(category, "category");
    refuse_escaping(name, "template");
    refuse_escaping(content_file, "content_file");

    const fs::path file = pack / scope / category / name / content_file;
    // Tests existence and not the kind of entry: a directory gets past this check and fails in
    // `read_bytes`.
    if (!exists_following_links(file)) {
        DV_ERROR(kTarget, "Template content file not found: {}", quoted(file));
        throw Error("Template content file not found");
    }
    std::string text;
    std::optional<std::string> err = read_bytes(file, text);
    // The text becomes a JSON string, which must be UTF-8, so other bytes are turned into a read
    // error here.
    if (!err && !thelib::file_path::is_valid_utf8(text)) err = invalid_data("stream did not contain valid UTF-8");
    if (err) {
        DV_ERROR(kTarget, "read content file error: {}", *err);
        throw Error("read content file error");
    }
    CommandResult result;
    result.content = std::move(text);
    return result;
}

}  // namespace dalvern::commands::template_cmd

DV_REGISTER_COMMANDS({{"template.list_templates", dalvern::commands::template_cmd::list_templates},
                      {"template.get_template_content", dalvern::commands::template_cmd::get_template_content}});
