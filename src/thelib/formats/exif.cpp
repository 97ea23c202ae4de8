/*
 * Turns the metadata block of an image into a list of fields and renders chosen values as text.
 * Bytes come through a Source, which may be memory, a window of another source or a buffered file.
 * The container is told from its first bytes, the matching finder yields the block, and parse_tiff
 * runs one walker over its directories. The walk records only where each value lies; Exif keeps
 * the source alive and reads a value's bytes when asked. The display functions work on such a
 * value alone, using the byte order stored in it.
 */
#include "thelib/formats/exif.h"

#include "thelib/base/error.h"
#include "thelib/formats/exif_bytes.h"
#include "thelib/formats/exif_containers.h"
#include "thelib/io/fd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

namespace dalvern::thelib::exif {

namespace {

using namespace bytes;
using namespace containers;

// ---------------------------------------------------------------------------
// TIFF structure

class TiffWalker {
public:
    // Keeps a reference to the source, which must outlive the walker. The size is taken once, so
    // every bounds check of a walk uses the same end.
    TiffWalker(const Source& src, bool le) : src_(src), le_(le), size_(src.size()) {}

    std::uint16_t u16(const char* p) const { return le_ ? le16(p) : be16(p); }
    std::uint32_t u32(const char* p) const { return le_ ? le32(p) : be32(p); }

    // Reads one directory and the sub-directories hanging off it. Answers the
    // offset of the next directory in the chain (0 when there is none).
    std::uint32_t walk(std::uint64_t offset, In in, Dir dir) {
        // The offset is claimed before anything is read, so a directory that leads back to itself
        // fails here instead of recursing without end. The set is shared by the whole walk: a
        // thumbnail directory that points at the primary one is refused too.
        if (!visited_.insert(offset).second)
            throw Error(fmt::format("Invalid TIFF data: IFD at offset {} is reached twice (loop)", offset));
        if (!fits(offset, 2, size_))
            throw Error(fmt::format("Invalid TIFF data: IFD at offset {} lies past the end of the data", offset));
        char head[2];
        src_.read_at(offset, head, 2);
        const std::uint16_t count = u16(head);
        // Widened to 64 bits before multiplying; the largest table is 65535 * 12 = 786420 bytes,
        // and its end is checked before that much is read.
        const std::uint64_t table_len = std::uint64_t{count} * 12;
        if (!fits(offset + 2, table_len, size_))
            throw Error(fmt::format("Invalid TIFF data: IFD at offset {} is truncated", offset));
        std::string table = src_.read_string(offset + 2, static_cast<std::size_t>(table_len));

        // Pointers are only collected while the table is read and followed afterwards. That keeps
        // a directory's own fields together in fields_ and lets the order of descent differ from
        // the order of the tags.
        std::vector<std::pair<Dir, std::uint32_t>> subs;
        for (std::uint16_t i = 0; i < count; ++i) {
            const char* e = table.data() + std::size_t{i} * 12;
            Field f;
            f.tag = u16(e);
            f.in = in;
            f.dir = dir;
            f.type = u16(e + 2);
            f.count = u32(e + 4);
            // An entry is 12 bytes: tag (2), type (2), count (4), then the value or its offset
            // (4). For the directory at 8, entry 1 has its last part at 8 + 2 + 12 + 8 = 30.
            const std::uint64_t entry_value = offset + 2 + std::uint64_t{i} * 12 + 8;
            const std::uint64_t unit = type_size(f.type);
            const std::uint64_t len = unit * f.count;
            const Dir sub = sub_dir_of(dir, f.tag);
            // A broken pointer to a directory that no date lives in is left out
            // with its field; anywhere else the damage is refused.
            const bool side_branch = is_side_branch(sub);
            // A value of up to four bytes sits in the entry itself, so its position is the entry's
            // last part: two shorts fit there, three (6 bytes) do not. An unknown type has no
            // known length, so its field is kept without following an offset.
            if (unit == 0 || len <= 4) {
                f.value_pos = entry_value;
            } else {
                f.value_pos = u32(e + 8);
                // The product of unit and count is 64-bit and at most 8 * (2^32 - 1), so a huge
                // count fails this check rather than wrapping to a small length.
                if (!fits(f.value_pos, len, size_)) {
                    if (side_branch) continue;
                    throw Error(
                        fmt::format("Invalid TIFF data: value of tag 0x{:04X} lies past the end of the data", f.tag));
                }
            }
            // sub differs from dir only for a pointer tag. Such an entry must hold exactly one
            // 4-byte offset; this is what makes reading e + 8 directly as the target correct.
            if (sub != dir) {
                if ((f.type != kLong && f.type != kIfd) || f.count != 1) {
                    if (side_branch) continue;
                    throw Error(fmt::format("Invalid TIFF data: bad directory pointer in tag 0x{:04X}", f.tag));
                }
                // An offset of 0 means no directory: nothing is queued, yet the pointer field
                // itself is still recorded.
                if (const std::uint32_t to = u32(e + 8); to != 0) subs.emplace_back(sub, to);
            }
            fields_.push_back(f);
        }
        // The next-directory offset follows the table; a table that ends the data
        // without one is the last in the chain.
        std::uint32_t next = 0;
        if (fits(offset + 2 + table_len, 4, size_)) {
            char n[4];
            src_.read_at(offset + 2 + table_len, n, 4);
            next = u32(n);
        }
        // The directories on the way to the date first, so that a side branch
        // pointing into one of them cannot claim it.
        for (const auto& [sub, to] : subs)
            if (!is_side_branch(sub)) walk(to, in, sub);
        for (const auto& [sub, to] : subs) {
            if (!is_side_branch(sub)) continue;
            // Cameras write empty, truncated or stray GPS and interoperability
            // directories; such a directory is dropped whole, the rest stays.
            const std::size_t kept = fields_.size();
            // Fields are appended as they are read, so a failure halfway leaves some behind;
            // cutting back to the earlier size removes them. Offsets claimed by the failed walk
            // stay claimed.
            try {
                walk(to, in, sub);
            } catch (const Error&) {
                fields_.resize(kept);
            }
        }
        return next;
    }

