#include "thelib/io/dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

namespace dalvern::thelib::dir_walk {

namespace {

constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
// Below the root a directory is never opened through a symbolic link.
constexpr int kOpenEntryFlags = kOpenDirFlags | O_NOFOLLOW;

struct DevIno {
    dev_t dev;
    ino_t ino;
    bool operator==(const DevIno&) const = default;
};

struct DevInoHash {
    std::size_t operator()(const DevIno& k) const noexcept {
        return std::hash<unsigned long long>()(static_cast<unsigned long long>(k.ino) * 0x9E3779B97F4A7C15ull ^
                                               static_cast<unsigned long long>(k.dev));
    }
};

// One directory being listed. While `dir` is open the listing is read as the
// walk goes; once drained, the rest of the listing sits in `rest` as records of
// one d_type byte, the name and a NUL.
struct Frame {
    DIR* dir = nullptr;
    std::size_t path_len = 0;  // length of this directory's path in the walker's buffer
    unsigned depth = 0;
    std::string rest;
    std::size_t pos = 0;
    int rest_err = 0;  // a read error met while draining, reported after `rest`
};

bool is_dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

class Walker {
public:
    Walker(Visitor& v, const Options& o) : v_(v), o_(o) {}
    ~Walker() {
        for (auto& f : stack_)
            if (f.dir) closedir(f.dir);
    }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    bool run(std::string_view root) {
        buf_.assign(root);
        struct stat st;
        Entry e;
        e.path = buf_;
        e.name = buf_;
        if (buf_.find('\0') != std::string::npos) {
            e.err = EINVAL;  // no system call can take such a path
        } else if (::stat(buf_.c_str(), &st) == 0) {
            e.kind = kind_of(st);
            e.st = &st;
        } else {
            e.err = errno;
        }
        Action a = v_.entry(e);
        if (a == Action::Stop) return false;
        if (e.kind != Kind::Dir || a == Action::Skip || o_.max_depth == 0) return true;

        int fd = ::open(buf_.c_str(), kOpenDirFlags);
        if (fd < 0) return report(errno, ErrorSite::OpenDir) != Action::Stop;
        if (!enter(fd, 0)) return false;
        return loop();
    }

private:
    Action report(int err, ErrorSite site) { return v_.error(WalkError{buf_, err, site}); }

    // Takes over `fd` (an open directory whose path is in buf_). False on Stop.
    bool enter(int fd, unsigned depth) {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            int err = errno;
            ::close(fd);
            return report(err, ErrorSite::OpenDir) != Action::Stop;
        }
        if (!visited_.insert(DevIno{st.st_dev, st.st_ino}).second) {
            ::close(fd);  // walked already (a link cycle or a second link to it)
            return true;
        }
        if (open_count_ >= kMaxOpenDirs) drain(stack_[stack_.size() - open_count_]);
        DIR* d = ::fdopendir(fd);
        if (!d) {
            int err = errno;
            ::close(fd);
            return report(err, ErrorSite::OpenDir) != Action::Stop;
        }
        stack_.push_back(Frame{d, buf_.size(), depth, {}, 0, 0});
        ++open_count_;
        return true;
    }

    // Reads the rest of an open listing into memory and closes it.
    void drain(Frame& f) {
        for (;;) {
            errno = 0;
            const dirent* d = ::readdir(f.dir);
            if (!d) {
                f.rest_err = errno;
                break;
            }
            if (is_dot_or_dotdot(d->d_name)) continue;
            f.rest.push_back(static_cast<char>(d->d_type));
            f.rest.append(d->d_name);
            f.rest.push_back('\0');
        }
        ::closedir(f.dir);
        f.dir = nullptr;
        --open_count_;
    }

    void pop() {
        Frame& f = stack_.back();
        if (f.dir) {
            ::closedir(f.dir);
            --open_count_;
        }
        stack_.pop_back();
    }

