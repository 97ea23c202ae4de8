#pragma once
// A depth-first directory walker on openat/fdopendir/readdir.
//
// - The root is followed when it is a symbolic link. Below it, an entry's kind is
//   that of what a symbolic link leads to, but a link to a directory is reported
//   (with `link` set) and never entered: a walk stays inside the tree it was
//   given and never reaches, through a link, a directory outside it (callers
//   delete and move what the walk finds). Directories are opened without
//   following a link, so one swapped in meanwhile is not entered either.
// - Each directory is walked at most once per walk: directories are recorded by
//   (device, inode), so a directory reached twice (a bind mount of an ancestor,
//   say) is reported as an entry but not entered again.
// - No recursion: the walk keeps its own stack. At most kMaxOpenDirs listings are
//   held open at once; deeper in the tree the oldest open listings are read to the
//   end into memory and closed, so a deep tree cannot use up file descriptors.
//   Entries of such a drained listing are reached by their full path, so there
//   a path longer than PATH_MAX fails as it would for any path-based call.
// - The kind of an entry comes from the listing's d_type; the status is read only
//   when the type is unknown or a symbolic link (or always with want_stat).
// - Entries come in the order the operating system lists them, "." and ".."
//   excluded; the walk is pre-order (an entry is reported before its contents).
#include <sys/stat.h>

#include <cstddef>
#include <string_view>
#include <utility>

namespace dalvern::thelib::dir_walk {

inline constexpr std::size_t kMaxOpenDirs = 32;

enum class Kind : unsigned char {
    Missing,  // the status cannot be read (missing, dangling link, no permission)
    File,     // a regular file
    Dir,      // a directory
    Other,    // anything else (pipe, socket, device)
};

struct Entry {
    std::string_view path;       // the walk's root, or the parent's path joined with `name`
    std::string_view name;       // the listed name; the root's path for the root
    Kind kind = Kind::Missing;   // symbolic links followed
    unsigned depth = 0;          // 0 for the root, 1 for its entries, ...
    int err = 0;                 // errno of the failed status read when kind is Missing
    bool link = false;           // the entry itself is a symbolic link (never set for the root)
    const struct stat* st = nullptr;  // the status, when it was read (see Options::want_stat)
};

enum class Action {
    Continue,  // go on; a directory entry is entered (unless it is a link)
    Skip,      // go on, but do not enter this directory
    Stop,      // end the whole walk
};

enum class ErrorSite {
    OpenDir,  // a directory's listing cannot be opened (nothing of it was listed)
    ReadDir,  // reading the listing failed part-way; the rest of it is lost
};

struct WalkError {
    std::string_view path;  // the directory concerned
    int err = 0;            // errno
    ErrorSite site = ErrorSite::OpenDir;
};

struct Options {
    // Read every entry's status (for sizes, times, ...); otherwise only where the
    // listing does not tell the kind.
    bool want_stat = false;
    // Directories at this depth are reported but not entered (1: list the root only).
    unsigned max_depth = ~0u;
};

class Visitor {
public:
    virtual ~Visitor() = default;
    // The root (depth 0) and then every entry below it, in walk order.
    virtual Action entry(const Entry& e) = 0;
    // A listing that failed. Continue/Skip go on with the next entry of the parent.
    virtual Action error(const WalkError&) { return Action::Stop; }
};

// Walks `root`. Answers false when a Stop ended the walk, true otherwise.
bool walk(std::string_view root, Visitor& visitor, const Options& options = {});

// The same with two callables: Action(const Entry&) and Action(const WalkError&).
template <typename OnEntry, typename OnError>
bool walk(std::string_view root, const Options& options, OnEntry&& on_entry, OnError&& on_error) {
    struct Adapter final : Visitor {
        OnEntry& on_entry;
        OnError& on_error;
        Adapter(OnEntry& e, OnError& r) : on_entry(e), on_error(r) {}
        Action entry(const Entry& e) override { return on_entry(e); }
        Action error(const WalkError& e) override { return on_error(e); }
    } adapter(on_entry, on_error);
    return walk(root, adapter, options);
}

// The kind that a status describes.
Kind kind_of(const struct stat& st);

}  // namespace dalvern::thelib::dir_walk
