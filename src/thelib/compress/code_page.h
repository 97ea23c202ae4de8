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
//
// A name or two is too little for the detector; then the code page that
// Windows uses for the desktop's language (`locale`, a locale name such as
// "zh_CN.UTF-8"; the environment's LC_ALL, LC_CTYPE or LANG when unset) is
// taken under the same rule.
std::string guess(const std::vector<std::string_view>& raw_names,
                  std::optional<std::string_view> locale = std::nullopt);

// The code page that Windows writes file names in for the language of a
// locale name ("zh_CN.UTF-8" -> GB18030, "ja_JP" -> CP932), or "" for a
// language whose names code page 437 reads.
std::string code_page_of_locale(std::string_view locale);

// `raw` decoded from `code_page` to UTF-8; nullopt when it is not valid there.
std::optional<std::string> decode(std::string_view code_page, std::string_view raw);

}  // namespace dalvern::thelib::compress::code_page