    // 1: an entry; 0: end of the listing; -1: a read error (in err).
    static int next(Frame& f, unsigned char& type, const char*& name, std::size_t& len, int& err) {
        if (f.dir) {
            for (;;) {
                errno = 0;
                const dirent* d = ::readdir(f.dir);
                if (!d) {
                    err = errno;
                    return err ? -1 : 0;
                }
                if (is_dot_or_dotdot(d->d_name)) continue;
                type = d->d_type;
                name = d->d_name;
                len = std::strlen(d->d_name);
                return 1;
            }
        }
        if (f.pos < f.rest.size()) {
            type = static_cast<unsigned char>(f.rest[f.pos]);
            name = f.rest.c_str() + f.pos + 1;
            len = std::strlen(name);
            f.pos += len + 2;
            return 1;
        }
        if (f.rest_err) {
            err = f.rest_err;
            f.rest_err = 0;
            return -1;
        }
        return 0;
    }

    bool loop() {
        struct stat st;
        while (!stack_.empty()) {
            Frame& f = stack_.back();
            unsigned char type = DT_UNKNOWN;
            const char* name = nullptr;
            std::size_t len = 0;
            int err = 0;
            buf_.resize(f.path_len);
            int r = next(f, type, name, len, err);
            if (r == 0) {
                pop();
                continue;
            }
            if (r < 0) {
                Action a = report(err, ErrorSite::ReadDir);
                pop();
                if (a == Action::Stop) return false;
                continue;
            }

            if (!buf_.empty() && buf_.back() != '/') buf_.push_back('/');
            const std::size_t name_at = buf_.size();
            buf_.append(name, len);

            Entry e;
            e.depth = f.depth + 1;
            e.link = type == DT_LNK;
            if (o_.want_stat || type == DT_UNKNOWN || type == DT_LNK) {
                auto status = [&](int flags) {
                    return f.dir ? ::fstatat(::dirfd(f.dir), name, &st, flags)
                                 : (flags ? ::lstat(buf_.c_str(), &st) : ::stat(buf_.c_str(), &st));
                };
                // An unknown type may be a link: look at the entry itself first.
                int sr = status(type == DT_UNKNOWN ? AT_SYMLINK_NOFOLLOW : 0);
                if (sr == 0 && S_ISLNK(st.st_mode)) {
                    e.link = true;
                    sr = status(0);
                }
                if (sr == 0) {
                    e.kind = kind_of(st);
                    e.st = &st;
                } else {
                    e.err = errno;
                }
            } else {
                e.kind = type == DT_REG ? Kind::File : type == DT_DIR ? Kind::Dir : Kind::Other;
            }
            e.path = buf_;
            e.name = std::string_view(buf_).substr(name_at);

            Action a = v_.entry(e);
            if (a == Action::Stop) return false;
            if (e.kind != Kind::Dir || e.link || a == Action::Skip || e.depth >= o_.max_depth) continue;

            int fd = f.dir ? ::openat(::dirfd(f.dir), name, kOpenEntryFlags) : ::open(buf_.c_str(), kOpenEntryFlags);
            if (fd < 0) {
                if (report(errno, ErrorSite::OpenDir) == Action::Stop) return false;
                continue;
            }
            // `f` may move from here on.
            if (!enter(fd, e.depth)) return false;
        }
        return true;
    }

    Visitor& v_;
    const Options& o_;
    std::string buf_;  // the path of the current entry
    std::vector<Frame> stack_;
    std::size_t open_count_ = 0;  // open listings: always the top open_count_ frames
    std::unordered_set<DevIno, DevInoHash> visited_;
};

}  // namespace

Kind kind_of(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return Kind::File;
    if (S_ISDIR(st.st_mode)) return Kind::Dir;
    return Kind::Other;
}

bool walk(std::string_view root, Visitor& visitor, const Options& options) {
    Walker w(visitor, options);
    return w.run(root);
}

}  // namespace dalvern::thelib::dir_walk
