#include "thelib/exiftool.h"

#include "functions/tool/read.h"
#include "thelib/base/error.h"
#include "thelib/io/atomic_file.h"
#include "thelib/io/fd.h"
#include "thelib/log/log.h"
#include "thelib/shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <memory>

namespace dalvern::thelib::exiftool {

namespace {

constexpr const char* kTarget = "dalvern::thelib::exiftool";

void ensure_available() {
    if (!functions::tool::read::check_tool_available(kToolId)) {
        const std::string message = fmt::format("Tool `{}` not available, please install it first.", kToolId);
        DV_ERROR(kTarget, "{}", message);
        throw Error(message);
    }
}

// Whether any process we can see has the file (device, inode) open.
bool held_open(dev_t dev, ino_t ino) {
    std::unique_ptr<DIR, int (*)(DIR*)> procs(::opendir("/proc"), &::closedir);
    if (!procs) return true;  // cannot tell: keep it
    while (const dirent* p = ::readdir(procs.get())) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
        const std::string fds = std::string("/proc/") + p->d_name + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> list(::opendir(fds.c_str()), &::closedir);
        if (!list) continue;
        while (const dirent* f = ::readdir(list.get())) {
            if (f->d_name[0] == '.') continue;
            struct stat st;
            if (::stat((fds + "/" + f->d_name).c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
        }
    }
    return false;
}

}  // namespace

bool remove_stale_tool_temp(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (std::time(nullptr) - st.st_mtim.tv_sec < 2 || held_open(st.st_dev, st.st_ino)) return false;
    if (::unlink(path.c_str()) != 0) return false;
    DV_INFO(kTarget, "Removed the temporary file of an interrupted ExifTool run: {}", path);
    return true;
}

std::string write_file(const std::string& input, const std::string& output, const std::vector<std::string>& arguments) {
    ensure_available();
    const std::string bin = functions::tool::read::get_bin_path(kToolId);
    if (input.find('\0') != std::string::npos || output.find('\0') != std::string::npos) throw_os_error(EINVAL);
    remove_stale_tool_temp(input + "_exiftool_tmp");

    const std::string temp = atomic_file::temp_path_beside(output);
    struct TempGuard {
        const std::string& path;
        bool keep = false;
        ~TempGuard() {
            if (!keep) ::unlink(path.c_str());
        }
    } guard{temp};
    std::vector<std::string> args = arguments;
    args.insert(args.end(), {"-o", path_argument(temp), "--", input});
    const std::string out = shell::exec_command(bin, args);
    struct stat st;
    if (::lstat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw Error(fmt::format("ExifTool wrote no file for {}", output));

    struct stat there;
    if (::stat(output.c_str(), &there) == 0) {
        atomic_file::replace_with(output, temp);
    } else {
        if (errno != ENOENT) throw_os_error(errno);
        // A new file: on the disk before it has its name.
        fd::UniqueFd f(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!f.valid() || ::fsync(f.get()) != 0) throw_os_error(errno);
        f.reset();
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) != 0) throw_os_error(errno);
        const auto slash = output.rfind('/');
        atomic_file::sync_dir(slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash));
    }
    guard.keep = true;
    return out;
}

std::string path_argument(const std::string& path) {
    if (!path.empty() && path[0] == '-') return "./" + path;
    return path;
}

Json get_file_metadata(const std::string& path) {
    ensure_available();
    const std::string bin = functions::tool::read::get_bin_path(kToolId);
    const std::string out = shell::trim_white_space(shell::exec_command(bin, {"-j", "-g", path_argument(path)}));
    if (out.empty()) return Json::object();
    Json parsed = json::parse(out);
    if (parsed.is_array() && !parsed.empty()) return parsed.front();
    return nullptr;
}

}  // namespace dalvern::thelib::exiftool
