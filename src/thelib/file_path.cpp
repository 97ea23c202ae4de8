#include "thelib/file_path.h"

#include "thelib/base/error.h"
#include "thelib/io/dir_walk.h"
#include "thelib/json.h"
#include "thelib/log/log.h"

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace dalvern::thelib::file_path {

namespace {

constexpr const char* kTarget = "dalvern::thelib::file_path";

// ---- components -------------------------------------------------------------

enum class LastKind { None, Root, CurDir, ParentDir, Normal };

struct Last {
    LastKind kind = LastKind::None;
    std::string_view name;    // the component itself (Normal and ParentDir)
    std::string_view parent;  // for CurDir, ParentDir and Normal
};

// The last component of `p` and the text before it.
Last last_component(std::string_view p) {
    const bool root = !p.empty() && p[0] == '/';
    const bool cur = !root && !p.empty() && p[0] == '.' && (p.size() == 1 || p[1] == '/');
    const std::size_t before = (root || cur) ? 1 : 0;  // the root or leading "." is no body piece

    // Finds the last piece that is neither empty nor "." within [before, end);
    // answers its start, or npos. `end` becomes the piece's end.
    auto last_piece = [&](std::size_t& end) -> std::size_t {
        while (end > before) {
            const std::size_t sep = p.rfind('/', end - 1);
            const std::size_t start = (sep == std::string_view::npos || sep < before) ? before : sep + 1;
            const std::string_view piece = p.substr(start, end - start);
            if (!piece.empty() && piece != ".") return start;
            end = start > before ? start - 1 : before;
        }
        return std::string_view::npos;
    };

    Last out;
    std::size_t end = p.size();
    const std::size_t start = last_piece(end);
    if (start == std::string_view::npos) {
        if (cur) {
            out.kind = LastKind::CurDir;
            out.parent = p.substr(0, 0);
        } else if (root) {
            out.kind = LastKind::Root;
        }
        return out;
    }
    out.name = p.substr(start, end - start);
    out.kind = out.name == ".." ? LastKind::ParentDir : LastKind::Normal;
    std::size_t parent_end = start > before ? start - 1 : before;
    // The parent loses the separators and "." pieces that stood before the name.
    std::size_t probe = parent_end;
    const std::size_t prev = last_piece(probe);
    parent_end = prev == std::string_view::npos ? before : probe;
    out.parent = p.substr(0, parent_end);
    return out;
}

// The extension of a file name: after the last dot that is not the first character.
std::string_view ext_of_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::string_view stem_of_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

bool stat_path(const std::string& path, struct stat& st) { return !has_nul(path) && ::stat(path.c_str(), &st) == 0; }

// Anything is there under that name, a dangling symbolic link included.
bool name_taken(const std::string& path) {
    struct stat st;
    return !has_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

// ---- UTF-8 ------------------------------------------------------------------

// Length of the valid sequence at s[i] (1 to 4), or minus the length of the
// invalid part to replace (the longest prefix of a valid sequence, at least 1).
int utf8_step(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return -k;
        const auto c = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) return -k;
    }
    return need + 1;
}

// ---- extensions -------------------------------------------------------------

class ExtCollector final : public dir_walk::Visitor {
public:
    ExtCollector(std::uint64_t& count, std::set<std::string>& exts) : count_(count), exts_(exts) {}

    dir_walk::Action entry(const dir_walk::Entry& e) override {
        using dir_walk::Action;
        using dir_walk::Kind;
        if (e.kind == Kind::Missing || e.kind == Kind::Other) return Action::Continue;
        // Once the cap is reached every further step would return at once.
        if (exts_.size() >= kMaxExtensions) {
            partial_ = true;
            return Action::Stop;
        }
        if (e.kind == Kind::File) {
            ++count_;
            if (e.depth == 0) {
                const Last last = last_component(e.path);
                if (last.kind == LastKind::Normal) add(ext_of_name(last.name));
            } else {
                add(ext_of_name(e.name));
            }
            return Action::Continue;
        }
        ++dirs_;
        return Action::Continue;
    }

    dir_walk::Action error(const dir_walk::WalkError& e) override {
        err_ = e.err;
        partial_ = true;
        return dir_walk::Action::Stop;
    }

    int err() const { return err_; }
    // Directories met (links to walked ones included, as the counting has them).
    std::uint64_t dirs() const { return dirs_; }
    // True when the walk left something out that the counting would have seen.
    bool partial() const { return partial_; }

private:
    // A name that is not UTF-8 counts like any other; an extension that is not
    // UTF-8 itself fits no function and is left out of the set.
    void add(std::string_view ext) {
        if (ext.empty() || !is_valid_utf8(ext)) return;
        key_.assign(ext);
        bool ascii = true;
        for (char& c : key_) {
            const auto u = static_cast<unsigned char>(c);
            if (u >= 0x80)
                ascii = false;
            else if (u >= 'A' && u <= 'Z')
                c = static_cast<char>(u + ('a' - 'A'));
        }
        if (!ascii) {
            std::unique_ptr<gchar, decltype(&g_free)> low(
                g_utf8_strdown(ext.data(), static_cast<gssize>(ext.size())), &g_free);
            key_.assign(low.get());
        }
        exts_.insert(key_);  // no copy when already present
    }

    std::uint64_t& count_;
    std::set<std::string>& exts_;
    std::string key_;
    std::uint64_t dirs_ = 0;
    bool partial_ = false;
    int err_ = 0;
};

}  // namespace

