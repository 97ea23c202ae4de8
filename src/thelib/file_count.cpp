#include "thelib/file_count.h"

#include "thelib/base/error.h"
#include "thelib/file_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <unordered_set>

namespace dalvern::thelib::file_count {

namespace {

Json map_to_json(const std::unordered_map<std::string, std::uint64_t>& m) {
    Json out = Json::object();
    for (const auto& [type, n] : m) out[type] = n;
    return out;
}

// The extension of a listed name, as split_file_path gives it: after the last
// dot, unless that dot is the first character; "" when not valid UTF-8.
std::string_view ext_of_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    const std::string_view ext = name.substr(dot + 1);
    return file_path::is_valid_utf8(ext) ? ext : std::string_view();
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};

struct Tally {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// Per-type tallies looked up without building a string for every file.
using TypeTallies = std::unordered_map<std::string, Tally, TextHash, std::equal_to<>>;

// What one thread has counted.
struct Local {
    std::uint64_t dirs = 0;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    TypeTallies types;

    void add_file(std::string_view type, std::uint64_t size) {
        files += 1;
        bytes += size;
        auto it = types.find(type);
        if (it == types.end()) it = types.emplace(std::string(type), Tally{}).first;
        it->second.files += 1;
        it->second.bytes += size;
    }
    void add(const Local& other) {
        dirs += other.dirs;
        files += other.files;
        bytes += other.bytes;
        for (const auto& [type, tally] : other.types) {
            auto& t = types[type];
            t.files += tally.files;
            t.bytes += tally.bytes;
        }
    }
};

// A listed entry of a kind that is never counted.
bool neither_file_nor_folder(unsigned char type) {
    return type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK;
}

// Errors of a status read or an open that say the entry leads to nothing to
// count: removed since the listing (ENOENT), a link to a missing target (ENOENT,
// or ENOTDIR when a file stands where its target path needs a folder), a loop of
// links (ELOOP), or a folder replaced by a file or a link (ENOTDIR, ELOOP).
bool gone_or_not_a_folder(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

struct DevIno {
    dev_t dev;
    ino_t ino;
    bool operator==(const DevIno&) const = default;
};
struct DevInoHash {
    std::size_t operator()(const DevIno& k) const noexcept {
        return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(k.ino) * 0x9E3779B97F4A7C15ull ^
                                          static_cast<std::uint64_t>(k.dev));
    }
};

// Counts a directory tree, listing several directories at once: a pool of
// threads takes directories from a shared stack. Links to folders below the
// root are not walked into; each directory (by device and inode) is listed once
// per count all the same (a bind mount of an ancestor). The first error stops
// every thread.
class TreeCount {
public:
    TreeCount() {
        const unsigned hw = std::thread::hardware_concurrency();
        max_helpers_ = std::clamp(hw, 1u, kMaxThreads) - 1;
    }

    // Counts what lies below the directory `root` (the root itself is already
    // counted) into `out`. Throws the first system error met.
    void run(const std::string& root, Local& out) {
        root_ = root;
        pending_.push_back(root);
        work(out);
        // Once the caller's loop has ended no thread is started any more.
        for (auto& t : threads_) t.join();
        for (const auto& l : helpers_) out.add(l);
        if (failure_) throw_os_error(failure_);
    }

private:
    static constexpr unsigned kMaxThreads = 8;

    void work(Local& local) {
        std::string dir;
        std::vector<std::string> found;
        while (take(dir)) {
            int err;
            try {
                err = list(dir, local, found);
            } catch (const std::bad_alloc&) {
                err = ENOMEM;
            }
            finish(found, err);
            found.clear();
        }
    }

