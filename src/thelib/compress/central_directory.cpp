#include "thelib/compress.h"

#include "thelib/compress/code_page.h"
#include "thelib/compress/readers.h"
#include "thelib/compress/zip_format.h"
#include "thelib/json.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace dalvern::thelib::compress {

using namespace zip_format;

// ---- the archive ------------------------------------------------------------------------

ZipArchive::ZipArchive(int fd) : fd_(fd) {
    using K = ZipError::Kind;
    struct stat st;
    if (::fstat(fd, &st) != 0) throw ZipError::io(errno);
    if (S_ISDIR(st.st_mode)) throw ZipError::io(EISDIR);
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        throw ZipError(K::InvalidArchive, "Could not find the end of central directory record");
    file_size_ = static_cast<uint64_t>(st.st_size);

    // The end record sits in the last 22 + 65535 bytes (its comment may follow).
    const uint64_t tail_len = std::min<uint64_t>(file_size_, kEndSize + 0xFFFF);
    const uint64_t tail_start = file_size_ - tail_len;
    std::vector<uint8_t> tail(static_cast<size_t>(tail_len));
    if (!tail.empty()) read_exact_at(fd_, tail.data(), tail.size(), tail_start);
    std::optional<size_t> end_at;
    for (size_t i = tail.size() >= kEndSize ? tail.size() - kEndSize + 1 : 0; i-- > 0;) {
        if (le32(&tail[i]) == kEndSig && i + kEndSize + le16(&tail[i + 20]) <= tail.size()) {
            end_at = i;
            break;
        }
    }
    if (!end_at) throw ZipError(K::InvalidArchive, "Could not find the end of central directory record");
    const uint8_t* end = &tail[*end_at];
    const uint64_t end_pos = tail_start + *end_at;
    uint64_t disk = le16(end + 4);
    uint64_t cd_disk = le16(end + 6);
    uint64_t disk_entries = le16(end + 8);
    uint64_t total_entries = le16(end + 10);
    uint64_t cd_size = le32(end + 12);
    uint64_t cd_offset = le32(end + 16);
    uint64_t cd_end = end_pos;  // where the central directory is expected to stop

    // ZIP64: a locator right before the end record points at the larger record.
    if (end_pos >= kZip64LocatorSize) {
        uint8_t loc[kZip64LocatorSize];
        read_exact_at(fd_, loc, sizeof loc, end_pos - kZip64LocatorSize);
        if (le32(loc) == kZip64LocatorSig) {
            const uint64_t loc_pos = end_pos - kZip64LocatorSize;
            if (le32(loc + 4) != 0 || le32(loc + 16) > 1)
                throw ZipError(K::UnsupportedArchive, "Multi-disk archives are not supported");
            uint64_t rec_pos = le64(loc + 8);
            uint8_t rec[kZip64EndSize];
            auto valid_at = [&](uint64_t pos) {
                if (pos > loc_pos || loc_pos - pos < kZip64EndSize) return false;
                read_exact_at(fd_, rec, sizeof rec, pos);
                return le32(rec) == kZip64EndSig;
            };
            if (!valid_at(rec_pos)) {
                // Data prepended to the archive shifts every offset; the record
                // normally sits right before its locator.
                if (loc_pos < kZip64EndSize || !valid_at(loc_pos - kZip64EndSize))
                    throw ZipError(K::InvalidArchive, "Invalid ZIP64 end of central directory record");
                rec_pos = loc_pos - kZip64EndSize;
            }
            disk = le32(rec + 16);
            cd_disk = le32(rec + 20);
            disk_entries = le64(rec + 24);
            total_entries = le64(rec + 32);
            cd_size = le64(rec + 40);
            cd_offset = le64(rec + 48);
            cd_end = rec_pos;
        }
    }
    if (disk != 0 || cd_disk != 0 || disk_entries != total_entries)
        throw ZipError(K::UnsupportedArchive, "Multi-disk archives are not supported");
    if (cd_size > cd_end) throw ZipError(K::InvalidArchive, "Invalid central directory size or offset");

    // Find where the directory really starts: at its recorded offset, or, for an
    // archive with bytes in front of it, right before the end records.
    auto sig_at = [&](uint64_t pos) {
        if (pos > file_size_ || file_size_ - pos < 4) return false;
        uint8_t b[4];
        read_exact_at(fd_, b, 4, pos);
        return le32(b) == kCentralHeaderSig;
    };
    // The entry count is not trusted to be zero here: the directory is read to
    // its end below whatever the count says.
    const uint64_t actual_start = cd_end - cd_size;
    if (cd_offset <= cd_end && cd_size <= cd_end - cd_offset && sig_at(cd_offset)) {
        base_offset_ = 0;
    } else if (actual_start >= cd_offset && sig_at(actual_start)) {
        base_offset_ = actual_start - cd_offset;
    } else if (total_entries == 0) {
        base_offset_ = 0;  // no directory anywhere: an empty archive
    } else {
        throw ZipError(K::InvalidArchive, "Invalid central directory size or offset");
    }
    const uint64_t cd_start = cd_offset + base_offset_;
    if (cd_start > file_size_ || cd_size > file_size_ - cd_start)
        throw ZipError(K::InvalidArchive, "Invalid central directory size or offset");
    if (total_entries > cd_size / kCentralHeaderSize)
        throw ZipError(K::InvalidArchive, "Invalid central directory size or offset");

    std::vector<uint8_t> cd(static_cast<size_t>(cd_size));
    if (!cd.empty()) read_exact_at(fd_, cd.data(), cd.size(), cd_start);

    entries_.reserve(static_cast<size_t>(total_entries));
    std::unordered_map<std::string, size_t> by_name;
    // Where each record's local header and data lie in the file, to refuse
    // archives whose entries share bytes (one deflated entry named fifty times
    // unpacks fifty times over) before anything is written.
    struct Span {
        uint64_t start;
        uint64_t end;
        size_t record;
    };
    std::vector<Span> spans;
    std::vector<std::string> record_names;
    std::vector<uint8_t> local;

    // Names neither flagged as UTF-8 nor UTF-8 take one code page, guessed from
    // all of them together (a damaged record ends this look; the loop below
    // reports it).
    std::vector<std::string_view> legacy_names;
    for (size_t q = 0; cd.size() - q >= kCentralHeaderSize && le32(&cd[q]) == kCentralHeaderSig;) {
        const uint8_t* h = &cd[q];
        const size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
        if (cd.size() - q - kCentralHeaderSize < name_len + extra_len + comment_len) break;
        const std::string_view raw(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_len + extra_len);
        if (takes_archive_code_page(raw.substr(0, name_len), le16(h + 8), raw.substr(name_len)))
            legacy_names.push_back(raw.substr(0, name_len));
        q += kCentralHeaderSize + name_len + extra_len + comment_len;
    }
    const std::string name_code_page = code_page::guess(legacy_names);

    size_t p = 0;
    // The end record's count may fall short of the directory: a writer without
    // ZIP64 wraps it past 65535 entries, a broken one miscounts. Every header the
    // directory holds is read, so that no entry is silently left out; a count
    // beyond the directory fails on the missing header instead.
    const auto more_headers = [&] { return cd.size() - p >= 4 && le32(&cd[p]) == kCentralHeaderSig; };
    for (uint64_t n = 0; n < total_entries || more_headers(); ++n) {
        if (cd.size() - p < kCentralHeaderSize || le32(&cd[p]) != kCentralHeaderSig)
            throw ZipError(K::InvalidArchive, "Invalid central directory file header");
        const uint8_t* h = &cd[p];
        ZipEntry e;
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.crc32 = le32(h + 16);
        e.compressed_size = le32(h + 20);
        e.size = le32(h + 24);
        const size_t name_len = le16(h + 28);
        const size_t extra_len = le16(h + 30);
        const size_t comment_len = le16(h + 32);
        e.external_attributes = le32(h + 38);
        e.header_offset = le32(h + 42);
        const bool need_size = e.size == 0xFFFFFFFF;
        const bool need_csize = e.compressed_size == 0xFFFFFFFF;
        const bool need_offset = e.header_offset == 0xFFFFFFFF;
        if (cd.size() - p - kCentralHeaderSize < name_len + extra_len + comment_len)
            throw ZipError(K::InvalidArchive, "Invalid central directory file header");
        const auto* name = reinterpret_cast<const char*>(h + kCentralHeaderSize);
        const std::string_view raw_name(name, name_len);
        e.name = decode_entry_name(raw_name, e.flags,
                                   std::string_view(reinterpret_cast<const char*>(h + kCentralHeaderSize + name_len),
                                                    extra_len),
                                   name_code_page);

        // The ZIP64 extra field holds, in this order, those of the three values
        // whose 32-bit field is saturated.
        const uint8_t* x = h + kCentralHeaderSize + name_len;
        size_t xl = extra_len;
        while (xl >= 4) {
            const uint16_t id = le16(x);
            const size_t len = le16(x + 2);
            if (len > xl - 4) break;
            if (id == 0x0001) {
                const uint8_t* f = x + 4;
                size_t left = len;
                auto take = [&](uint64_t& v) {
                    if (left < 8) throw ZipError(K::InvalidArchive, "Invalid ZIP64 extra field");
                    v = le64(f);
                    f += 8;
                    left -= 8;
                };
                if (need_size) take(e.size);
                if (need_csize) take(e.compressed_size);
                if (need_offset) take(e.header_offset);
            }
            x += 4 + len;
            xl -= 4 + len;
        }
        e.safe_path = safe_relative_path(e.name);
        p += kCentralHeaderSize + name_len + extra_len + comment_len;
        if (e.name.find('\0') != std::string::npos)
            throw ZipError(K::InvalidArchive,
                           fmt::format("The name of an entry holds a NUL character: {}", json::debug_str(e.name)));

        // The local header must sit at the recorded offset and carry the same name.
        if (e.header_offset > UINT64_MAX - base_offset_) throw ZipError(K::InvalidArchive, "Invalid local file header");
        const uint64_t at = e.header_offset + base_offset_;
        if (at > file_size_ || file_size_ - at < kLocalHeaderSize + name_len)
            throw ZipError(K::InvalidArchive, "Invalid local file header");
        local.resize(kLocalHeaderSize + name_len);
        read_exact_at(fd_, local.data(), local.size(), at);
        if (le32(local.data()) != kLocalHeaderSig) throw ZipError(K::InvalidArchive, "Invalid local file header");
        if (le16(&local[26]) != name_len ||
            std::string_view(reinterpret_cast<const char*>(&local[kLocalHeaderSize]), name_len) != raw_name)
            throw ZipError(K::InvalidArchive, fmt::format("The local header of {} does not match its central directory record",
                                                          json::debug_str(e.name)));
        e.data_offset = at + kLocalHeaderSize + name_len + le16(&local[28]);
        if (e.data_offset > file_size_ || e.compressed_size > file_size_ - e.data_offset)
            throw ZipError(K::InvalidArchive, "Entry data lies outside the archive file");
        spans.push_back({at, e.data_offset + e.compressed_size, record_names.size()});
        record_names.push_back(e.name);

        auto [it, fresh] = by_name.try_emplace(e.name, entries_.size());
        if (fresh)
            entries_.push_back(std::move(e));
        else
            entries_[it->second] = std::move(e);
    }

    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    for (size_t i = 0; i < spans.size(); ++i) {
        if (i > 0 && spans[i].start < spans[i - 1].end)
            throw ZipError(K::InvalidArchive,
                           fmt::format("Entries {} and {} overlap in the archive file (a possible zip bomb)",
                                       json::debug_str(record_names[spans[i - 1].record]),
                                       json::debug_str(record_names[spans[i].record])));
        if (cd_size > 0 && spans[i].start < cd_start + cd_size && cd_start < spans[i].end)
            throw ZipError(K::InvalidArchive,
                           fmt::format("Entry {} overlaps the central directory (a possible zip bomb)",
                                       json::debug_str(record_names[spans[i].record])));
    }
}

uint64_t ZipArchive::total_size() const {
    uint64_t sum = 0;
    for (const ZipEntry& e : entries_) {
        if (e.size > UINT64_MAX - sum) return UINT64_MAX;
        sum += e.size;
    }
    return sum;
}

std::unique_ptr<ZipEntryReader> ZipArchive::open(size_t i, unsigned threads) const {
    using K = ZipError::Kind;
    if (i >= entries_.size()) throw ZipError(K::FileNotFound, "");
    const ZipEntry& e = entries_[i];
    if (e.encrypted()) throw ZipError(K::UnsupportedArchive, "Password required to decrypt file");
    switch (e.method) {
        case kStored:
        case kDeflate:
        case kDeflate64:
        case kBzip2:
        case kLzma:
        case kZstd: break;
        default: throw ZipError(K::UnsupportedArchive, "Compression method not supported");
    }
    // The local header and the data's place were checked with the directory.
    return readers::open_entry(e, fd_, e.data_offset, threads);
}

}  // namespace dalvern::thelib::compress
