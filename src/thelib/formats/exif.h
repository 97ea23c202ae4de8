#pragma once
// EXIF reader for image containers: TIFF, JPEG (the "Exif" APP1 segment), PNG
// (the eXIf chunk), HEIF (the Exif item found through iinf/iloc of the meta box)
// and WebP (the EXIF chunk).
//
// The reader walks the primary directory (IFD0), the thumbnail directory (IFD1)
// and the Exif, GPS and interoperability sub-directories hanging off them. Every
// offset is checked against the end of the data before it is used, and a
// directory reached a second time (a loop) is refused. Values are read lazily,
// from the same source, when asked for.
//
//   auto exif = exif::read_from_container(exif::FileSource::open(path));
//   if (auto* f = exif.get_field(exif::Dir::Exif, exif::In::Primary, 0x9003))
//       text = exif::display_datetime(exif.value(*f));
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dalvern::thelib::exif {

// ---------------------------------------------------------------------------
// Byte sources

// Random-access bytes. read_at() reads exactly n bytes or throws dalvern::Error;
// callers check offsets against size() first.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    virtual void read_at(std::uint64_t offset, void* out, std::size_t n) const = 0;

    // n bytes at offset as a string (bounds checked; throws on a short source).
    std::string read_string(std::uint64_t offset, std::size_t n) const;
};

// Bytes held in memory.
class MemorySource : public Source {
public:
    explicit MemorySource(std::string data) : data_(std::move(data)) {}
    std::uint64_t size() const override { return data_.size(); }
    void read_at(std::uint64_t offset, void* out, std::size_t n) const override;

private:
    std::string data_;
};

// A window [start, start + length) of another source.
class SliceSource : public Source {
public:
    SliceSource(std::shared_ptr<const Source> base, std::uint64_t start, std::uint64_t length);
    std::uint64_t size() const override { return length_; }
    void read_at(std::uint64_t offset, void* out, std::size_t n) const override;

private:
    std::shared_ptr<const Source> base_;
    std::uint64_t start_;
    std::uint64_t length_;
};

// An open file read through one 8,192-byte buffer. The file is closed with the
// object. Reads past the size seen at open fail with "Unexpected end of file";
// operating-system failures carry the system's error text.
class FileSource : public Source {
public:
    static constexpr std::size_t kBufferSize = 8192;

    // Opens the path as given, for reading, without blocking. Throws the system's
    // error text, or "Not a regular file: '{path}'" for a FIFO, a device or a socket.
    static std::shared_ptr<FileSource> open(const std::string& path);
    // Reads a file already open: a copy of `fd` is taken (the caller keeps its
    // own), and reads stop at the size the file has now.
    static std::shared_ptr<FileSource> from_fd(int fd);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::uint64_t size() const override { return size_; }
    void read_at(std::uint64_t offset, void* out, std::size_t n) const override;

private:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    void pread_exact(std::uint64_t offset, char* out, std::size_t n) const;

    int fd_;
    std::uint64_t size_;
    mutable std::array<char, kBufferSize> buffer_{};
    mutable std::uint64_t buffer_start_ = 0;
    mutable std::size_t buffer_len_ = 0;
};

// ---------------------------------------------------------------------------
// Fields and values

// Which chain position a field belongs to: IFD0 and its sub-directories, or IFD1
// (the thumbnail) and its sub-directories.
enum class In { Primary, Thumbnail };

// Which directory of that image holds the field.
enum class Dir { Main, Exif, Gps, Interop };

// EXIF/TIFF value types.
enum Type : std::uint16_t {
    kByte = 1,
    kAscii = 2,
    kShort = 3,
    kLong = 4,
    kRational = 5,
    kSByte = 6,
    kUndefined = 7,
    kSShort = 8,
    kSLong = 9,
    kSRational = 10,
    kFloat = 11,
    kDouble = 12,
    kIfd = 13,
};

// Bytes of one element of a type; 0 for a type the reader does not know.
std::size_t type_size(std::uint16_t type);

// A field's value: its type, element count and the bytes as stored.
struct Value {
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    bool little_endian = false;
    std::string raw;  // count * type_size(type) bytes; empty for an unknown type

    // The strings of an ASCII value: the bytes cut at each NUL, a NUL ending the
    // string before it ("ab\0" -> {"ab"}, "ab" -> {"ab"}, "" -> {}, "a\0\0" -> {"a", ""}).
    std::vector<std::string> ascii_strings() const;
};

struct Field {
    std::uint16_t tag = 0;
    In in = In::Primary;
    Dir dir = Dir::Main;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint64_t value_pos = 0;  // where the value's bytes start in the TIFF data
};

// The parsed directories of one TIFF structure.
class Exif {
public:
    Exif(std::shared_ptr<const Source> tiff, bool little_endian, std::vector<Field> fields)
        : tiff_(std::move(tiff)), little_endian_(little_endian), fields_(std::move(fields)) {}

    bool little_endian() const { return little_endian_; }
    // Every field, directory by directory in the order they were read.
    const std::vector<Field>& fields() const { return fields_; }
    // The first field with this tag in that directory; nullptr when there is none.
    const Field* get_field(Dir dir, In in, std::uint16_t tag) const;
    // Reads the field's value from the data. Throws on an I/O failure.
    Value value(const Field& field) const;

private:
    std::shared_ptr<const Source> tiff_;
    bool little_endian_;
    std::vector<Field> fields_;
};

// ---------------------------------------------------------------------------
// Entry points

enum class Container { Tiff, Jpeg, Png, Heif, WebP };

// The container told by the first bytes of a file (at most 4,096 are looked at),
// tested in the order TIFF, JPEG, PNG, HEIF, WebP; nullopt for none of them.
std::optional<Container> detect_container(std::string_view head);

// Finds the EXIF block of the container and parses it. Throws dalvern::Error:
// "Unknown image format"; "No Exif data found in JPEG" (PNG, HEIF, WebP) for a
// recognised file without an EXIF block; "Invalid <kind> data: ..." for a
// malformed container or TIFF structure; the system's text for I/O failures.
Exif read_from_container(std::shared_ptr<const Source> source);

// Parses a TIFF structure (header, IFD0, IFD1 and their sub-directories) that
// fills the whole source. Throws "Invalid TIFF data: ..." on a malformed structure.
Exif parse_tiff(std::shared_ptr<const Source> tiff);

// ---------------------------------------------------------------------------
// Display

// The plain rendering: each string of an ASCII value in double quotes (a quote or
// backslash preceded by a backslash, a byte outside 0x20..0x7E as \xNN), the
// strings separated by ", "; other types as their elements separated by ", "
// (integers in decimal, rationals as n/d, reals in their shortest form,
// undefined bytes as 0xNN).
std::string display_plain(const Value& value);

// Date-and-time display: an ASCII "YYYY:MM:DD HH:MM:SS" (first string, at least
// 19 bytes, the rest ignored) -> "YYYY-MM-DD HH:MM:SS"; 19 spaces, or spaces with
// the four colons, -> "unknown"; anything else -> display_plain().
std::string display_datetime(const Value& value);

}  // namespace dalvern::thelib::exif
