#pragma once
// Zip archives: a reader of our own (central directory with ZIP64; entries
// stored, Deflate, Deflate64, bzip2, LZMA or Zstandard, each checked against its
// CRC-32) and `unzip_to`, which unpacks an archive into a folder.
//
// Safety of unpacking:
// - every entry name becomes a safe relative path (no root, no "." or ".."
//   components, backslashes read as separators), so nothing lands outside the
//   output folder;
// - inside the output folder every component is opened with O_NOFOLLOW, so a
//   symbolic link already present there is never followed;
// - a symbolic-link entry becomes a regular file holding the link's target text;
// - every offset and size is checked against the archive file, and an entry's
//   decompression stops at its declared size.
//
// Failures take back what the run made: the files it gave new names and the
// folders it created (the output folder too); what the user had stays.
//
// A new output folder is filled under a hidden temporary name beside it (the
// form of atomic_file::temp_name_beside, with the process id) and renamed to
// its name only when complete, never over a folder that appeared meanwhile:
// an interrupted run leaves no folder that looks whole. The next run beside
// it, like every write beside it, removes that leftover.
//
// Interruptions never destroy what was there: every entry is written into a
// temporary file and only then given its name, so a file appears whole or not
// at all, and a file already at an entry's place is replaced in one rename
// (or, with more than one hard link, rewritten in place so the other names keep
// seeing it). Where a rename alone does not order the data before the rename
// on disk (anything but ext4 in its default modes), a replacing file is synced
// first.
//
// Speed: a few threads decode the file entries and write them into their
// temporary files, in parallel; the calling thread names them in archive
// order, so a failure still leaves exactly the entries before it on disk.
#include "thelib/base/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dalvern::thelib::compress {

// Caps for archives from untrusted places (the pack updater). Both are checked
// against the central directory before anything is written; the declared sizes
// bound what is written, since decompression stops at them.
struct UnzipLimits {
    uint64_t max_total_bytes = UINT64_MAX;  // sum of the entries' unpacked sizes
    uint64_t max_entries = UINT64_MAX;
};

// Unpacks every entry of the archive at `zip_path` into `out_dir`, which is
// created with its missing ancestors. Only a regular file is read as the
// archive ("Failed to open file {}: Not a regular file: '{}'" otherwise),
// without ever waiting on a FIFO or a device. Throws dalvern::Error with one of:
//   "Failed to create directory {}: {}", "Failed to open file {}: {}",
//   "Failed to read zip archive {}: {}", "Failed to create file {}: {}",
//   "Failed to copy file {}: {}" (quoted path, detailed error), or an entry's
//   ZipError text unchanged (for instance "unsupported Zip archive: Password
//   required to decrypt file"). A run that fails removes the files and folders
//   it made, the output folder included; what was there before stays (a file
//   an earlier entry replaced keeps the entry's content).
void unzip_to(const std::string& zip_path, const std::string& out_dir, const UnzipLimits& limits = {});

// Choices that unpacking makes from the file system, overridden by tests.
struct UnpackTestSettings {
    // Sync a file before it replaces another (true) or never (false); nullopt:
    // as the file system needs, as normal.
    std::optional<bool> sync_before_replace;
    // Write into named temporary files, as where the file system has no
    // files without a name.
    bool named_temp_files = false;
};
void set_unpack_test_settings(const UnpackTestSettings& settings);

// The detailed form of a file-system error: its message, number and kind, as in
// "No such file or directory (os error 2, kind: not found)".
std::string detailed_os_error(int err);

// An error of the archive reader. what() is the plain form:
//   "i/o error: No such file or directory (os error 2)"
//   "invalid Zip archive: Invalid local file header"
//   "unsupported Zip archive: Compression method not supported"
//   "specified file not found in archive", "The password provided is incorrect"
class ZipError : public Error {
public:
    enum class Kind { Io, InvalidArchive, UnsupportedArchive, FileNotFound, InvalidPassword };

    ZipError(Kind kind, std::string description);
    static ZipError io(int err);

    Kind kind() const { return kind_; }
    // The plain form, with an i/o error's number and kind spelled out.
    const std::string& detailed() const { return detailed_; }

private:
    Kind kind_;
    std::string detailed_;
};