    // Moves the list out, so call it once, after the last walk.
    std::vector<Field> take_fields() { return std::move(fields_); }

private:
    // GPS and interoperability directories hold nothing the reader is asked for.
    static bool is_side_branch(Dir dir) { return dir == Dir::Gps || dir == Dir::Interop; }

    // The directory a pointer tag leads to; `dir` itself for any other tag.
    static Dir sub_dir_of(Dir dir, std::uint16_t tag) {
        // A pointer tag counts only in the directory it belongs to: 0xA005 in the main directory
        // is an ordinary field. Returning dir can stand for "no pointer" because no directory here
        // leads to one of its own kind.
        if (dir == Dir::Main && tag == 0x8769) return Dir::Exif;
        if (dir == Dir::Main && tag == 0x8825) return Dir::Gps;
        if (dir == Dir::Exif && tag == 0xA005) return Dir::Interop;
        return dir;
    }

    const Source& src_;
    bool le_;
    std::uint64_t size_;
    std::set<std::uint64_t> visited_;
    std::vector<Field> fields_;
};

// Works byte by byte, so a multi-byte character comes out as several escapes: the UTF-8 bytes C3
// A9 become \xc3\xa9. The cast to unsigned keeps bytes above 0x7F from comparing as negative.
void put_escaped(std::string& out, std::string_view s) {
    out.push_back('"');
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20 || u > 0x7E) {
            out += fmt::format("\\x{:02x}", u);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---------------------------------------------------------------------------
// Sources

std::string Source::read_string(std::uint64_t offset, std::size_t n) const {
    // Checked before the string is allocated, so a length taken from damaged data cannot ask for
    // more memory than the source has bytes.
    if (!fits(offset, n, size())) throw Error("Unexpected end of file");
    std::string out(n, '\0');
    if (n) read_at(offset, out.data(), n);
    return out;
}

void MemorySource::read_at(std::uint64_t offset, void* out, std::size_t n) const {
    if (!fits(offset, n, data_.size())) throw Error("Unexpected end of file");
    std::memcpy(out, data_.data() + offset, n);
}

SliceSource::SliceSource(std::shared_ptr<const Source> base, std::uint64_t start, std::uint64_t length)
    : base_(std::move(base)), start_(start), length_(length) {
    // Uses base_, since the parameter has been moved from by now. Once the window is known to lie
    // inside the base, start_ + offset in read_at cannot overflow for an offset within the window.
    if (!fits(start_, length_, base_->size())) throw Error("Unexpected end of file");
}

void SliceSource::read_at(std::uint64_t offset, void* out, std::size_t n) const {
    if (!fits(offset, n, length_)) throw Error("Unexpected end of file");
    base_->read_at(start_ + offset, out, n);
}

std::shared_ptr<FileSource> FileSource::open(const std::string& path) {
    // Opened without blocking: a FIFO or a device is refused, never waited on.
    // Reads stop at the size seen here.
    struct stat st;
    fd::UniqueFd fd = fd::open_regular_file(path, &st);
    const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // release() hands the descriptor to the new object, whose destructor closes it. The
    // constructor is private, which rules out std::make_shared.
    return std::shared_ptr<FileSource>(new FileSource(fd.release(), size));
}

std::shared_ptr<FileSource> FileSource::from_fd(int fd) {
    // The copy is close-on-exec and is closed separately from the caller's descriptor. Both share
    // one file position, but reads go through pread, which does not move it.
    fd::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) throw_os_error(errno);
    struct stat st;
    if (::fstat(copy.get(), &st) != 0) throw_os_error(errno);
    const std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return std::shared_ptr<FileSource>(new FileSource(copy.release(), size));
}

FileSource::~FileSource() { ::close(fd_); }

// pread may return fewer bytes than asked, so the loop advances all three counters until n is used
// up. A signal before any data only repeats the call; a return of 0 means the file has become
// shorter than the size noted at opening.
void FileSource::pread_exact(std::uint64_t offset, char* out, std::size_t n) const {
    while (n > 0) {
        const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        if (got == 0) throw Error("Unexpected end of file");
        out += got;
        offset += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
}

// Although const, this refills the mutable buffer, so threads sharing one FileSource must take
// turns.
void FileSource::read_at(std::uint64_t offset, void* out, std::size_t n) const {
    if (!fits(offset, n, size_)) throw Error("Unexpected end of file");
    if (n == 0) return;
    // Written with subtractions so that no sum can overflow. With 50 bytes buffered from 100, a
    // read of 10 at 140 is a hit (40 <= 40), while 11 bytes there are not (40 <= 39 fails).
    if (offset >= buffer_start_ && n <= buffer_len_ && offset - buffer_start_ <= buffer_len_ - n) {
        std::memcpy(out, buffer_.data() + (offset - buffer_start_), n);
        return;
    }
    // A read at least as large as the buffer goes straight to the caller and leaves the buffered
    // bytes valid.
    if (n >= kBufferSize) {
        pread_exact(offset, static_cast<char*>(out), n);
        return;
    }
    const std::size_t fill = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferSize, size_ - offset));
    // Marked empty before the refill: if pread_exact throws partway, the half-overwritten buffer
    // must not answer a later read. fill is never below n, because n is under kBufferSize and the
    // range was checked against size_.
    buffer_len_ = 0;
    pread_exact(offset, buffer_.data(), fill);
    buffer_start_ = offset;
    buffer_len_ = fill;
    std::memcpy(out, buffer_.data(), n);
}

// ---------------------------------------------------------------------------
// Values

std::size_t type_size(std::uint16_t type) {
    switch (type) {
        case kByte:
        case kAscii:
        case kSByte:
        case kUndefined: return 1;
        case kShort:
        case kSShort: return 2;
        case kLong:
        case kSLong:
        case kFloat:
        case kIfd: return 4;
        case kRational:
        case kSRational:
        case kDouble: return 8;
        default: return 0;
    }
}

// Starting again just after each NUL gives the empty strings their place: in "a\0\0" the second
// search starts at 2, finds the NUL there and adds "". A NUL at the very end adds nothing more, as
// start then equals the size.
std::vector<std::string> Value::ascii_strings() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < raw.size()) {
        const std::size_t nul = raw.find('\0', start);
        if (nul == std::string::npos) {
            out.push_back(raw.substr(start));
            break;
        }
        out.push_back(raw.substr(start, nul - start));
        start = nul + 1;
    }
    return out;
}

