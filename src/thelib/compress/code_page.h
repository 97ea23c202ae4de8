#pragma once
// The code page of entry names that a zip writer left without the UTF-8 flag
// and that are not UTF-8 either: the names of an archive made on a Windows set
// to Chinese, Japanese, Korean or Russian are in that system's code page (GBK,
// Shift_JIS, ...), which the archive does not record.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dalvern::thelib::compress::code_page {

// The code page (its iconv name) guessed from all such names of one archive
// together, or "" for none, when code page 437 stays. A guess is taken only
// when the detector names one of the code pages that Windows writes names in
// (GBK/GB18030, Big5, Shift_JIS, Korean, Russian DOS) and every name decodes
// under it to printable characters (no control characters, nothing from the
// private use area that some of them map unassigned codes to).
std::string guess(const std::vector<std::string_view>& raw_names);

// `raw` decoded from `code_page` to UTF-8; nullopt when it is not valid there.
std::optional<std::string> decode(std::string_view code_page, std::string_view raw);

}  // namespace dalvern::thelib::compress::code_page
