/*
 * Works out where user data and resource packs live. Paths are rebuilt on every call from the
 * environment, the home directory and the running version, with nothing cached here. A pack is
 * looked up under the user's data first and then beside the program; only ensure_app_data_dir
 * creates anything.
 */
#include "app/resource.h"

#include "thelib/base/error.h"
#include "thelib/file_path.h"
#include "thelib/sys.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace dalvern::app::resource {

namespace fs = std::filesystem;

namespace {

// The XDG data home: $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
fs::path user_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
    auto home = thelib::file_path::home_dir();
    if (!home || home->empty()) throw Error("Cannot get user's data directory");
    return fs::path(*home) / ".local" / "share";
}

// A link whose target is gone counts as missing, and so does a path that stat may not reach.
bool exists_following_links(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

fs::path pack_dir_using(const char* folder) {
    // For "i18n" this is i18n/<version> under the data directory, while the shipped copy has no
    // version level. An unknown home directory throws here, before the shipped copy is considered.
    fs::path downloaded = get_app_data_dir() / folder / thelib::sys::get_app_ver_dirname();
    if (exists_following_links(downloaded)) return downloaded;
    return thelib::sys::get_exe_resources_dir() / folder;
}

}  // namespace

fs::path get_app_data_dir() { return user_data_dir() / "Merrowvane"; }

fs::path ensure_app_data_dir() {
    fs::path dir = get_app_data_dir();
    // An existing directory keeps its current mode.
    if (exists_following_links(dir)) return dir;
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) throw Error(os_error_text(ec.value()));
    // Only the last level gets 0700, as the parents were made with default permissions. EEXIST is
    // accepted because another process may create the directory after the check above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(errno);
    return dir;
}

fs::path get_function_dir_in_app_data() {
    return get_app_data_dir() / "functions" / thelib::sys::get_app_ver_dirname();
}

fs::path get_i18n_dir_in_app_data() {
    return get_app_data_dir() / "i18n" / thelib::sys::get_app_ver_dirname();
}

fs::path get_function_dir_using() { return pack_dir_using("functions"); }
fs::path get_i18n_dir_using() { return pack_dir_using("i18n"); }
fs::path get_template_dir_using() { return pack_dir_using("templates"); }

fs::path get_function_category_dir_using(const std::vector<std::string>& parts) {
    fs::path dir = get_function_dir_using();
    for (const auto& part : parts) dir /= part;
    return dir;
}

}  // namespace dalvern::app::resource