// The result points into fields_, so it must not outlive this Exif. If a directory repeats a tag,
// the earliest entry wins.
const Field* Exif::get_field(Dir dir, In in, std::uint16_t tag) const {
    for (const Field& f : fields_)
        if (f.tag == tag && f.dir == dir && f.in == in) return &f;
    return nullptr;
}

Value Exif::value(const Field& field) const {
    Value v;
    v.type = field.type;
    v.count = field.count;
    v.little_endian = little_endian_;
    const std::size_t unit = type_size(field.type);
    // The field must come from this Exif, since value_pos counts from the start of its own TIFF
    // data. Values stored inside an entry and those stored elsewhere are read alike, as the walk
    // has already resolved the position.
    if (unit != 0) v.raw = tiff_->read_string(field.value_pos, unit * field.count);
    return v;
}

// ---------------------------------------------------------------------------
// Entry points

std::optional<Container> detect_container(std::string_view head) {
    // The lengths are given explicitly because the signatures contain a NUL, where a plain literal
    // would end.
    if (head.size() >= 4 &&
        (head.substr(0, 4) == std::string_view("II*\0", 4) || head.substr(0, 4) == std::string_view("MM\0*", 4)))
        return Container::Tiff;
    if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF && static_cast<unsigned char>(head[1]) == 0xD8)
        return Container::Jpeg;
    if (head.size() >= 8 && head.substr(0, 8) == "\x89PNG\r\n\x1a\n") return Container::Png;
    if (head.size() >= 12 && head.substr(4, 4) == "ftyp") {
        // The ftyp box holds the main brand at 8, a version at 12 and compatible brands from 16
        // on. The scan stops at the end of the box or of the head, whichever is nearer: a 24-byte
        // box has brands at 16 and 20.
        const std::uint64_t box = std::min<std::uint64_t>(be32(head.data()), head.size());
        if (is_heif_brand(head.substr(8, 4))) return Container::Heif;
        for (std::uint64_t pos = 16; pos + 4 <= box; pos += 4)
            if (is_heif_brand(head.substr(pos, 4))) return Container::Heif;
    }
    if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return Container::WebP;
    return std::nullopt;
}