// Thrown while an entry's bytes are read: damaged compressed data, a CRC-32
// mismatch, data cut short, a read error. what() is the short text ("Invalid
// checksum"), detailed() adds the kind ("Invalid checksum (kind: invalid data)").
class ZipDataError : public Error {
public:
    ZipDataError(std::string text, std::string detailed) : Error(std::move(text)), detailed_(std::move(detailed)) {}
    static ZipDataError invalid_data(const std::string& text);
    static ZipDataError unexpected_eof(const std::string& text);
    static ZipDataError os(int err);
    const std::string& detailed() const { return detailed_; }

private:
    std::string detailed_;
};

// Compression methods the reader decompresses.
enum Method : uint16_t {
    kStored = 0,
    kDeflate = 8,
    kDeflate64 = 9,
    kBzip2 = 12,
    kLzma = 14,
    kZstd = 93,
};

// One entry of the central directory.
struct ZipEntry {
    std::string name;       // decoded by decode_entry_name
    std::string safe_path;  // safe_relative_path(name)
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc32 = 0;
    uint64_t compressed_size = 0;
    uint64_t size = 0;  // unpacked
    uint64_t header_offset = 0;
    uint64_t data_offset = 0;  // where the packed data starts in the file
    uint32_t external_attributes = 0;

    bool is_dir() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
    bool encrypted() const { return (flags & 1) != 0; }
};

// Yields an entry's decompressed bytes; checks the CRC-32 when the declared
// size has been delivered. Throws ZipDataError.
class ZipEntryReader {
public:
    virtual ~ZipEntryReader() = default;
    // Fills up to n bytes; answers 0 only at the end of the entry.
    virtual size_t read(uint8_t* buf, size_t n) = 0;
};

// An archive over an open file descriptor, which must outlive it. The file is
// read with pread only, so entries may be opened and read from several threads
// at once.
class ZipArchive {
public:
    // Reads the end records, the central directory and every entry's local
    // header, which must carry the entry's name. Throws ZipError, also for an
    // entry name holding a NUL, an entry whose data lies outside the file, and
    // entries that overlap one another or the central directory.
    explicit ZipArchive(int fd);

    size_t size() const { return entries_.size(); }
    const ZipEntry& entry(size_t i) const { return entries_.at(i); }
    // Sum of the declared unpacked sizes, saturating at UINT64_MAX.
    uint64_t total_size() const;

    // Opens entry i without a password. Throws ZipError for an encrypted entry
    // or an unsupported method.
    // With `threads` above 1 a bzip2 entry is decoded by that many threads at
    // once (block by block; its packed bytes are held in memory).
    std::unique_ptr<ZipEntryReader> open(size_t i, unsigned threads = 1) const;

private:
    int fd_;
    uint64_t file_size_ = 0;
    uint64_t base_offset_ = 0;  // bytes prepended to the archive (self-extractors)
    std::vector<ZipEntry> entries_;
};

// The safe relative path of an entry name: cut at the first NUL, backslashes
// turned into "/", then only ordinary components kept ("" for none).
std::string safe_relative_path(std::string_view name);

// Code page 437 to UTF-8 (0x00-0x7F as ASCII).
std::string cp437_to_utf8(std::string_view raw);

// An entry's name as UTF-8, from its raw bytes, its general-purpose flags and
// the extra field of its central directory record, first rule that applies:
// 1. the Unicode Path extra field (0x7075) of version 1 whose CRC-32 matches
//    the raw name: the field's name (archivers that write a name in the local
//    code page put the UTF-8 one there);
// 2. the UTF-8 flag (bit 11) set: the raw name as UTF-8, invalid sequences
//    replaced;
// 3. a raw name that is valid UTF-8 and not plain ASCII: as UTF-8 (what Info-ZIP
//    zip writes on Linux without setting the flag);
// 4. otherwise the archive's code page (`code_page`, an iconv name guessed from
//    the archive's names by code_page::guess) when one was found and the name
//    decodes under it, else code page 437.
std::string decode_entry_name(std::string_view raw, uint16_t flags, std::string_view extra,
                              std::string_view code_page = {});

// Whether rule 4 decides the name: no Unicode Path field, no UTF-8 flag, and
// neither plain ASCII nor UTF-8.
bool takes_archive_code_page(std::string_view raw, uint16_t flags, std::string_view extra);

}  // namespace dalvern::thelib::compress
