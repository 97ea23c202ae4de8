#pragma once
// Replacing a file's whole content without ever leaving it half-written.
//
// The new content goes to a temporary file beside the target, named
// ".<name>.merrowvane-<pid>-<n>.tmp" (temp_name_beside), which is
// synced and then renamed over the target. A process that is killed half-way
// leaves the target as it was and only such a temporary file behind; the next
// temporary file made in that folder by any process of ours removes it, once
// the process that wrote it is gone.
//
// What is replaced is the file a symbolic link leads to, never the link
// itself. A file with more than one hard link, a file of another owner and
// anything that is not a regular file are written in place, as is a file whose
// folder we may not write to: a rename would cut the links, change the owner
// or fail.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dalvern::thelib::atomic_file {

// A new file beside `target` under a temporary name, created exclusively with
// `mode` (before the creation mask) and locked while it is open. Removed on
// destruction unless it was placed.
class TempFile {
public:
    TempFile(const std::string& target, mode_t mode);
    // As the constructor; answers null and sets `err` to the errno when the
    // file cannot be created.
    static std::unique_ptr<TempFile> try_create(const std::string& target, mode_t mode, int& err);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    const std::string& target() const { return target_; }
    // Syncs the data (unless `sync` is false) and closes the file, which keeps
    // its temporary name. Throws the system's error text.
    void finish(bool sync = true);
    // Renames the finished file over the target. Throws the system's error text.
    void place();
    // finish(), place(), then syncs the folder so that the new name lasts.
    void commit();

private:
    struct NoThrow {};
    TempFile(const std::string& target, mode_t mode, NoThrow);
    // Creates the file; answers 0 or the errno.
    int create(mode_t mode);

    std::string target_;
    std::string path_;
    int fd_ = -1;
    bool placed_ = false;
};

struct ReplaceOptions {
    // Permission bits of a file that does not exist yet, before the creation mask.
    mode_t new_file_mode = 0666;
    // Permission bits the file ends with whether it existed or not (no mask
    // applies). Unset: an existing file keeps its own.
    std::optional<mode_t> mode;
    // Called with the status of the existing file before anything changes
    // (again with the opened file's status when it is written in place);
    // throws to refuse the write.
    std::function<void(const struct stat&)> check_existing;
};

// One replacement of a file's content: write everything to fd(), then commit().
// Destroyed without a commit, it leaves the file as it was (unless it is
// written in place, see above).
class Replacement {
public:
    explicit Replacement(const std::string& path, const ReplaceOptions& options = {});
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    int fd() const;
    // The file that receives the content: the path with its symbolic links followed.
    const std::string& file() const { return file_; }
    bool in_place() const { return !temp_; }
    // Whether the path named a file when the replacement began.
    bool replaces_existing() const { return existed_; }
    // As TempFile's; in place, finish() syncs and closes the file itself and
    // place() does nothing.
    void finish(bool sync = true);
    void place();
    void commit();

private:
    std::string file_;
    std::unique_ptr<TempFile> temp_;
    int direct_fd_ = -1;
    bool direct_regular_ = false;
    std::optional<mode_t> final_mode_;
    bool existed_ = false;
};

// Writes `content` as the whole new content of `path` through a Replacement.
// `mode`: the permission bits the file ends with (else as ReplaceOptions).
// Throws dalvern::Error with the system's message; `path` is then unchanged.
void write_file_atomic(const std::filesystem::path& path, std::string_view content,
                       std::optional<mode_t> mode = std::nullopt);

// `path` with its symbolic links followed to the file they lead to (which
// need not exist). Only the last component is followed; throws "Too many
// levels of symbolic links" after 40 links.
std::string resolve_links(const std::string& path);

// The name under which process `pid` writes the new content of `file_name`
// before renaming it over that name: ".<file_name>.merrowvane-<pid>-<n>.tmp",
// the file name cut at a character boundary so that the whole stays within
// the 255 bytes a name may have.
std::string temp_name_beside(std::string_view file_name, long pid, std::uint64_t n);
// The writing process's id when `name` has the form temp_name_beside makes.
std::optional<long> temp_name_owner(std::string_view name);

// Syncs a folder, so that the names created or renamed in it last; errors are ignored.
void sync_dir(const std::string& dir);

// Removes what interrupted writes of ours left in `dir`: every entry named as
// temp_name_beside names (a file, or a folder with everything in it, such as
// the partial copy of a folder moved to another file system) whose writer is
// gone (its process no longer runs, or started after the entry was last
// written, and the entry is not locked). Symbolic links are never followed.
// Answers how many entries were removed; never throws.
std::size_t remove_stale_temp_files(const std::string& dir);
// The same in the open folder `dir_fd`; `shown` names it in the log.
std::size_t remove_stale_temp_files_at(int dir_fd, const std::string& shown);
// remove_stale_temp_files, at most once per folder in this process: a run that
// writes into a folder calls this first.
void remove_stale_temp_files_once(const std::string& dir);

// A new path beside `target` under the temporary name of this process
// (temp_name_beside), which nothing holds yet, for a file or a folder that is
// made there and renamed to `target` once complete. The folder's leftovers of
// interrupted runs are removed first (remove_stale_temp_files_once).
std::string temp_path_beside(const std::string& target);

// Removes the entry `name` of the open folder `dir` and, for a folder,
// everything in it; symbolic links are removed as links, folders without
// write permission are opened up first. Errors are ignored.
void remove_tree_at(int dir, const char* name);

// Puts `finished`, a complete file beside `target` that another program wrote,
// in place of `target` as a Replacement puts its own: it is given the owner,
// group, permission bits and user attributes of the file it replaces (the
// file a symbolic link leads to), synced and renamed over it. Where a
// Replacement would write in place (see above), its bytes are copied into the
// file instead and `finished` is removed. Throws the system's error text;
// `target` is then unchanged and `finished` still there.
void replace_with(const std::string& target, const std::string& finished);

}  // namespace dalvern::thelib::atomic_file