// ---- UTF-8 ------------------------------------------------------------------

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const int n = utf8_step(text, i);
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::string to_utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const int n = utf8_step(text, i);
        if (n > 0) {
            out.append(text.data() + i, static_cast<std::size_t>(n));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

// ---- components -------------------------------------------------------------

FileParts split_file_path(const std::string& path) {
    FileParts parts;
    const Last last = last_component(path);
    if (last.kind == LastKind::CurDir || last.kind == LastKind::ParentDir || last.kind == LastKind::Normal)
        parts.parent = std::string(last.parent);
    if (last.kind == LastKind::Normal) {
        parts.stem = std::string(stem_of_name(last.name));
        parts.ext = std::string(ext_of_name(last.name));
    }
    return parts;
}

std::optional<std::string> parent_of(std::string_view path) {
    const Last last = last_component(path);
    if (last.kind == LastKind::None || last.kind == LastKind::Root) return std::nullopt;
    return std::string(last.parent);
}

std::optional<std::string> file_name_of(std::string_view path) {
    const Last last = last_component(path);
    if (last.kind != LastKind::Normal) return std::nullopt;
    return std::string(last.name);
}

std::string join_path(std::string_view dir, std::string_view name) {
    if (!name.empty() && name[0] == '/') return std::string(name);
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out.append(dir);
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return stat_path(path, st);
}

bool is_file(const std::string& path) {
    struct stat st;
    return stat_path(path, st) && S_ISREG(st.st_mode);
}

bool is_dir(const std::string& path) {
    struct stat st;
    return stat_path(path, st) && S_ISDIR(st.st_mode);
}

// ---- directories ------------------------------------------------------------

void create_dir_all(const std::string& dir) {
    if (dir.empty()) return;
    if (has_nul(dir)) throw_os_error(EINVAL);
    // Climb until a directory can be made (or is there), then come back down.
    std::vector<std::string> missing;
    std::string cur = dir;
    for (;;) {
        if (::mkdir(cur.c_str(), 0777) == 0) break;
        const int err = errno;
        if (err == ENOENT) {
            auto parent = parent_of(cur);
            if (!parent || parent->empty()) throw_os_error(err);
            missing.push_back(std::move(cur));
            cur = std::move(*parent);
            continue;
        }
        if (is_dir(cur)) break;
        throw_os_error(err);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0) {
            const int err = errno;
            if (!is_dir(*it)) throw_os_error(err);
        }
    }
}

void make_parent_dirs(const std::string& path) {
    auto parent = parent_of(path);
    if (!parent) throw Error("Failed to get parent dir");
    create_dir_all(*parent);
}

