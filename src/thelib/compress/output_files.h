#pragma once
// The files and folders an unpacking writes: folders opened one component at a
// time without following links, temporary files (without a name where the
// file system allows) and whether a replacing file must be synced first.
#include "thelib/compress.h"
#include "thelib/io/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace dalvern::thelib::compress::output_files {

using fd::UniqueFd;

// What one run has created, so that a run that fails can take it away again
// and leave the user's folders as they were.
struct Created {
    struct Item {
        std::string path;  // relative to the output folder
        bool dir;
    };
    std::vector<std::string> out_dirs;  // the output folder and the ancestors made for it, outermost first
    std::vector<Item> inside;           // made inside the output folder, in the order they were made
};

// Creates `dir` and its missing ancestors (0777 before the umask); answers errno
// or 0. Each folder it makes is added to `made`, outermost first.
int mkdir_all(const std::string& dir, std::vector<std::string>* made = nullptr);

// Removes what `created` lists, the newest first: the files, then the folders
// that are empty by then (a folder someone else has put something into stays).
// Never follows a symbolic link below `root`, the output folder (-1 when it
// was never opened: nothing inside it was made then).
void remove_created(const Created& created, int root);

// The non-empty components of a relative path, split at "/".
std::vector<std::string_view> split_components(std::string_view rel);

// Removes the named temporary files an interrupted run left in `dir`, unless
// another run is unpacking into it right now.
void remove_leftovers(int dir);

// Opens (creating where missing) the folders `parts` below the output folder,
// one component at a time and never through a symbolic link. The last folder
// opened is kept, since the entries of an archive usually come folder by folder.
// The folders it makes are added to `created`; in a folder that was there, the
// temporary files an interrupted run left are removed when it is first opened
// (a run that is killed while it replaces a file leaves one beside it).
class DirOpener {
public:
    DirOpener(int root, Created& created) : root_(root), created_(created) {}

    // Answers the descriptor of the folder, or -errno.
    int open(const std::vector<std::string_view>& parts, size_t count) {
        std::string key;
        for (size_t i = 0; i < count; ++i) {
            key.append(parts[i]);
            key.push_back('/');
        }
        if (count == 0) return root_;
        if (cached_.valid() && key == cached_key_) return cached_.get();
        cached_.reset();
        int cur = root_;
        UniqueFd owned;
        size_t rel_end = 0;  // the folder's path relative to the output folder is key[0, rel_end)
        for (size_t i = 0; i < count; ++i) {
            const std::string name(parts[i]);
            rel_end += (i > 0 ? 1 : 0) + name.size();
            int fd = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            bool made = false;
            if (fd < 0 && errno == ENOENT) {
                if (::mkdirat(cur, name.c_str(), 0777) == 0) {
                    made = true;
                    created_.inside.push_back({key.substr(0, rel_end), true});
                } else if (errno != EEXIST) {
                    return -errno;
                }
                fd = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
            if (fd < 0) return -errno;
            if (!made && swept_.insert(key.substr(0, rel_end)).second) remove_leftovers(fd);
            owned = UniqueFd(fd);
            cur = fd;
        }
        cached_ = std::move(owned);
        cached_key_ = std::move(key);
        return cached_.get();
    }

private:
    int root_;
    Created& created_;
    std::unordered_set<std::string> swept_;  // folders cleared of leftovers in this run
    UniqueFd cached_;
    std::string cached_key_;
};

// A name for a named temporary file in the output folder.
std::string new_temp_name();

// How a file without a name is given one.
enum class LinkWay { EmptyPath, ProcFd, None };

// Gives the file without a name `fd` the name `name` in `dir`; answers errno or 0.
int link_unnamed(LinkWay way, int fd, int dir, const char* name);

// Whether files without a name can be made in `dir` and linked, and how.
LinkWay probe_unnamed(int dir);

// A worker's output: an open temporary file, named or not. A named one that
// was never given its final name is removed when this goes.
struct TempFile {
    UniqueFd fd;
    int dir = -1;
    std::string name;  // "" for a file without a name

    TempFile() = default;
    TempFile(TempFile&& o) noexcept : fd(std::move(o.fd)), dir(o.dir), name(std::exchange(o.name, {})) {}
    TempFile& operator=(TempFile&& o) noexcept {
        if (this != &o) {
            discard();
            fd = std::move(o.fd);
            dir = o.dir;
            name = std::exchange(o.name, {});
        }
        return *this;
    }
    ~TempFile() { discard(); }

    void discard() {
        if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
        name.clear();
        fd.reset();
    }
};

// Opens a new temporary file for reading and writing in `dir`; answers errno.
int create_temp(int dir, LinkWay way, TempFile& out);

// Writes all n bytes at offset; answers errno or 0.
int pwrite_all(int fd, const uint8_t* data, size_t n, uint64_t offset);

// Copies all of `from` (from its start) to the end of `to`; answers errno.
int copy_contents(int from, int to);

// Whether a file must be synced before it is renamed over another in `dir`.
bool replacements_need_sync(int dir, const UnpackTestSettings& settings);

}  // namespace dalvern::thelib::compress::output_files
