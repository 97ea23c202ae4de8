#include "thelib/svg.h"

#include "thelib/base/error.h"
#include "thelib/image/worker.h"
#include "thelib/json/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace dalvern::thelib::svg {

namespace {

// Lengths saturate here, far above any limit.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 60;
// Entities inside entities, at most this deep (as libxml2 allows).
constexpr std::size_t kMaxDepth = 40;

std::uint64_t add(std::uint64_t a, std::uint64_t b) { return std::min(kSaturated, a + b); }
std::uint64_t times(std::uint64_t a, std::uint64_t n) {
    if (a == 0 || n == 0) return 0;
    return a > kSaturated / n ? kSaturated : a * n;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_name_char(char c) {
    return !is_space(c) && c != ';' && c != '&' && c != '%' && c != '<' && c != '>' && c != '"' && c != '\'' &&
           c != '=' && c != '[' && c != ']' && c != '/';
}

// The replacement text of an entity value as written between its quotes:
// character references are replaced by their characters (so that "&#38;a;"
// becomes a reference to a), everything else stays.
std::string replacement_text(std::string_view literal) {
    std::string out;
    out.reserve(literal.size());
    for (std::size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] == '&' && i + 2 < literal.size() && literal[i + 1] == '#') {
            const std::size_t end = literal.find(';', i);
            if (end != std::string_view::npos && end - i < 12) {
                const bool hex = literal[i + 2] == 'x';
                const std::string digits(literal.substr(i + (hex ? 3 : 2), end - i - (hex ? 3 : 2)));
                char* stop = nullptr;
                const unsigned long cp = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
                if (!digits.empty() && stop && *stop == 0 && cp > 0 && cp <= 0x10FFFF) {
                    json::utf8::append_utf8(out, static_cast<char32_t>(cp));
                    i = end;
                    continue;
                }
            }
        }
        out += literal[i];
    }
    return out;
}

// What the document's entities would expand to, counted the way XML parsers
// bound it: every reference costs the whole text it stands for, nested
// references included, without anything being expanded.
class EntityScan {
public:
    explicit EntityScan(std::string_view doc) : doc_(doc) {}

    void run() {
        const std::size_t subset_end = scan_prolog();
        if (general_.empty() && parameter_.empty()) return;
        // References in the content and in attribute values.
        const std::size_t elements = count_refs(doc_.substr(subset_end), true);
        expanded_ = add(expanded_, times(attribute_defaults_, elements));
        check();
    }

private:
    struct Entity {
        std::string text;   // replacement text; empty for an external entity
        bool external = false;
    };

    // Refuses once the expansion counted so far is more than the document
    // could justify: beyond a megabyte, and ten times the document's size.
    void check() const {
        const std::uint64_t limit = std::max<std::uint64_t>(1'000'000, times(doc_.size(), 10));
        if (expanded_ > limit)
            throw Error(fmt::format(
                "SVG data parsing failed cause its entities expand to more than {} bytes, the limit for a document of "
                "{} bytes",
                limit, doc_.size()));
    }

    [[noreturn]] void loop(const std::string& name) const {
        throw Error(fmt::format("SVG data parsing failed cause the entity '{}' refers to itself", name));
    }

    // Marks `key` as being expanded; refuses a loop and too deep a nesting.
    void enter(const std::string& key, const std::string& name) {
        if (!in_progress_.insert(key).second) loop(name);
        if (in_progress_.size() > kMaxDepth)
            throw Error(fmt::format("SVG data parsing failed cause entities are nested more than {} deep", kMaxDepth));
    }

