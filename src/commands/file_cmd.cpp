/*
 * Carries out the file commands: moving, copying, clearing, inspecting, splitting, joining,
 * counting, reading, writing and hashing. The handlers take JSON parameters, check them, call
 * thelib or the system, and answer with a CommandResult; failures leave as exceptions. Nothing is
 * kept between calls except a counter for temporary link names. Copied links, copied files and
 * written files are prepared under a replacement object or temporary name and put in place as the
 * last step. The Base64 functions let read_file and write_file carry arbitrary bytes inside JSON
 * text.
 */
#include "commands/file_cmd.h"

#include "commands/command_router.h"
#include "commands/utils.h"
#include "thelib/base/error.h"
#include "thelib/base/regex.h"
#include "thelib/file_attribute.h"
#include "thelib/file_binary.h"
#include "thelib/file_count.h"
#include "thelib/file_move.h"
#include "thelib/file_path.h"
#include "thelib/hash.h"
#include "thelib/io/atomic_file.h"
#include "thelib/io/dir_walk.h"
#include "thelib/io/fd.h"
#include "thelib/json.h"
#include "thelib/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <vector>

namespace dalvern::commands::file_cmd {

namespace {

constexpr const char* kTarget = "dalvern::commands::file_cmd";

namespace fp = thelib::file_path;
namespace fb = thelib::file_binary;
using utils::get_string_val_from_params;
using thelib::fd::UniqueFd;

std::string input_path(const Json& params) { return get_string_val_from_params({"input_file", "input_path"}, params); }
std::string output_path(const Json& params) {
    return get_string_val_from_params({"output_file", "output_path"}, params);
}

using thelib::json::find_key;

// Creates the missing parent directory of `out` (with its ancestors); a bare file
// name has none.
void create_missing_parent(const std::string& out) {
    const auto parent = fp::parent_of(out);
    if (parent && !parent->empty() && !fp::path_exists(*parent)) fp::create_dir_all(*parent);
}

// ---- Base64 -------------------------------------------------------------------

constexpr unsigned char kInvalid = 0xff;

// One entry for each possible byte, so a lookup needs no range check. Symbols map to 0 through 63
// ('A' to 0, '/' to 63), which cannot collide with kInvalid. '=' is kInvalid too, so the decoder
// has to handle padding before it looks a byte up.
constexpr std::array<unsigned char, 256> make_decode_table() {
    std::array<unsigned char, 256> t{};
    for (auto& v : t) v = kInvalid;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (unsigned char i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}
constexpr auto kDecode = make_decode_table();

// The byte is printed as a number, not as a character: a line feed at offset 4 reads "Invalid
// symbol 10, offset 4."
[[noreturn]] void invalid_symbol(std::size_t offset, unsigned char byte) {
    throw Error(fmt::format("Invalid symbol {}, offset {}.", byte, offset));
}

// ---- files.clear ------------------------------------------------------------------

std::vector<thelib::regex::Regex> compile_patterns(const Json& list, const char* what) {
    std::vector<thelib::regex::Regex> out;
    for (const auto& entry : list) {
        // An entry that is not a non-empty string ends the whole command instead of being skipped.
        // Since the patterns are compiled before the walk starts, no file has been removed by
        // then.
        if (!entry.is_string() || entry.get_ref<const std::string&>().empty())
            throw Error(fmt::format("Invalid include {} patterns:{}", what, thelib::json::debug(entry)));
        try {
            out.emplace_back(entry.get_ref<const std::string&>());
        } catch (const thelib::regex::RegexError& e) {
            throw Error(fmt::format("Invalid include {} patterns:{},error:{}", what, thelib::json::debug(entry),
                                    e.debug()));
        }
    }
    return out;
}

// False for an empty list, so files.clear without any pattern removes nothing.
bool any_match(const std::vector<thelib::regex::Regex>& patterns, std::string_view text) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const auto& re) { return re.is_match(text); });
}

}  // namespace