    bool take(std::string& dir) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return failure_ != 0 || !pending_.empty() || busy_ == 0; });
        if (failure_ != 0 || pending_.empty()) return false;
        dir = std::move(pending_.back());
        pending_.pop_back();
        ++busy_;
        return true;
    }

    void finish(std::vector<std::string>& found, int err) {
        {
            std::lock_guard<std::mutex> g(m_);
            --busy_;
            if (err) {
                if (!failure_) failure_ = err;
                stop_.store(true, std::memory_order_relaxed);
            } else {
                try {
                    for (auto& f : found) pending_.push_back(std::move(f));
                } catch (const std::bad_alloc&) {
                    if (!failure_) failure_ = ENOMEM;
                    stop_.store(true, std::memory_order_relaxed);
                }
                // More directories waiting than hands to list them: add a thread.
                // (Never after a failure: the caller may already be joining.)
                if (!failure_ && pending_.size() > 1 && threads_.size() < max_helpers_) add_helper();
            }
        }
        cv_.notify_all();
    }

    // Called with m_ held. Without a new thread the others carry on.
    void add_helper() {
        try {
            Local& l = helpers_.emplace_back();
            try {
                threads_.emplace_back([this, &l] { work(l); });
            } catch (...) {
                helpers_.pop_back();
                max_helpers_ = static_cast<unsigned>(threads_.size());
            }
        } catch (...) {
        }
    }

    // Lists one directory: files are counted, sub-directories counted and
    // collected in `found`. Answers 0 or the errno that ends the count.
    int list(const std::string& dir, Local& local, std::vector<std::string>& found) {
        // The counted path itself may be a link; below it no folder is opened
        // through one (not even one swapped in since it was listed).
        const bool root = dir == root_;
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | (root ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            // A folder removed, or replaced by a file or a link, since it was
            // listed is not walked; only the counted path itself must be there.
            if (!root && gone_or_not_a_folder(errno)) return 0;
            return errno;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            return err;
        }
        {
            std::lock_guard<std::mutex> g(visited_m_);
            if (!visited_.insert(DevIno{st.st_dev, st.st_ino}).second) {
                ::close(fd);
                return 0;
            }
        }
        DIR* d = ::fdopendir(fd);
        if (!d) {
            const int err = errno;
            ::close(fd);
            return err;
        }
        std::string path = dir;
        if (path.back() != '/') path.push_back('/');
        const std::size_t base = path.size();
        int err = 0;
        for (;;) {
            if (stop_.load(std::memory_order_relaxed)) break;
            errno = 0;
            const dirent* e = ::readdir(d);
            if (!e) {
                err = errno;
                break;
            }
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            if (e->d_type != DT_DIR) {
                // Only files and folders are counted. A pipe, socket or device,
                // a link that leads nowhere (dangling, or in a loop) and an entry
                // removed since the listing are left out and never fail the count.
                if (neither_file_nor_folder(e->d_type)) continue;
                // A link to a file counts as a file of the target's size; a link
                // to a folder counts as a folder but is not walked into: what
                // lies behind it is outside the counted folder.
                bool link = e->d_type == DT_LNK;
                if (::fstatat(::dirfd(d), name, &st, e->d_type == DT_UNKNOWN ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
                    if (gone_or_not_a_folder(errno)) continue;
                    err = errno;
                    break;
                }
                if (S_ISLNK(st.st_mode)) {
                    link = true;
                    if (::fstatat(::dirfd(d), name, &st, 0) != 0) {
                        if (gone_or_not_a_folder(errno)) continue;
                        err = errno;
                        break;
                    }
                }
                if (S_ISREG(st.st_mode)) {
                    local.add_file(ext_of_name(name), static_cast<std::uint64_t>(st.st_size));
                    continue;
                }
                if (!S_ISDIR(st.st_mode)) continue;
                if (link) {
                    local.dirs += 1;
                    continue;
                }
            }
            local.dirs += 1;
            path.resize(base);
            path += name;
            found.push_back(path);
        }
        ::closedir(d);
        return err;
    }

    std::string root_;
    unsigned max_helpers_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> pending_;
    unsigned busy_ = 0;
    int failure_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    std::deque<Local> helpers_;  // one per helper thread; addresses stay put
    std::mutex visited_m_;
    std::unordered_set<DevIno, DevInoHash> visited_;
};

}  // namespace

Json FilesCounter::to_json() const {
    return Json{{"dir_quantity", dir_quantity},
                {"file_quantity", file_quantity},
                {"file_size_sum", file_size_sum},
                {"file_type_quantity", file_type_quantity},
                {"file_quantity_of_types", map_to_json(file_quantity_of_types)},
                {"file_size_of_types", map_to_json(file_size_of_types)}};
}

void FilesCounter::add(const FilesCounter& other) {
    dir_quantity += other.dir_quantity;
    file_quantity += other.file_quantity;
    file_size_sum += other.file_size_sum;
    for (const auto& [type, n] : other.file_quantity_of_types) file_quantity_of_types[type] += n;
    for (const auto& [type, n] : other.file_size_of_types) file_size_of_types[type] += n;
    file_type_quantity = file_quantity_of_types.size();
}

void count_size_and_quantity(const std::string& path, FilesCounter& counter) {
    if (path.find('\0') != std::string::npos) throw_os_error(EINVAL);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw_os_error(errno);
    Local local;
    if (S_ISREG(st.st_mode)) {
        local.add_file(file_path::split_file_path(path).ext, static_cast<std::uint64_t>(st.st_size));
    } else {
        local.dirs += 1;
        if (!S_ISDIR(st.st_mode)) throw_os_error(ENOTDIR);
        TreeCount tree;
        tree.run(path, local);
    }
    counter.dir_quantity += local.dirs;
    counter.file_quantity += local.files;
    counter.file_size_sum += local.bytes;
    for (auto& [type, tally] : local.types) {
        counter.file_quantity_of_types[type] += tally.files;
        counter.file_size_of_types[type] += tally.bytes;
    }
    counter.file_type_quantity = counter.file_quantity_of_types.size();
}

Json count_in_paths(const std::vector<std::string>& paths) {
    FilesCounter total;
    Json answer = Json::object();
    for (const auto& path : paths) {
        FilesCounter counter;
        count_size_and_quantity(path, counter);
        answer[file_path::get_relative_path_with_home_dir(path)] = counter.to_json();
        total.add(counter);
    }
    answer["total"] = total.to_json();
    return answer;
}

}  // namespace dalvern::thelib::file_count
