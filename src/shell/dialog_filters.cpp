/*
 * Builds a glob that ignores case by walking the extension one UTF-8 character at a time and
 * writing each as a bracket set or as itself.
 */
#include "shell/dialog_filters.h"

#include <glib.h>

namespace dalvern::shell::dialog_filters {

std::string pattern_for_extension(std::string_view extension) {
    if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
    if (extension.empty()) return "";
    if (extension == "*") return "*";
    std::string out = "*.";
    const char* p = extension.data();
    const char* end = p + extension.size();
    while (p < end) {
        const char* next = g_utf8_find_next_char(p, end);
        // The search gives null on the last character, which then runs to the end and finishes the
        // loop.
        if (!next) next = end;
        std::string_view ch(p, static_cast<size_t>(next - p));
        gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(next - p));
        // A bracket set of one makes the character literal: "a*b" gives "*.[aA][*][bB]".
        if (ch == "[" || ch == "]" || ch == "*" || ch == "?" || ch == "\\") {
            out += "[";
            out += ch;
            out += "]";
        } else if (c != static_cast<gunichar>(-1) && c != static_cast<gunichar>(-2) &&
                   g_unichar_toupper(c) != g_unichar_tolower(c)) {
            // g_unichar_to_utf8 writes no terminator, so the zero fill ends both strings.
            char lower[8] = {}, upper[8] = {};
            g_unichar_to_utf8(g_unichar_tolower(c), lower);
            g_unichar_to_utf8(g_unichar_toupper(c), upper);
            out += "[";
            out += lower;
            out += upper;
            out += "]";
        } else {
            // Digits, having no case, and malformed bytes are copied unchanged: "mp3" gives
            // "*.[mM][pP]3".
            out += ch;
        }
        p = next;
    }
    return out;
}

}  // namespace dalvern::shell::dialog_filters
