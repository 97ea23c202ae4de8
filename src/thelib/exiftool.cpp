/*
 * Runs the external ExifTool program to read a file's metadata as JSON or to write a changed copy
 * of a file. A write goes to a temporary beside the output, which takes the output's name only
 * after the tool has succeeded and left a regular file. When the tool fails, its error text and
 * arguments are checked against the free disk space, so that a full disk is reported with the
 * caller's path. Reading and writing both check first that the tool is available.
 */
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
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>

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
            // stat follows the fd link to the open file itself, so the match is by identity and
            // holds under another name too.
            if (::stat((fds + "/" + f->d_name).c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) return true;
        }
    }
    return false;
}

}  // namespace

// Returns true only when the file was removed. With a modification time of 100, a call at 101
// keeps the file and one at 102 goes on to the open-file scan; a time in the future also keeps it.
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
    // A NUL would cut the path short at c_str(), so system calls would act on another name.
    if (input.find('\0') != std::string::npos || output.find('\0') != std::string::npos) throw_os_error(EINVAL);
    remove_stale_tool_temp(input + "_exiftool_tmp");

    const std::string temp = atomic_file::temp_path_beside(output);
    // Removes the temporary on every early exit, exceptions included. It holds a reference, so
    // temp must be declared before it.
    struct TempGuard {
        const std::string& path;
        bool keep = false;
        ~TempGuard() {
            if (!keep) ::unlink(path.c_str());
        }
    } guard{temp};
    std::vector<std::string> args = arguments;
    args.insert(args.end(), {"-o", path_argument(temp), "--", input});
    std::string out;
    try {
        out = shell::exec_command(bin, args);
    } catch (const Error& e) {
        // A full disk is named with the file the user asked for, not our temporary.
        std::vector<std::string> asked = arguments;
        // Same order as the real call: the lookup needs the output after -o and the input last.
        asked.insert(asked.end(), {"-o", output, "--", input});
        if (auto text = full_disk_text(e.what(), asked)) throw Error(*text);
        throw;
    }
    struct stat st;
    if (::lstat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw Error(fmt::format("ExifTool wrote no file for {}", output));

    struct stat there;
    // stat follows links, so a link to an existing file takes the replace branch.
    if (::stat(output.c_str(), &there) == 0) {
        atomic_file::replace_with(output, temp);
    } else {
        if (errno != ENOENT) throw_os_error(errno);
        // A new file: on the disk before it has its name.
        fd::UniqueFd f(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!f.valid() || ::fsync(f.get()) != 0) throw_os_error(errno);
        f.reset();
        // Fails with EEXIST if the name was taken since the check above, instead of overwriting
        // that file.
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, output.c_str(), RENAME_NOREPLACE) != 0) throw_os_error(errno);
        const auto slash = output.rfind('/');
        // Makes the new name itself durable: "a.jpg" syncs ".", "/a.jpg" syncs "/", "/d/a.jpg"
        // syncs "/d".
        atomic_file::sync_dir(slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash));
    }
    guard.keep = true;
    return out;
}

// Keeps a file name from being read as an option: "-x.jpg" becomes "./-x.jpg".
std::string path_argument(const std::string& path) {
    if (!path.empty() && path[0] == '-') return "./" + path;
    return path;
}

// ExifTool's -j prints an array with one object per file, so the first element is the answer.
// Blank output gives an empty object, any other JSON null.
Json get_file_metadata(const std::string& path) {
    ensure_available();
    const std::string bin = functions::tool::read::get_bin_path(kToolId);
    const std::string out = shell::trim_white_space(shell::exec_command(bin, {"-j", "-g", path_argument(path)}));
    if (out.empty()) return Json::object();
    Json parsed = json::parse(out);
    if (parsed.is_array() && !parsed.empty()) return parsed.front();
    return nullptr;
}

// Gives a message only when the error has the phrase and free space is below the estimated need:
// 4096 bytes free for a 5000-byte input does, 6000 free gives nullopt.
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
    // No break, so the last -o wins.
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "-o" || arguments[i] == "-out") written = arguments[i + 1];
    if (written.empty()) return std::nullopt;
    std::string folder = written;
    struct stat st;
    // The written file may not exist, so its parent folder is measured unless the path is itself a
    // directory.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        const auto slash = folder.rfind('/');
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    }
    // ExifTool writes about as much as the file it reads.
    std::uint64_t needed = 1;
    // The larger size counts. If neither can be read, needed stays 1 and only a disk with 0 bytes
    // free counts as full.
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