Exif parse_tiff(std::shared_ptr<const Source> tiff) {
    if (tiff->size() < 8) throw Error("Invalid TIFF data: truncated header");
    const std::string header = tiff->read_string(0, 8);
    bool le;
    if (header.compare(0, 4, "II*\0", 4) == 0)
        le = true;
    else if (header.compare(0, 4, "MM\0*", 4) == 0)
        le = false;
    else
        throw Error("Invalid TIFF data: bad header");
    // One walker serves both directories, so they share the record of visited offsets and one
    // field list, primary fields first. Damage in the thumbnail directory's main path refuses the
    // whole structure.
    TiffWalker walker(*tiff, le);
    const std::uint32_t ifd0 = walker.u32(header.data() + 4);
    if (ifd0 != 0) {
        const std::uint32_t ifd1 = walker.walk(ifd0, In::Primary, Dir::Main);
        // The thumbnail's directory; the chain is not followed past it.
        if (ifd1 != 0) walker.walk(ifd1, In::Thumbnail, Dir::Main);
    }
    return Exif(std::move(tiff), le, walker.take_fields());
}

Exif read_from_container(std::shared_ptr<const Source> source) {
    // Capped at the source's size because read_string throws on a short source; a file under 4,096
    // bytes is then simply looked at whole.
    const std::string head =
        source->read_string(0, static_cast<std::size_t>(std::min<std::uint64_t>(source->size(), 4096)));
    const auto kind = detect_container(head);
    if (!kind) throw Error("Unknown image format");
    switch (*kind) {
        case Container::Tiff: return parse_tiff(std::move(source));
        case Container::Jpeg: return parse_tiff(find_in_jpeg(source));
        case Container::Png: return parse_tiff(find_in_png(source));
        case Container::Heif: return parse_tiff(find_in_heif(source));
        case Container::WebP: return parse_tiff(find_in_webp(source));
    }
    throw Error("Unknown image format");
}

// ---------------------------------------------------------------------------
// Display

