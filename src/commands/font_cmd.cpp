/*
 * Lists the regular files directly inside the user's font folder that pass an optional extension
 * filter, with the names stored in each. list_system_fonts gets the folder from user_font_dir,
 * walks it once and hands each candidate to read_font, which parses it into a FontRecord. A file
 * that fails there is logged and dropped, while a folder that exists but cannot be listed ends the
 * command. Sorting and conversion to JSON follow the walk.
 */
#include "commands/font_cmd.h"

#include "commands/command_router.h"
#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/formats/sfnt.h"
#include "thelib/io/fd.h"
#include "thelib/log/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace dalvern::commands::font_cmd {

namespace {

constexpr const char* kTarget = "dalvern::commands::font_cmd";

namespace file_path = thelib::file_path;

struct FontRecord {
    std::string path;
    std::string ext;
    std::string full_name;
    std::string family_name;
    std::string local_name;
    Json names = Json::array();

    Json to_json() const {
        return Json{{"path", path},
                    {"ext", ext},
                    {"full_name", full_name},
                    {"family_name", family_name},
                    {"local_name", local_name},
                    {"names", names}};
    }
};

// Linux file names are plain bytes but JSON text must be UTF-8, so other names are reported as
// empty text.
std::string utf8_or_empty(const std::string& text) { return file_path::is_valid_utf8(text) ? text : std::string(); }

// The text after the last dot of a file name; none ("") when the only dot is the first character.
std::string extension_of(const std::string& name) {
    const auto dot = name.rfind('.');
    // "a.tar.gz" gives "gz"; "font." gives ""; ".ttf" gives "" because its dot is at position 0.
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// One font file; nullopt when it was logged and skipped.
std::optional<FontRecord> read_font(const std::string& path, const std::string& ext) {
    // Opened without blocking: a FIFO or a device put in the folder after it was
    // listed is refused, not waited on. Read as long as the file was when opened.
    struct stat st;
    thelib::fd::UniqueFd fd;
    try {
        fd = thelib::fd::open_regular_file(path, &st);
    } catch (const Error& e) {
        DV_ERROR(kTarget, "Unable to open font file: {}", e.what());
        return std::nullopt;
    }
    std::vector<thelib::sfnt::NameRecord> names;
    {
        // Takes the descriptor over so that it closes at the end of this block, on the early
        // returns too.
        const thelib::fd::UniqueFd closer = std::move(fd);
        std::string data(static_cast<std::size_t>(st.st_size), '\0');
        try {
            // A file that shrank after it was opened yields fewer bytes than st_size; the cut
            // keeps leftover zero bytes from the parser.
            data.resize(thelib::fd::read_full(closer.get(), data.data(), data.size()));
        } catch (const Error& e) {
            DV_ERROR(kTarget, "Unable to read font file: {}", e.what());
            return std::nullopt;
        }
        try {
            names = thelib::sfnt::read_names(data, 0);
        } catch (const Error& e) {
            DV_ERROR(kTarget, "Unable to parse font file: {}", e.what());
            return std::nullopt;
        }
    }  // the file's bytes are released here; only the names are kept

    FontRecord font;
    font.path = utf8_or_empty(path);
    font.ext = utf8_or_empty(ext);
    for (auto& r : names) {
        // These copies must come before the push below, which moves r.text away. When several
        // records match, the last one wins; with no match the field stays empty.
        if (r.language_id == 2052 && r.name_id == 1) font.local_name = r.text;
        if (r.language_id == 1033 && r.name_id == 1) font.family_name = r.text;
        if (r.language_id == 1033 && r.name_id == 4) font.full_name = r.text;
        font.names.push_back(Json{{"name", std::move(r.text)},
                                  {"language_id", std::to_string(r.language_id)},
                                  {"encoding_id", std::to_string(r.encoding_id)},
                                  {"name_id", std::to_string(r.name_id)}});
    }
    return font;
}

}  // namespace

std::optional<std::string> user_font_dir(const char* xdg_data_home, const std::optional<std::string>& home) {
    // "/data" gives "/data/fonts"; an unset, empty or relative value such as "data" falls through
    // to the home folder.
    if (xdg_data_home && xdg_data_home[0] == '/') return file_path::join_path(xdg_data_home, "fonts");
    if (home) return file_path::join_path(*home, ".local/share/fonts");
    return std::nullopt;
}

CommandResult list_system_fonts(const Json& params) {
    const auto home = file_path::home_dir();
    const auto dir = user_font_dir(std::getenv("XDG_DATA_HOME"), home);
    if (!dir) throw Error("Cannot get user's font directory");

    std::vector<std::string> exts;
    if (params.is_object()) {
        if (auto it = params.find("exts"); it != params.end()) {
            if (!it->is_array()) throw Error("exts must be an array");
            // An element that is not text still adds an entry, so [5] keeps only files without an
            // extension, whereas an empty list turns the filter off.
            for (const Json& e : *it) exts.push_back(e.is_string() ? e.get<std::string>() : std::string());
        }
    }

    std::vector<FontRecord> fonts;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir->c_str()), ::closedir);
    // A user who never installed a font has no font folder yet: no fonts, not an error.
    if (!listing && errno != ENOENT) throw_os_error(errno);
    while (listing) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared each turn because work on the previous entry may have set it.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0) throw_os_error(errno);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = file_path::join_path(*dir, name);
        struct stat st;
        // stat follows links, so a link to a font file counts; subfolders and dangling links are
        // passed over.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string ext = extension_of(name);
        if (!exts.empty() && std::find(exts.begin(), exts.end(), ext) == exts.end()) continue;
        if (auto font = read_font(path, ext)) fonts.push_back(std::move(*font));
    }
    listing.reset();

    // Fonts without a full name come first, and equal names keep the order in which the folder
    // listed them.
    std::stable_sort(fonts.begin(), fonts.end(),
                     [](const FontRecord& a, const FontRecord& b) { return a.full_name < b.full_name; });
    Json list = Json::array();
    for (const auto& f : fonts) list.push_back(f.to_json());

    CommandResult result;
    result.content = Json{{"fonts", std::move(list)}, {"home_dir", home ? utf8_or_empty(*home) : std::string()}};
    return result;
}

}  // namespace dalvern::commands::font_cmd

DV_REGISTER_COMMANDS({{"font.list_system_fonts", dalvern::commands::font_cmd::list_system_fonts}});