// ---- Base64 -----------------------------------------------------------------------

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three bytes: 3 bytes give 4 characters, 4 bytes
    // give (4 + 2) / 3 * 4 = 8, and no bytes give an empty string.
    out.resize((bytes.size() + 2) / 3 * 4);
    // In blocks whose length is a multiple of 3, so only the last one is padded.
    constexpr std::size_t kBlock = 3 * 1024 * 1024;
    std::size_t in = 0, at = 0;
    while (in < bytes.size()) {
        const std::size_t n = std::min(kBlock, bytes.size() - in);
        // EVP_EncodeBlock takes its length as an int, which is another reason to go block by
        // block. It also writes a NUL after its output and leaves it out of the returned count:
        // the next block overwrites that NUL, and the last one falls on the string's own
        // terminator.
        const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                            reinterpret_cast<const unsigned char*>(bytes.data() + in),
                                            static_cast<int>(n));
        in += n;
        at += static_cast<std::size_t>(written);
    }
    return out;
}

// Strict decoding: only the standard alphabet, no white space, and padding to a multiple of four
// is required. Whole groups are decoded in a fast loop and the last group on its own, since only
// there may '=' appear. Empty text gives empty bytes. Each error names the offset in the whole
// text, not in the group.
std::string base64_decode(std::string_view text) {
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;
    auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // A lone trailing symbol that is not in the alphabet (a line feed, say) is
    // reported before anything else.
    if (rem == 1 && byte_at(len - 1) != '=' && kDecode[byte_at(len - 1)] == kInvalid)
        invalid_symbol(len - 1, byte_at(len - 1));

    // Whole quads before the last group; the last group may hold padding.
    const std::size_t body = rem == 0 ? (len >= 4 ? len - 4 : 0) : len - rem;
    std::string out;
    out.reserve(len / 4 * 3 + 3);
    // Padding is refused in these groups because '=' is kInvalid in the table: "QQ==QQ==" has a
    // body of 4 and fails with symbol 61 at offset 2.
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const unsigned char m = kDecode[byte_at(i + k)];
            if (m == kInvalid) invalid_symbol(i + k, byte_at(i + k));
            // Four symbols of 6 bits build up 24 bits, the first symbol highest. "TWFu" gives 19,
            // 22, 5 and 46, which come out below as the three bytes "Man".
            v = (v << 6) | m;
        }
        out.push_back(static_cast<char>(v >> 16));
        out.push_back(static_cast<char>(v >> 8));
        out.push_back(static_cast<char>(v));
    }

    // The last group is only collected here and judged afterwards: morsel_count is the number of
    // real symbols, padding the number of '=' signs, and first_padding the place of the first '='
    // within the group. Morsels that are not filled stay zero, which the bit check below relies
    // on.
    std::size_t morsel_count = 0, padding = 0, first_padding = 0;
    unsigned char last_symbol = 0;
    std::array<unsigned char, 4> morsels{};
    for (std::size_t k = 0; body + k < len; ++k) {
        const unsigned char b = byte_at(body + k);
        if (b == '=') {
            // Padding may only follow two or three symbols of the group.
            if (k < 2) invalid_symbol(body + (padding > 0 ? first_padding : k), b);
            if (padding == 0) first_padding = k;
            ++padding;
            continue;
        }
        // A symbol after padding is blamed on the padding: "QQ=Q" reports the '=' at offset 2, not
        // the 'Q' at offset 3.
        if (padding > 0) invalid_symbol(body + first_padding, '=');
        last_symbol = b;
        const unsigned char m = kDecode[b];
        if (m == kInvalid) invalid_symbol(body + k, b);
        morsels[morsel_count++] = m;
    }
    // One symbol holds 6 bits, too few for a byte. "QUJDR" has a body of 4 and one symbol left
    // over, so it reports length 5. Empty text is let through.
    if (len > 0 && morsel_count < 2) throw Error(fmt::format("Invalid input length: {}", body + morsel_count));
    // Padding may not be left out: "QQ" counts 2 and "QQ=" counts 3, so both fail, while "QQ=="
    // counts 4.
    if ((padding + morsel_count) % 4 != 0) throw Error("Invalid padding");

    // Two symbols carry 12 bits and give 1 byte, three carry 18 and give 2, four carry 24 and give
    // 3.
    const std::size_t tail_bytes = morsel_count * 6 / 8;
    // The symbols are packed against the top of the 32 bits, so the bytes can be taken from the
    // top down and whatever is left over lies below them.
    const std::uint32_t tail = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                               (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
    // Bits beyond the bytes the group encodes must be zero.
    const std::uint32_t unused = tail_bytes >= 4 ? 0 : ~std::uint32_t{0} >> (tail_bytes * 8);
    // This keeps one spelling for each byte sequence. "QQ==" packs to 0x41000000, whose low 24
    // bits are zero, and gives "A". "QR==" packs to 0x41100000 and is refused as symbol 82 at
    // offset 1, although it would yield the same byte.
    if (morsel_count > 0 && (tail & unused) != 0)
        throw Error(fmt::format("Invalid last symbol {}, offset {}.", last_symbol, body + morsel_count - 1));
    for (std::size_t i = 0; i < tail_bytes; ++i) out.push_back(static_cast<char>(tail >> (24 - 8 * i)));
    return out;
}