std::string display_plain(const Value& v) {
    std::string out;
    if (v.type == kAscii) {
        const auto strings = v.ascii_strings();
        for (std::size_t i = 0; i < strings.size(); ++i) {
            if (i) out += ", ";
            put_escaped(out, strings[i]);
        }
        return out;
    }
    const std::size_t unit = type_size(v.type);
    if (unit == 0) return fmt::format("unknown value (type {}, count {})", v.type, v.count);
    // Counted from the bytes present rather than from v.count, so the loop stays inside raw even
    // if the two disagree.
    const std::size_t n = v.raw.size() / unit;
    const auto u16 = [&](const char* p) { return v.little_endian ? le16(p) : be16(p); };
    const auto u32 = [&](const char* p) { return v.little_endian ? le32(p) : be32(p); };
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ", ";
        const char* p = v.raw.data() + i * unit;
        switch (v.type) {
            // The casts make fmt print a number; a plain char would be printed as a character.
            case kByte: out += fmt::format("{}", static_cast<unsigned char>(*p)); break;
            case kSByte: out += fmt::format("{}", static_cast<signed char>(*p)); break;
            case kUndefined: out += fmt::format("0x{:02x}", static_cast<unsigned char>(*p)); break;
            case kShort: out += fmt::format("{}", u16(p)); break;
            // Read unsigned in the stored byte order, then reinterpreted: 0xFFFF prints as -1.
            case kSShort: out += fmt::format("{}", static_cast<std::int16_t>(u16(p))); break;
            case kLong:
            case kIfd: out += fmt::format("{}", u32(p)); break;
            case kSLong: out += fmt::format("{}", static_cast<std::int32_t>(u32(p))); break;
            case kRational: out += fmt::format("{}/{}", u32(p), u32(p + 4)); break;
            case kSRational:
                out += fmt::format("{}/{}", static_cast<std::int32_t>(u32(p)), static_cast<std::int32_t>(u32(p + 4)));
                break;
            case kFloat: {
                const std::uint32_t bits = u32(p);
                float f;
                // The bits are assembled in the machine's order first and then copied, because
                // reading an integer through a float pointer is undefined behaviour.
                std::memcpy(&f, &bits, 4);
                out += fmt::format("{}", f);
                break;
            }
            case kDouble: {
                // The two 32-bit halves follow the byte order as well: little-endian data has the
                // low half first. Big-endian 3F F0 followed by six zero bytes gives
                // 0x3FF0000000000000, which is 1.0.
                const std::uint64_t bits = v.little_endian ? (std::uint64_t{le32(p + 4)} << 32) | le32(p)
                                                           : (std::uint64_t{be32(p)} << 32) | be32(p + 4);
                double d;
                std::memcpy(&d, &bits, 8);
                out += fmt::format("{}", d);
                break;
            }
            default: break;
        }
    }
    return out;
}

std::string display_datetime(const Value& v) {
    if (v.type == kAscii) {
        const auto strings = v.ascii_strings();
        if (!strings.empty()) {
            const std::string& s = strings.front();
            if (s.size() >= 19) {
                bool date = true;
                // Tests the layout only, not the ranges of month or hour: colons at 4, 7, 13 and
                // 16, a space at 10, digits elsewhere. "2024:05:06 07:08:09" passes and only its
                // first two colons become dashes.
                for (int i = 0; i < 19 && date; ++i) {
                    switch (i) {
                        case 4:
                        case 7:
                        case 13:
                        case 16: date = s[i] == ':'; break;
                        case 10: date = s[i] == ' '; break;
                        default: date = is_digit(s[i]);
                    }
                }
                if (date)
                    return s.substr(0, 4) + "-" + s.substr(5, 2) + "-" + s.substr(8, 2) + " " + s.substr(11, 2) + ":" +
                           s.substr(14, 2) + ":" + s.substr(17, 2);
            }
            // Exactly 19 bytes here, unlike the date above, which may have text after it. A longer
            // blank string falls through to the plain rendering and shows up in quotes.
            if (s.size() == 19) {
                const bool blank = s.find_first_not_of(' ') == std::string::npos;
                const bool blank_with_colons = s == "    :  :     :  :  ";
                if (blank || blank_with_colons) return "unknown";
            }
        }
    }
    return display_plain(v);
}

}  // namespace dalvern::thelib::exif