    // The length that a reference to the general entity `name` expands to.
    std::uint64_t general_length(const std::string& name) {
        if (auto it = general_length_.find(name); it != general_length_.end()) return it->second;
        const auto entity = general_.find(name);
        if (entity == general_.end() || entity->second.external) return name.size() + 2;
        enter(name, name);
        std::uint64_t length = 0;
        std::string_view text = entity->second.text;
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] == '&') {
                std::size_t j = i + 1;
                while (j < text.size() && is_name_char(text[j])) ++j;
                if (j < text.size() && text[j] == ';' && j > i + 1 && text[i + 1] != '#') {
                    length = add(length, general_length(std::string(text.substr(i + 1, j - i - 1))));
                    i = j + 1;
                    continue;
                }
            }
            length = add(length, 1);
            ++i;
        }
        in_progress_.erase(name);
        general_length_[name] = length;
        return length;
    }

    // Adds the expansion of the references in `text` (content after the
    // document type declaration, or a literal of it); answers how many
    // elements start in it when `elements` is asked for.
    std::size_t count_refs(std::string_view text, bool elements) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '<') {
                if (text.substr(i).starts_with("<!--")) {
                    const std::size_t end = text.find("-->", i + 4);
                    if (end == std::string_view::npos) break;
                    i = end + 2;
                } else if (text.substr(i).starts_with("<![CDATA[")) {
                    const std::size_t end = text.find("]]>", i + 9);
                    if (end == std::string_view::npos) break;
                    i = end + 2;
                } else if (text.substr(i).starts_with("<?")) {
                    const std::size_t end = text.find("?>", i + 2);
                    if (end == std::string_view::npos) break;
                    i = end + 1;
                } else if (elements && i + 1 < text.size() && text[i + 1] != '/') {
                    ++count;
                }
                continue;
            }
            if (c != '&') continue;
            std::size_t j = i + 1;
            while (j < text.size() && is_name_char(text[j])) ++j;
            if (j < text.size() && text[j] == ';' && j > i + 1 && text[i + 1] != '#') {
                const std::string name(text.substr(i + 1, j - i - 1));
                if (general_.count(name)) {
                    expanded_ = add(expanded_, general_length(name));
                    check();
                }
                i = j;
            }
        }
        return count;
    }

    // A quoted literal at `at`; answers its content and moves `at` past it.
    static std::optional<std::string_view> literal(std::string_view text, std::size_t& at) {
        if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return std::nullopt;
        const std::size_t end = text.find(text[at], at + 1);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view value = text.substr(at + 1, end - at - 1);
        at = end + 1;
        return value;
    }

    static void skip_space(std::string_view text, std::size_t& at) {
        while (at < text.size() && is_space(text[at])) ++at;
    }

    static std::string_view name_at(std::string_view text, std::size_t& at) {
        const std::size_t start = at;
        while (at < text.size() && is_name_char(text[at])) ++at;
        return text.substr(start, at - start);
    }

    // Past the declaration that starts at `at` (at its "<!"), quoted literals
    // skipped whole; the references in its literals are handed to `on_literal`.
    template <typename OnLiteral>
    static std::size_t declaration_end(std::string_view text, std::size_t at, OnLiteral&& on_literal) {
        for (std::size_t i = at + 2; i < text.size(); ++i) {
            if (text[i] == '"' || text[i] == '\'') {
                const auto value = literal(text, i);
                if (!value) return std::string_view::npos;
                on_literal(*value);
                --i;
            } else if (text[i] == '>') {
                return i + 1;
            }
        }
        return std::string_view::npos;
    }

    // One internal subset (or a parameter entity's text read as one); answers
    // where it ends (at its "]"), or npos when it cannot be read to its end.
    std::size_t scan_subset(std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            skip_space(text, i);
            if (i >= text.size()) break;
            if (text[i] == ']') return i;
            const std::string_view rest = text.substr(i);
            if (rest.starts_with("<!--")) {
                const std::size_t end = text.find("-->", i + 4);
                if (end == std::string_view::npos) break;
                i = end + 3;
            } else if (rest.starts_with("<?")) {
                const std::size_t end = text.find("?>", i + 2);
                if (end == std::string_view::npos) break;
                i = end + 2;
            } else if (rest.starts_with("<!ENTITY")) {
                std::size_t at = i + 8;
                skip_space(text, at);
                bool parameter = false;
                if (at < text.size() && text[at] == '%') {
                    parameter = true;
                    ++at;
                    skip_space(text, at);
                }
                const std::string name(name_at(text, at));
                skip_space(text, at);
                Entity entity;
                if (const auto value = literal(text, at)) {
                    entity.text = replacement_text(*value);
                } else {
                    entity.external = true;
                }
                auto& table = parameter ? parameter_ : general_;
                // The first declaration of a name is the one that counts.
                if (!name.empty()) table.emplace(name, std::move(entity));
                const std::size_t end = declaration_end(text, i, [](std::string_view) {});
                if (end == std::string_view::npos) break;
                i = end;
            } else if (rest.starts_with("<!ATTLIST")) {
                // A default value is given to every element that leaves the
                // attribute out: its references count once per element.
                const std::size_t end = declaration_end(text, i, [&](std::string_view value) {
                    const std::uint64_t before = expanded_;
                    expanded_ = 0;
                    count_refs(value, false);
                    attribute_defaults_ = add(attribute_defaults_, expanded_);
                    expanded_ = before;
                });
                if (end == std::string_view::npos) break;
                i = end;
            } else if (rest.starts_with("<!")) {
                const std::size_t end = declaration_end(text, i, [](std::string_view) {});
                if (end == std::string_view::npos) break;
                i = end;
            } else if (text[i] == '%') {
                std::size_t at = i + 1;
                const std::string name(name_at(text, at));
                if (at >= text.size() || text[at] != ';') break;
                i = at + 1;
                const auto entity = parameter_.find(name);
                if (entity == parameter_.end() || entity->second.external) continue;
                // Each use costs its whole text; its declarations are read once
                // (a name declared again keeps its first value).
                expanded_ = add(expanded_, entity->second.text.size());
                check();
                enter("%" + name, name);
                if (scanned_.insert(name).second) scan_subset(entity->second.text);
                in_progress_.erase("%" + name);
            } else {
                break;
            }
        }
        return std::string_view::npos;
    }

    // Reads up to the end of the document type declaration; answers where the
    // content after it begins (0 when there is none).
    std::size_t scan_prolog() {
        std::size_t i = doc_.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        for (;;) {
            skip_space(doc_, i);
            const std::string_view rest = doc_.substr(std::min(i, doc_.size()));
            if (rest.starts_with("<?")) {
                const std::size_t end = doc_.find("?>", i + 2);
                if (end == std::string_view::npos) return 0;
                i = end + 2;
            } else if (rest.starts_with("<!--")) {
                const std::size_t end = doc_.find("-->", i + 4);
                if (end == std::string_view::npos) return 0;
                i = end + 3;
            } else if (rest.starts_with("<!DOCTYPE")) {
                break;
            } else {
                return 0;
            }
        }
        // <!DOCTYPE name [external id] [ '[' subset ']' ] '>'
        std::size_t at = i + 9;
        for (; at < doc_.size() && doc_[at] != '[' && doc_[at] != '>'; ++at) {
            if (doc_[at] == '"' || doc_[at] == '\'') {
                if (!literal(doc_, at)) return 0;
                --at;
            }
        }
        if (at >= doc_.size()) return 0;
        if (doc_[at] == '[') {
            const std::size_t end = scan_subset(doc_.substr(at + 1));
            if (end == std::string_view::npos) return doc_.size();
            at = doc_.find('>', at + 1 + end);
            if (at == std::string_view::npos) return doc_.size();
        }
        return at + 1;
    }

    std::string_view doc_;
    std::map<std::string, Entity> general_, parameter_;
    std::map<std::string, std::uint64_t> general_length_;
    std::set<std::string> in_progress_, scanned_;
    std::uint64_t expanded_ = 0;
    std::uint64_t attribute_defaults_ = 0;
};

}  // namespace

void check_entity_expansion(std::string_view svg) {
    // Most documents declare no entity at all.
    if (svg.find("<!ENTITY") == std::string_view::npos) return;
    EntityScan(svg).run();
}

RenderResult svg_to_png(std::string_view svg, std::uint32_t width, std::uint32_t height,
                        const std::optional<std::string>& base_file) {
    check_entity_expansion(svg);
    return image::worker::render_svg(svg, width, height, base_file);
}

}  // namespace dalvern::thelib::svg
