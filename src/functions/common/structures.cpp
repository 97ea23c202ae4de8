/*
 * Reads the "profile" and "matches" sections of a config.json into plain records, writes them back
 * as JSON, and decides whether a definition may be used on this machine. check_function_config is
 * the entry point: it runs both from_json readers and then tests platform and application version,
 * throwing at the first rule that fails. The readers themselves are tolerant, so a wrongly typed
 * value turns into null, "" or an empty set and is judged only by those later tests. No state is
 * kept between calls.
 */
#include "functions/common/structures.h"

#include "thelib/base/error.h"
#include "thelib/json.h"
#include "thelib/sys.h"
#include "thelib/version.h"

#include <fmt/format.h>
#include <glib.h>

#include <cctype>
#include <memory>

namespace dalvern::functions::common::structures {

namespace {

using thelib::json::find_key;

// An absent key and an explicit null give the same result, so callers cannot tell them apart.
Json value_or_null(const Json& object, const char* key) {
    const Json* v = find_key(object, key);
    return v ? *v : Json(nullptr);
}

// Numbers are not converted: "version": 2 reads as "", just like a missing version.
std::string text_or_empty(const Json& object, const char* key) {
    const Json* v = find_key(object, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Anything but an array gives an empty set. Elements that differ only in case merge, and all
// non-text elements share one "" entry: ["PNG", "png", 3] becomes {"", "png"}.
std::set<std::string> lower_text_set(const Json& object, const char* key) {
    std::set<std::string> out;
    const Json* v = find_key(object, key);
    if (!v || !v->is_array()) return out;
    for (const auto& item : *v)
        out.insert(item.is_string() ? to_lower_full(item.get<std::string>()) : std::string());
    return out;
}

Json text_array(const std::set<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

}  // namespace

std::string to_lower_full(const std::string& text) {
    // With an explicit length, GLib also rejects embedded NUL bytes. Such text takes the bytewise
    // branch and keeps its full length, whereas the C string result further down would end at the
    // first NUL.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        std::string out = text;
        // std::tolower is undefined for negative values other than EOF, so a possibly signed char
        // must go through unsigned char first.
        for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    // GLib allocates the result, so g_free has to release it, also when building the std::string
    // throws.
    std::unique_ptr<gchar, decltype(&g_free)> lower(
        g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), &g_free);
    return lower ? std::string(lower.get()) : text;
}

std::string path_to_text(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    if (g_utf8_validate(raw.data(), static_cast<gssize>(raw.size()), nullptr)) return raw;
    std::unique_ptr<gchar, decltype(&g_free)> valid(
        g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size())), &g_free);
    return valid ? std::string(valid.get()) : std::string();
}

FunctionProfile FunctionProfile::from_json(const Json& value) {
    FunctionProfile p;
    p.title = value_or_null(value, "title");
    p.summary = value_or_null(value, "summary");
    p.version = text_or_empty(value, "version");
    p.website = text_or_empty(value, "website");
    p.authors = value_or_null(value, "authors");
    return p;
}

Json FunctionProfile::to_json() const {
    return Json{{"authors", authors},
                {"summary", summary},
                {"title", title},
                {"version", version},
                {"website", website}};
}

FunctionMatches FunctionMatches::from_json(const Json& value) {
    FunctionMatches m;
    m.extensions = lower_text_set(value, "extensions");
    m.platforms = lower_text_set(value, "platforms");
    // Without an "app" object both bounds stay "", which check_function_config treats as no limit.
    if (const Json* app = find_key(value, "app")) {
        m.app_min = text_or_empty(*app, "min");
        m.app_max = text_or_empty(*app, "max");
    }
    return m;
}

Json FunctionMatches::to_json() const {
    return Json{{"app", Json{{"max", app_max}, {"min", app_min}}},
                {"extensions", text_array(extensions)},
                {"platforms", text_array(platforms)}};
}

std::pair<FunctionProfile, FunctionMatches> check_function_config(const Json& config) {
    const Json* profile = find_key(config, "profile");
    if (!profile || profile->is_null()) throw Error("Not found `profile` key in config data");
    FunctionProfile p = FunctionProfile::from_json(*profile);

    const Json* matches = find_key(config, "matches");
    if (!matches || matches->is_null()) throw Error("Not found `matches` key in config data");
    FunctionMatches m = FunctionMatches::from_json(*matches);

    // An absent, wrongly typed or empty platform list is refused here; a definition meant for
    // every platform has to say so with "*".
    if (m.platforms.empty()) throw Error("Ignore the function, not found platforms in matches");
    const std::string platform = thelib::sys::get_platform();
    // The set was lower-cased on reading while the current platform is compared as it comes, so a
    // match needs get_platform to answer in lower case.
    if (!m.platforms.count(platform) && !m.platforms.count("*"))
        throw Error(fmt::format("Ignore the function, not match current platform: {}", platform));

    const std::string app_version = thelib::sys::get_app_version();
    // Empty bounds are skipped and never reach the version comparison. With min "2.0.0", version
    // 2.0.0 passes and 1.9.0 is refused.
    if (!m.app_min.empty() && !thelib::version::compare_semver(app_version, ">=", m.app_min))
        throw Error(fmt::format("Ignore the function, current app version is lower than min version: {} < {}",
                                app_version, m.app_min));
    if (!m.app_max.empty() && !thelib::version::compare_semver(app_version, "<=", m.app_max))
        throw Error(fmt::format("Ignore the function, current app version is higher than max version: {} > {}",
                                app_version, m.app_max));
    return {std::move(p), std::move(m)};
}

}  // namespace dalvern::functions::common::structures