// ---- handlers -----------------------------------------------------------------------

CommandResult rename_file(const Json& params) {
    const std::string in = input_path(params);
    const std::string out = output_path(params);
    // Both paths are checked before the output's parent is created, so a path refused here leaves
    // no new folder behind.
    fb::check_path(in);
    fb::check_path(out);
    // rename() does not create folders and would fail with ENOENT if the parent of the output were
    // missing.
    create_missing_parent(out);
    if (::rename(in.c_str(), out.c_str()) != 0) {
        const int err = errno;
        // Only a move to another file system is done by copying (a whole
        // folder too); any other failure is the answer.
        if (err != EXDEV) throw_os_error(err);
        thelib::file_move::move_by_copy(in, out);
    }
    CommandResult result;
    result.add_output_path(out);
    return result;
}

namespace {

// The kind of an entry that is neither a file, a folder nor a link.
const char* special_kind(mode_t mode) {
    // The caller has already dealt with files, folders and links, so what remains after these two
    // tests is a character or block device.
    if (S_ISFIFO(mode)) return "fifo";
    if (S_ISSOCK(mode)) return "socket";
    return "device";
}

// A link at `out` with the target text of the link `in` (whose status is `st`),
// made beside it and renamed over whatever file or link is there.
void copy_link(const std::string& in, const struct stat& st, const std::string& out) {
    // For a link, lstat gives the length of its target text as st_size. Some links, such as those
    // under /proc, report 0, so a buffer of 256 is the starting guess for them.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
    for (;;) {
        const ssize_t n = ::readlink(in.c_str(), target.data(), target.size());
        if (n < 0) throw_os_error(errno);
        // readlink cuts a long target short without an error, so a completely filled buffer proves
        // nothing. Only a count below the buffer size is accepted: a target of 10 characters fills
        // the first buffer of 10, is read again into 20, and is then known to be whole.
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    struct stat there;
    // A link cannot be renamed over a folder. Testing for it first gives the same EISDIR without
    // creating a temporary link that would have to be removed again.
    if (::lstat(out.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) throw_os_error(EISDIR);
    const auto parent = fp::parent_of(out);
    const std::string dir = parent && !parent->empty() ? *parent + "/" : std::string();
    const std::string name = fp::file_name_of(out).value_or(out);
    // Shared by all calls in the process and atomic, so each attempt draws a new number, also when
    // calls run at the same time. The process id in the name keeps other processes apart.
    static std::atomic<std::uint64_t> counter{0};
    for (int attempt = 0;; ++attempt) {
        const std::string temp =
            dir + thelib::atomic_file::temp_name_beside(name, ::getpid(), ++counter);
        if (::symlink(target.c_str(), temp.c_str()) != 0) {
            // symlink() does not replace an existing entry, so EEXIST means that the temporary
            // name is taken. The next round draws another number; after 100 such retries the error
            // is passed on.
            if (errno == EEXIST && attempt < 100) continue;
            throw_os_error(errno);
        }
        if (::rename(temp.c_str(), out.c_str()) != 0) {
            // Saved first because the unlink below may change errno, and the caller should learn
            // why the rename failed.
            const int err = errno;
            ::unlink(temp.c_str());
            throw_os_error(err);
        }
        return;
    }
}

}  // namespace

// Copies one entry. With no_follow, a link, a folder or a special file is handled as that entry
// and returns early, with its kind as the content. A regular file, and any input without
// no_follow, goes on to the byte copy, which leaves the content unset. Filling a copied folder is
// up to the caller.
CommandResult copy_file(const Json& params) {
    const std::string in = input_path(params);
    const std::string out = output_path(params);
    fb::check_path(in);
    fb::check_path(out);
    bool no_follow = false;
    if (const Json* v = find_key(params, "no_follow")) {
        if (!v->is_boolean()) throw Error("no_follow must be a boolean");
        no_follow = v->get<bool>();
    }
    CommandResult result;
    result.add_output_path(out);
    try {
        if (no_follow) {
            // The entry itself, as `cp -r` copies what lies inside a folder.
            struct stat st;
            // lstat and not stat, because stat would describe the target of a link and the link
            // branch could not be reached.
            if (::lstat(in.c_str(), &st) != 0) throw_os_error(errno);
            if (S_ISLNK(st.st_mode)) {
                create_missing_parent(out);
                copy_link(in, st, out);
                result.content = "link";
                return result;
            }
            if (S_ISDIR(st.st_mode)) {
                // Its permission bits (before the creation mask), and always
                // writable by its owner, who fills it next.
                create_missing_parent(out);
                // Owner rights are added so that files can be put into the copy of a read-only
                // folder: 0555 becomes 0755 before the creation mask is applied.
                if (::mkdir(out.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) {
                    const int err = errno;
                    // mkdir answers EEXIST for any kind of entry at that path. A folder that is
                    // already there is accepted with the permissions it has, so a copy can go into
                    // an existing tree; anything else is an error.
                    if (err != EEXIST || !fp::is_dir(out)) throw_os_error(err);
                }
                result.content = "dir";
                return result;
            }
            if (!S_ISREG(st.st_mode)) {
                // A FIFO, a socket or a device is not copied.
                result.status = "ignored";
                // The output path was added before the kind of the input was known. Nothing is
                // created in this case, so it is taken out again.
                result.output_paths.clear();
                result.content = special_kind(st.st_mode);
                return result;
            }
        }
        create_missing_parent(out);
        if (fp::is_dir(in)) throw Error("Not a file");
        // Only a regular file is copied, and only the bytes it had when opened: a
        // FIFO or a device is refused at once instead of holding the call.
        struct stat src_st;
        // src_st belongs to the opened file, and the mode, the same-file test and the number of
        // bytes to copy below are all taken from it, not from another look at the path.
        UniqueFd src = thelib::fd::open_regular_file(in, &src_st);

        // The copy goes to a temporary file beside the output, renamed over it
        // once complete: an interrupted copy never leaves the output half-written.
        thelib::atomic_file::ReplaceOptions options;
        options.mode = src_st.st_mode & 07777;
        // The device and inode numbers together identify a file whatever path led to it, so
        // comparing path texts would not be enough. src_st is captured by reference and has to
        // outlive dst.
        options.check_existing = [&](const struct stat& st) {
            // The same path, a hard link or a symbolic link to the input.
            if (st.st_dev == src_st.st_dev && st.st_ino == src_st.st_ino)
                throw Error("Source and destination are the same file");
        };
        thelib::atomic_file::Replacement dst(out, options);
        ::posix_fadvise(src.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        fb::copy_bytes(src.get(), dst.fd(), static_cast<std::uint64_t>(src_st.st_size));
        dst.commit();
    } catch (const Error& e) {
        // Covers every step above, creating folders and links included. When full_disk_text has a
        // text for this error and output, that text replaces the original one; otherwise the same
        // exception goes on unchanged.
        if (auto text = fb::full_disk_text(e, out)) throw Error(*text);
        throw;
    }
    return result;
}

// Removes files and links whose name or path matches a pattern, and answers how many. The places
// to search come from the first of input_paths, paths, input_dir and input_file that yields a
// non-empty list; the sources are not merged. Folders themselves are not removed. There is no
// undo: an error part way leaves the earlier removals done.
CommandResult clear_files(const Json& params) {
    Json list = Json::array();
    if (const Json* v = find_key(params, "input_paths")) {
        if (!v->is_array()) throw Error("input_paths must be an array");
        list = *v;
    }
    // An empty input_paths array counts as not given, so the next source gets its turn.
    if (list.empty()) {
        if (const Json* v = find_key(params, "paths")) {
            if (!v->is_array()) throw Error("paths must be an array");
            list = *v;
        }
    }
    if (list.empty())
        if (const Json* v = find_key(params, "input_dir")) list = Json::array({*v});
    if (list.empty())
        if (const Json* v = find_key(params, "input_file")) list = Json::array({*v});
    if (list.empty()) throw Error("Missing parameter `input_paths`");

    std::vector<std::string> paths;
    // Unusable entries are passed over in silence, after the test for an empty list. A list of
    // [""] is therefore no missing parameter: it leaves no path to walk and the answer is 0.
    for (const auto& item : list)
        if (item.is_string() && !item.get_ref<const std::string&>().empty())
            paths.push_back(item.get<std::string>());

    Json name_list = Json::array(), path_list = Json::array();
    // When includes is absent or not an object, both lists stay empty and no file can match. The
    // same holds for a pattern list that is not an array.
    if (const Json* includes = find_key(params, "includes"); includes && includes->is_object()) {
        if (auto it = includes->find("name_patterns"); it != includes->end() && it->is_array()) name_list = *it;
        if (auto it = includes->find("path_patterns"); it != includes->end() && it->is_array()) path_list = *it;
    }
    const auto name_patterns = compile_patterns(name_list, "name");
    const auto path_patterns = compile_patterns(path_list, "path");

    namespace dw = thelib::dir_walk;
    std::uint64_t count = 0;
    for (const auto& path : paths) {
        // Carries errno out of the callback: the callback stops the walk, and the exception is
        // thrown only after walk() has returned. The remaining paths are then not visited.
        int failure = 0;
        dw::walk(
            path, dw::Options{},
            [&](const dw::Entry& e) {
                // A link to a folder is handled as the link: matched by its own
                // name and removed itself, never walked into (the walk does not
                // enter it), so nothing outside the given folders is touched.
                const bool folder_link = e.link && e.kind == dw::Kind::Dir;
                // Missing, a folder or a special file: nothing to remove.
                if (e.kind != dw::Kind::File && !folder_link) return dw::Action::Continue;
                // At depth 0 the entry is the given path itself, so its name is cut from the path.
                // This lets a single file given as input be matched by name like one found inside
                // a folder.
                const std::string name =
                    e.depth == 0 ? fp::file_name_of(e.path).value_or(std::string()) : std::string(e.name);
                // One match of either sort is enough; the name patterns and path patterns do not
                // both have to agree.
                if (!any_match(name_patterns, name) && !any_match(path_patterns, e.path)) return dw::Action::Continue;
                const std::string victim(e.path);
                if (::unlink(victim.c_str()) != 0) {
                    failure = errno;
                    return dw::Action::Stop;
                }
                ++count;
                return dw::Action::Continue;
            },
            [&](const dw::WalkError& err) {
                // Trouble with reading a folder or an entry is logged and the walk goes on, unlike
                // a failed unlink, which ends the command. The count may thus be returned although
                // parts of the tree were not seen.
                const std::string text = thelib::json::debug_str(os_error_text(err.err));
                if (err.site == dw::ErrorSite::OpenDir)
                    DV_ERROR(kTarget, "Error reading directory:{},error:{}", thelib::json::debug_str(err.path), text);
                else
                    DV_ERROR(kTarget, "Error reading entry:{}", text);
                return dw::Action::Continue;
            });
        if (failure) throw_os_error(failure);
    }

    CommandResult result;
    result.content = count;
    result.message = std::to_string(count);
    return result;
}

CommandResult get_basic_info(const Json& params) {
    CommandResult result;
    result.content = thelib::file_attribute::get_basic(input_path(params));
    return result;
}

CommandResult get_metadata_info(const Json& params) {
    CommandResult result;
    result.content = thelib::file_attribute::get_metadata(input_path(params));
    return result;
}

CommandResult split_file_in_bytes(const Json& params) {
    const std::string in = input_path(params);
    std::uint64_t chunk_size = fb::kDefaultChunkSize;
    if (const Json* v = find_key(params, "chunk_size")) {
        // The JSON value may be stored as unsigned or signed, and either is taken if it is not
        // negative. -1, 1.5 and "10" all give the same error.
        if (v->is_number_unsigned())
            chunk_size = v->get<std::uint64_t>();
        else if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
            chunk_size = static_cast<std::uint64_t>(v->get<std::int64_t>());
        else
            throw Error("chunk_size must be an integer");
    }
    const std::string output_dir = get_string_val_from_params({"output_dir"}, params);
    CommandResult result;
    result.output_paths = fb::split_in_bytes(in, chunk_size, output_dir);
    return result;
}

CommandResult join_files_in_bytes(const Json& params) {
    const std::string in = input_path(params);
    // Drops every trailing ".001", not only one: "a.zip.001" gives "a.zip", and so does
    // "a.zip.001.001".
    auto strip = [](std::string text) {
        while (text.size() >= 4 && text.compare(text.size() - 4, 4, ".001") == 0) text.resize(text.size() - 4);
        return text;
    };
    if (in.size() < 4 || in.compare(in.size() - 4, 4, ".001") != 0) throw Error("Not found .001 file");
    std::string out;
    if (const Json* v = find_key(params, "output_file")) {
        if (!v->is_string()) throw Error("Invalid parameter `output_file`");
        out = v->get<std::string>();
    }
    // An empty output_file counts as not given, and the joined file then takes the name of the
    // first part without its suffix.
    if (out.empty()) out = strip(in);

    // A split cut short while its parts took their names is finished first, so
    // that the group is the one set or the other, never a mix.
    fb::finish_interrupted_split(in);
    const auto parts = fb::discover_parts(in);
    if (parts.empty()) throw Error("Not found .001 file");
    // A set with a part lost from its middle would join into a short file.
    fb::check_no_missing_part(in, parts.size());
    CommandResult result;
    result.add_output_path(fb::join_in_bytes(parts, out));
    return result;
}

// Entries that are not non-empty strings are skipped, as in clear_files. An empty array is
// accepted here, though, and only a missing or wrongly typed parameter is an error.
CommandResult count_files(const Json& params) {
    const Json* v = find_key(params, "input_paths");
    if (!v) throw Error("`input_paths` is required");
    if (!v->is_array()) throw Error("`input_paths` must be an array");
    std::vector<std::string> paths;
    for (const auto& item : *v)
        if (item.is_string() && !item.get_ref<const std::string&>().empty())
            paths.push_back(item.get<std::string>());
    CommandResult result;
    result.content = thelib::file_count::count_in_paths(paths);
    return result;
}

CommandResult get_file_name(const Json& params) {
    const auto name = fp::file_name_of(input_path(params));
    if (!name) throw Error("Invalid file name");
    CommandResult result;
    result.content = *name;
    return result;
}

CommandResult get_file_extension(const Json& params) {
    CommandResult result;
    result.content = fp::split_file_path(input_path(params)).ext;
    return result;
}

// Answers the whole content of one file as text, as Base64 or as an array of numbers. The format
// is checked before the file is opened.
CommandResult read_file(const Json& params) {
    const std::string in = input_path(params);
    // A FIFO or a device is there, but is not a file to read: it is refused
    // below, when it is opened, without waiting on it.
    if (!fp::path_exists(in) || fp::is_dir(in)) throw Error(fmt::format("File not found: '{}'", in));
    std::string format = "text";
    if (const Json* v = find_key(params, "format")) {
        if (!v->is_string()) throw Error("format must be a string");
        format = v->get<std::string>();
    }
    if (format != "text" && format != "base64" && format != "bytes")
        throw Error(fmt::format("Invalid format: '{}'. Must be 'text', 'base64' or 'bytes'", format));

    struct stat st;
    // The size comes from the opened file, so it belongs to the same file as the bytes read below
    // even if the path is given to another file meanwhile.
    const UniqueFd fd = thelib::fd::open_regular_file(in, &st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Tested before the buffer is allocated, so a huge file does not cost the memory first. A file
    // of exactly kMaxReadSize bytes is still read.
    if (size > kMaxReadSize) throw Error(fmt::format("File too large: {} bytes", size));
    // The bytes the file had when it was opened; what is appended meanwhile is
    // left for a later read.
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size));
    // Shrinks the buffer to what was really read. Without this, a file cut short after it was
    // opened would answer with zero bytes at its end.
    bytes.resize(thelib::fd::read_full(fd.get(), bytes.data(), bytes.size()));

    CommandResult result;
    if (format == "text") {
        // A JSON string has to be UTF-8, so other content is refused and not altered; the formats
        // base64 and bytes can carry any file.
        if (!fp::is_valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
        result.content = std::move(bytes);
    } else if (format == "base64") {
        result.content = base64_encode(bytes);
    } else {
        Json array = Json::array();
        // Reserves room in the array's underlying vector, so that it does not grow again and again
        // while one JSON number is added per byte.
        array.get_ref<Json::array_t&>().reserve(bytes.size());
        // Read as unsigned char so that a byte of 0xff becomes 255 and not -1.
        for (unsigned char b : bytes) array.push_back(b);
        result.content = std::move(array);
    }
    return result;
}

CommandResult write_file(const Json& params) {
    const std::string out = output_path(params);
    std::string format = "text";
    if (const Json* v = find_key(params, "format")) {
        if (!v->is_string()) throw Error("format must be a string");
        format = v->get<std::string>();
    }
    const Json* content = find_key(params, "content");
    if (!content) throw Error("content is required");
    fb::check_path(out);
    fp::make_parent_dirs(out);

    // The bytes are completed before the output is opened for replacement. Content of the wrong
    // type or with bad Base64 thus leaves an existing output as it was; only the parent folders
    // may have been made by then.
    std::string bytes;
    if (format == "text" || format == "base64") {
        if (!content->is_string()) throw Error("content must be a string");
        const auto& text = content->get_ref<const std::string&>();
        bytes = format == "text" ? text : base64_decode(text);
    } else if (format == "bytes") {
        if (!content->is_array()) throw Error("content must be an array");
        bytes.reserve(content->size());
        for (const auto& item : *content) {
            // Each item gives exactly one byte, so the length of the file equals that of the
            // array. Whole numbers are taken modulo 256 (300 becomes 44), and a negative,
            // fractional or non-numeric item becomes 0.
            unsigned char b = 0;
            if (item.is_number_unsigned())
                b = static_cast<unsigned char>(item.get<std::uint64_t>() % 256);
            else if (item.is_number_integer() && item.get<std::int64_t>() >= 0)
                b = static_cast<unsigned char>(item.get<std::int64_t>() % 256);
            bytes.push_back(static_cast<char>(b));
        }
    } else {
        throw Error(fmt::format("Invalid format: '{}'. Must be 'text', 'base64' or 'bytes'", format));
    }

    // Through a temporary file renamed over the output (see io/atomic_file.h for
    // the files that are written in place).
    thelib::atomic_file::Replacement file(out);
    thelib::fd::write_all(file.fd(), bytes);
    // Has to follow the last write, since this is the step that puts the finished content in
    // place.
    file.commit();
    CommandResult result;
    result.add_output_path(out);
    return result;
}

CommandResult hash_file(const Json& params) {
    const std::string in = input_path(params);
    std::string name = "md5";
    if (const Json* v = find_key(params, "hash_type")) {
        if (!v->is_string()) throw Error("hash_type must be a string");
        name = v->get<std::string>();
    }
    // The hash name is settled before the file is looked at, so an unknown name is reported even
    // when the file is missing as well. Without hash_type the name is "md5".
    const auto type = thelib::hash::parse_hash_type(name);
    if (!type) throw Error(fmt::format("Invalid hash type: '{}'", name));
    fb::check_path(in);
    CommandResult result;
    result.content = thelib::hash::hash_file(in, *type);
    return result;
}

}  // namespace dalvern::commands::file_cmd

// file.rename and path.rename lead to the same handler, which moves files and folders alike. The
// names are fully qualified because the macro is used outside the namespace.
DV_REGISTER_COMMANDS({
    {"file.rename", dalvern::commands::file_cmd::rename_file},
    {"path.rename", dalvern::commands::file_cmd::rename_file},
    {"file.copy", dalvern::commands::file_cmd::copy_file},
    {"files.clear", dalvern::commands::file_cmd::clear_files},
    {"file.info.basic", dalvern::commands::file_cmd::get_basic_info},
    {"file.info.metadata", dalvern::commands::file_cmd::get_metadata_info},
    {"file.binary.split", dalvern::commands::file_cmd::split_file_in_bytes},
    {"file.binary.join", dalvern::commands::file_cmd::join_files_in_bytes},
    {"file.count_files", dalvern::commands::file_cmd::count_files},
    {"file.get_name", dalvern::commands::file_cmd::get_file_name},
    {"file.get_extension", dalvern::commands::file_cmd::get_file_extension},
    {"file.read", dalvern::commands::file_cmd::read_file},
    {"file.write", dalvern::commands::file_cmd::write_file},
    {"file.hash", dalvern::commands::file_cmd::hash_file},
});
