/*
 * Builds the packages and base64 texts that the updater tests feed to the code under test, wholly
 * in memory. A list of entries becomes a gzip-compressed tar, with paths, link targets and modes
 * taken over as given, so that a test can also make a package that has to be refused.
 */
#include "shell_test_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace mvtest::shell {

std::string base64(const std::string& bytes) {
    // The length includes the closing zero byte: 3 bytes need 5, of which 4 are text. The resize
    // below cuts it off.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    // libarchive writes straight into this buffer of 16 MiB and counts in "used"; both must stay
    // in place until the archive is closed.
    std::string out(16 << 20, '\0');
    size_t used = 0;
    if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
    for (const auto& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case TarEntry::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case TarEntry::Dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarEntry::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.content.c_str());
                break;
            case TarEntry::Hardlink:
                // A hard link is a regular entry that names its target and carries no data.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.content.c_str());
                break;
        }
        archive_write_header(a, entry);
        if (e.kind == TarEntry::File && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and of the gzip stream, so "used" is final only after it.
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

}  // namespace mvtest::shell
