/*
 * Reads JSON documents from the translation pack folder, which is looked up anew on each call. The
 * language list is passed through whole and its load error reaches the caller, while a translation
 * is gathered from up to three files and survives a broken one. escapes_dir guards the language
 * code before it becomes part of a path.
 */
#include "commands/i18n_cmd.h"

#include "app/resource.h"
#include "commands/command_router.h"
#include "thelib/base/error.h"
#include "thelib/json.h"
#include "thelib/log/log.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace dalvern::commands::i18n_cmd {

namespace {

constexpr const char* kTarget = "dalvern::commands::i18n_cmd";

bool exists_following_links(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

bool escapes_dir(const std::string& rel) {
    if (!rel.empty() && rel.front() == '/') return true;
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        // Whole components are compared: "a/../b" is caught at its second component, while "..a"
        // passes. The last component ends at the text's size, so start then moves past it and the
        // loop stops.
        if (rel.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

CommandResult load_languages(const Json& /*params*/) {
    const std::filesystem::path file = app::resource::get_i18n_dir_using() / "languages.json";
    DV_INFO(kTarget, "Loading languages from: {}", thelib::json::debug_str(file.string()));
    CommandResult result;
    try {
        result.content = thelib::json::load_json_file(file);
    } catch (const Error& e) {
        DV_ERROR(kTarget, "Failed to load languages: {}", e.what());
        throw;
    }
    return result;
}

CommandResult load_translation(const Json& params) {
    const std::filesystem::path pack = app::resource::get_i18n_dir_using();
    if (!params.is_object() || !params.contains("lang_code")) {
        DV_ERROR(kTarget, "fn load_translation: `lang_code` is required");
        throw Error("`lang_code` is required");
    }
    const Json& value = params.at("lang_code");
    if (!value.is_string()) throw Error("`lang_code` must be a string");
    const std::string& lang_code = value.get_ref<const std::string&>();
    // This must precede the join below: std::filesystem drops the left side when the right side is
    // absolute, so "/etc" would replace the pack folder.
    if (escapes_dir(lang_code)) throw Error("`lang_code` must be a folder name inside the translation pack");

    const std::filesystem::path lang_dir = pack / lang_code;
    Json content = Json::object();
    for (const char* name : {"app.json", "file-info.json", "raw.json"}) {
        const std::filesystem::path file = lang_dir / name;
        // Testing first keeps a missing file, which gets no key, apart from a broken one, which
        // gets {} below.
        if (!exists_following_links(file)) continue;
        std::string key(name);
        // "file-info.json" becomes the key "file-info".
        key = key.substr(0, key.find('.'));
        try {
            content[key] = thelib::json::load_json_file(file);
        } catch (const Error& e) {
            DV_ERROR(kTarget, "Failed to load language data: {}", e.what());
            content[key] = Json::object();
        }
    }
    CommandResult result;
    result.content = std::move(content);
    return result;
}

}  // namespace dalvern::commands::i18n_cmd

DV_REGISTER_COMMANDS({{"i18n.load.languages", dalvern::commands::i18n_cmd::load_languages},
                      {"i18n.load.translation", dalvern::commands::i18n_cmd::load_translation}});