std::vector<std::string> get_sub_dirnames(const std::string& dir) {
    std::vector<std::string> names;
    if (!is_dir(dir)) return names;
    dir_walk::Options opts;
    opts.max_depth = 1;
    dir_walk::walk(
        dir, opts,
        [&](const dir_walk::Entry& e) {
            if (e.depth > 0 && e.kind == dir_walk::Kind::Dir && is_valid_utf8(e.name)) names.emplace_back(e.name);
            return dir_walk::Action::Continue;
        },
        [](const dir_walk::WalkError&) { return dir_walk::Action::Continue; });
    return names;
}

// ---- new names --------------------------------------------------------------

std::string stem_within_name_limit(std::string_view stem, std::size_t tail_bytes) {
    if (stem.size() + tail_bytes <= kMaxNameBytes || tail_bytes >= kMaxNameBytes) return std::string(stem);
    std::size_t keep = kMaxNameBytes - tail_bytes;
    // Back to the first byte of the character that would be cut.
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    return std::string(stem.substr(0, keep == 0 ? stem.size() : keep));
}

std::string get_unique_filepath(const std::string& path, const std::optional<std::string>& dir,
                                const std::optional<std::string>& ext, const std::string& suffix) {
    const FileParts parts = split_file_path(path);
    const std::string& in_ext = ext ? *ext : parts.ext;
    const std::string& in_dir = dir ? *dir : parts.parent;
    // stem<suffix><number>.ext, the stem shortened to leave room for the rest.
    auto name_of = [&](const std::string& stem, const std::string& number) {
        std::string tail = suffix + number;
        if (!in_ext.empty()) tail += "." + in_ext;
        return stem_within_name_limit(stem, tail.size()) + tail;
    };
    const std::string first_name = name_of(parts.stem, "");
    const std::string first = join_path(in_dir, first_name);
    // A name taken by a folder, with no extension asked for, is a folder's
    // name: its number goes at the end ("my.photos-1", not "my-1.photos").
    const bool folder = !ext && is_dir(first);
    std::string out = first;
    for (std::uint64_t n = 1; name_taken(out); ++n) {
        const std::string number = "-" + std::to_string(n);
        out = join_path(in_dir, folder ? stem_within_name_limit(first_name, number.size()) + number
                                       : name_of(parts.stem, number));
    }
    return out;
}

std::string new_temp_file_path(const std::string& dir, const std::string& ext) {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    std::string name(text);
    if (!ext.empty()) {
        name.push_back('.');
        name += ext;
    }
    create_dir_all(dir);
    return join_path(dir, name);
}

bool is_new_temp_file_name(std::string_view name) {
    // xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx, y one of 8, 9, a, b
    if (name.size() < 36 || (name.size() > 36 && (name[36] != '.' || name.size() == 37))) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = name[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return name[14] == '4' && (name[19] == '8' || name[19] == '9' || name[19] == 'a' || name[19] == 'b');
}

// ---- home directory ---------------------------------------------------------

std::optional<std::string> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 1024;
    for (;;) {
        std::vector<char> buf(size);
        struct passwd pw;
        struct passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && size < (1u << 20)) {
            size *= 2;
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
        return std::string(found->pw_dir);
    }
}

