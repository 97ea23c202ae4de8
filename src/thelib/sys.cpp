/*
 * Reports facts about the running program and its host: version, platform, distribution text and
 * the executable's folder. The version and distribution lookups return a fallback string on
 * failure, while the executable path lookups log and throw Error.
 */
#include "thelib/sys.h"

#include "config/init.h"
#include "thelib/base/error.h"
#include "thelib/log/log.h"
#include "thelib/shell.h"

#include <glib.h>

#include <cerrno>
#include <system_error>

namespace dalvern::thelib::sys {

namespace {
constexpr const char* kTarget = "dalvern::thelib::sys";
}

std::string get_app_version() {
    auto guard = sync::lock_with_retry(config::init::APP_STATUS());
    if (!guard) {
        DV_WARN(kTarget, "Failed to acquire lock APP_STATUS");
        return "";
    }
    // The string is copied before guard is destroyed, so the lock still covers the read.
    return (*guard)->app_version;
}

// Keeps at most two dot-separated parts: "1.2.3" gives "v1.2". For "1.2" the second find returns
// npos, so substr keeps everything.
std::string ver_dirname_of(const std::string& version) {
    std::string out = "v";
    size_t first = version.find('.');
    if (first == std::string::npos) return out + version;
    size_t second = version.find('.', first + 1);
    return out + version.substr(0, second);
}

std::string get_app_ver_dirname() { return ver_dirname_of(get_app_version()); }

std::string get_platform() { return "linux"; }

std::string get_arch() { return "x86_64"; }

std::string get_platform_version() {
    try {
        auto out = shell::run_program("lsb_release", {"-a"});
        // Given an explicit length, g_utf8_validate also rejects embedded NUL bytes.
        if (!g_utf8_validate(out.stdout_text.data(), static_cast<gssize>(out.stdout_text.size()), nullptr))
            return "unknown";
        return out.stdout_text;
    } catch (const std::exception&) {
        return "unknown";
    }
}

std::filesystem::path get_exe_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        DV_ERROR(kTarget, "Failed to get current exe path: {}", os_error_text(ec.value()));
        throw Error("Failed to get current exe path");
    }
    // The parent of "/" is "/" itself, so has_parent_path alone would let the root through.
    if (!exe.has_parent_path() || exe == exe.root_path()) {
        DV_ERROR(kTarget, "Failed to get current exe parent directory");
        throw Error("Failed to get current exe parent directory");
    }
    return exe.parent_path();
}

std::filesystem::path get_exe_resources_dir() { return get_exe_dir() / "resources"; }

}  // namespace dalvern::thelib::sys
