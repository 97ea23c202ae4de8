#include "thelib/compress/code_page.h"

#include <iconv.h>
#include <strings.h>
#include <uchardet/uchardet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace dalvern::thelib::compress::code_page {

namespace {

// What the detector names, and the code page Windows writes such names in.
constexpr std::pair<const char*, const char*> kAccepted[] = {
    {"GB18030", "GB18030"}, {"GBK", "GB18030"},  {"GB2312", "GB18030"}, {"BIG5", "CP950"}, {"SHIFT_JIS", "CP932"},
    {"EUC-KR", "CP949"},    {"UHC", "CP949"},    {"IBM866", "CP866"},
};

// The detector sees this much of the names at most; every name is still decoded.
constexpr std::size_t kMaxSample = 1 << 20;

// A character that no file name from such a system holds: a control character,
// or one of the private use area.
bool unlikely_in_a_name(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xE000 && c <= 0xF8FF); }

bool printable_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (unlikely_in_a_name(c)) return false;
        i += n;
    }
    return true;
}

// Every name decodes under `code_page` to printable characters.
bool all_decode(const std::vector<std::string_view>& raw_names, const std::string& code_page) {
    for (const std::string_view name : raw_names) {
        const std::optional<std::string> text = decode(code_page, name);
        if (!text || !printable_utf8(*text)) return false;
    }
    return true;
}

// The locale that decides the character set of the environment: the first
// of LC_ALL, LC_CTYPE and LANG that is set and not empty.
std::string environment_locale() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return {};
}

}  // namespace

std::string code_page_of_locale(std::string_view locale) {
    // language[_territory][.codeset][@modifier]
    const std::string_view tag = locale.substr(0, locale.find_first_of(".@"));
    const std::string_view language = tag.substr(0, tag.find('_'));
    const std::string_view territory = tag.size() > language.size() ? tag.substr(language.size() + 1) : "";
    if (language == "zh") return territory == "TW" || territory == "HK" || territory == "MO" ? "CP950" : "GB18030";
    if (language == "ja") return "CP932";
    if (language == "ko") return "CP949";
    if (language == "ru" || language == "uk" || language == "be") return "CP866";
    return {};
}

std::optional<std::string> decode(std::string_view code_page, std::string_view raw) {
    const std::string from(code_page);
    iconv_t cd = ::iconv_open("UTF-8", from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::unique_ptr<void, int (*)(iconv_t)> closer(cd, ::iconv_close);
    std::string out(raw.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(raw.data());
    std::size_t in_left = raw.size();
    char* to = out.data();
    std::size_t to_left = out.size();
    if (::iconv(cd, &in, &in_left, &to, &to_left) == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
    if (::iconv(cd, nullptr, nullptr, &to, &to_left) == static_cast<std::size_t>(-1)) return std::nullopt;
    out.resize(out.size() - to_left);
    return out;
}

std::string guess(const std::vector<std::string_view>& raw_names, std::optional<std::string_view> locale) {
    if (raw_names.empty()) return {};
    std::string sample;
    for (const std::string_view name : raw_names) {
        if (sample.size() + name.size() + 1 > kMaxSample) break;
        sample.append(name);
        sample.push_back('\n');
    }
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, void (*)(uchardet_t)> detector(uchardet_new(), uchardet_delete);
    if (!detector || uchardet_handle_data(detector.get(), sample.data(), sample.size()) != 0) return {};
    uchardet_data_end(detector.get());
    const char* found = uchardet_get_charset(detector.get());
    std::string code_page;
    for (const auto& [name, windows] : kAccepted)
        if (found && ::strcasecmp(found, name) == 0) code_page = windows;
    if (!code_page.empty()) return all_decode(raw_names, code_page) ? code_page : std::string();
    // The detector found nothing it is sure of: the desktop's own language.
    code_page = code_page_of_locale(locale ? std::string(*locale) : environment_locale());
    return !code_page.empty() && all_decode(raw_names, code_page) ? code_page : std::string();
}

}  // namespace dalvern::thelib::compress::code_page
