/*
 * Turns a command's JSON parameters into checked text values. A lookup tries several alias keys
 * for one value, and the file conversion parser builds on it to fill one record with both paths
 * and their lower-cased extensions. Bad input ends in a thrown error, so a returned record has a
 * non-empty input and output path.
 */
#include "commands/utils.h"

#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/log/log.h"

#include <glib.h>

#include <algorithm>

namespace dalvern::commands::utils {

namespace {

constexpr const char* kTarget = "dalvern::commands::utils";

std::string lower(const std::string& text) {
    if (text.empty()) return text;
    // ASCII without an 'I' (which a Turkic locale lowers to a dotless i) lowers
    // the same in every locale; only other text needs GLib, which a one-off
    // command run then need not load.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != 'I'; })) {
        std::string out = text;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // GLib hands back a newly allocated string, which has to be released with g_free once it is
    // copied.
    gchar* low = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out(low);
    g_free(low);
    return out;
}

}  // namespace

// With the keys input_file and input_path, a null input_file falls through to input_path, but an
// empty input_file throws even when input_path holds a path.
std::string get_string_val_from_params(const std::vector<std::string>& keys, const Json& params) {
    if (params.is_object()) {
        for (const auto& key : keys) {
            auto it = params.find(key);
            if (it == params.end() || it->is_null()) continue;
            if (!it->is_string()) throw Error(fmt::format("Invalid parameter: {}", key));
            const auto& text = it->get_ref<const std::string&>();
            if (text.empty()) throw Error(fmt::format("Missing value for parameter: {}", key));
            return text;
        }
    }
    // Params that are not an object end here too. The message names only the preferred key, not
    // its aliases.
    throw Error(fmt::format("Missing parameter: {}", keys.empty() ? std::string() : keys.front()));
}

std::string FileConversionParams::debug() const {
    using thelib::json::debug_str;
    return fmt::format(
        "FileConversionParams {{ input_file: {}, is_bulk: {}, output_file: {}, output_dir: {}, src_ext: {}, "
        "target_ext: {}, actual_output_file: {} }}",
        debug_str(input_file), is_bulk, debug_str(output_file), debug_str(output_dir), debug_str(src_ext),
        debug_str(target_ext), debug_str(actual_output_file));
}

FileConversionParams parse_file_conversion_params(const Json& params) {
    FileConversionParams p;
    p.input_file = get_string_val_from_params({"input_file", "input_path"}, params);
    p.src_ext = lower(thelib::file_path::split_file_path(p.input_file).ext);
    p.output_file = get_string_val_from_params({"output_file", "output_path"}, params);
    p.target_ext = lower(thelib::file_path::split_file_path(p.output_file).ext);
    // Starts out equal to the requested path. is_bulk and output_dir keep their defaults, as no
    // parameter is read for them here.
    p.actual_output_file = p.output_file;
    DV_DEBUG(kTarget, "Parsed FileConversionParams: {}", p.debug());
    return p;
}

}  // namespace dalvern::commands::utils