namespace {

// The home directory as its bytes, or "" when there is none.
std::string home_text() {
    auto home = home_dir();
    return home ? *home : std::string();
}

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

std::string get_relative_path_with_home_dir(const std::string& path) {
    const std::string home = home_text();
    if (home.empty()) return path;
    if (path == home) return "~";
    // A home of "/" shortens nothing but itself.
    const std::string_view base = without_trailing_slashes(home);
    if (base.empty() || !std::string_view(path).starts_with(base)) return path;
    const std::string_view rest = std::string_view(path).substr(base.size());
    if (rest.empty()) return "~";
    if (rest[0] != '/') return path;  // a sibling such as /home/al2 for /home/al
    return "~" + std::string(rest);
}

std::string get_absolute_path_with_home_dir(const std::string& path) {
    if (!std::string_view(path).starts_with("~/")) return path;
    const std::string home = home_text();
    if (home.empty()) return path;
    std::string out(without_trailing_slashes(home));
    out.append(path, 1);
    return out;
}

// ---- extensions and markers -------------------------------------------------

namespace {

// One top-level path of the extension walk. `dirs` and `complete` tell what the
// counting would find: when the walk left nothing out, its own files and
// directories are exactly the ones the counting would see.
void handle_a_path(const std::string& path, std::uint64_t& file_count, std::set<std::string>& exts,
                   std::uint64_t& dirs, bool& complete) {
    ExtCollector collector(file_count, exts);
    dir_walk::walk(path, collector);
    dirs += collector.dirs();
    if (collector.partial()) complete = false;
    if (collector.err() != 0) throw_os_error(collector.err());
}

}  // namespace

void get_all_ext_handle_a_path(const std::string& path, std::uint64_t& file_count, std::set<std::string>& exts) {
    std::uint64_t dirs = 0;
    bool complete = true;
    handle_a_path(path, file_count, exts, dirs, complete);
}

std::set<std::string> get_all_extensions(const std::set<std::string>& paths, std::uint32_t limit_walk_file) {
    if (log::enabled(log::Level::Debug, kTarget)) {
        std::string shown = "{";
        for (const auto& p : paths) {
            if (shown.size() > 1) shown += ", ";
            shown += json::debug_str(p);
        }
        shown += "}";
        DV_DEBUG(kTarget, "get_all_extensions for paths: {}. limit_walk_file: {}", shown, limit_walk_file);
    }

    std::set<std::string> exts;
    std::uint64_t file_count = 0, walked_dirs = 0;
    bool complete = true;
    std::size_t visited = 0;
    for (const auto& p : paths) {
        ++visited;
        try {
            handle_a_path(p, file_count, exts, walked_dirs, complete);
        } catch (const Error&) {
            // An unreadable directory ends this path only; what it found stays.
        }
        if (file_count >= limit_walk_file) break;
    }
    if (visited < paths.size()) complete = false;

    if (paths.size() > 1) exts.insert(kMarkerPaths);
    std::uint64_t files = file_count, dirs = walked_dirs;
    if (!complete) {
        // The walk stopped short somewhere: count the selection on its own.
        files = dirs = 0;
        count_files_and_dirs_to_check_bulk::count_files_and_dirs(paths, files, dirs);
    }
    if (files == 1) exts.insert(kMarkerFile);
    if (files > 1) exts.insert(kMarkerFiles);
    if (dirs == 1) exts.insert(kMarkerDir);
    if (dirs > 1) exts.insert(kMarkerDirs);
    return exts;
}

namespace count_files_and_dirs_to_check_bulk {

namespace {

bool enough(std::uint64_t files, std::uint64_t dirs) { return files >= 2 && dirs >= 2; }

void count_path(const std::string& path, std::uint64_t& files, std::uint64_t& dirs) {
    using dir_walk::Action;
    dir_walk::walk(
        path, {},
        [&](const dir_walk::Entry& e) {
            if (enough(files, dirs)) return Action::Stop;
            if (e.kind == dir_walk::Kind::Dir) {
                ++dirs;
            } else if (e.kind == dir_walk::Kind::File) {
                ++files;
            }
            return Action::Continue;
        },
        // An unreadable listing is skipped; the counting goes on.
        [](const dir_walk::WalkError&) { return Action::Continue; });
}

template <typename Paths>
void count_all(const Paths& paths, std::uint64_t& files, std::uint64_t& dirs) {
    for (const auto& p : paths) {
        if (enough(files, dirs)) return;
        count_path(p, files, dirs);
    }
}

}  // namespace

void count_files_and_dirs(const std::vector<std::string>& paths, std::uint64_t& files, std::uint64_t& dirs) {
    count_all(paths, files, dirs);
}

void count_files_and_dirs(const std::set<std::string>& paths, std::uint64_t& files, std::uint64_t& dirs) {
    count_all(paths, files, dirs);
}

}  // namespace count_files_and_dirs_to_check_bulk

}  // namespace dalvern::thelib::file_path
