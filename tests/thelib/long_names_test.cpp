// Names the program makes from a long name (a suffix, a number, another
// extension, a part number) stay within the 255 bytes of a file name: the stem
// gives way at a character boundary, and the rest of the name stays whole.
#include "support/test_support.h"
#include "thelib/file_binary.h"
#include "thelib/file_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fp = dalvern::thelib::file_path;
namespace fb = dalvern::thelib::file_binary;
namespace fs = std::filesystem;

// Characters of 1, 2, 3 and 4 bytes in UTF-8.
const char* const kChars[] = {"a", "ж", "报", "😀"};

// A stem of exactly `bytes` bytes: ASCII in front, so that the characters of
// `ch` end it and a cut at the limit falls inside one of them.
std::string stem_of(const std::string& ch, std::size_t bytes) {
    const std::size_t count = bytes / ch.size();
    return std::string(bytes - count * ch.size(), 'x') + [&] {
        std::string s;
        for (std::size_t i = 0; i < count; ++i) s += ch;
        return s;
    }();
}

std::string name_of(const std::string& path) { return fs::path(path).filename().string(); }

// The name can be created in `dir` (the system refuses one that is too long).
bool can_create(const std::string& dir, const std::string& name) {
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(path.c_str());
    return true;
}

TEST(LongNames, StemGivesWayAtACharacterBoundary) {
    // Stems of "x" and then "报" (3 bytes each): cuts at the limit fall inside one.
    const struct {
        std::size_t stem;
        std::size_t tail;
        std::size_t kept;
    } cases[] = {
        {10, 245, 10},   // fits exactly: unchanged
        {251, 6, 248},   // 249 bytes left, inside the last character kept whole: back to 248
        {252, 4, 249},   // 251 bytes left: 249 is the last boundary before it
        {252, 3, 252},   // fits exactly
        {5, 255, 5},     // no room for one character: whole (the system will refuse it)
    };
    for (const auto& c : cases) {
        const std::string stem = stem_of("报", c.stem);
        EXPECT_EQ(fp::stem_within_name_limit(stem, c.tail), stem.substr(0, c.kept)) << c.stem << "+" << c.tail;
    }
    EXPECT_EQ(fp::stem_within_name_limit(stem_of("😀", 252), 6), stem_of("😀", 252).substr(0, 248));
}

// Outputs of the functions for sources of 250 to 255 bytes: each suffix and
// extension change, with the name free and with the first names taken.
TEST(LongNames, FreeNamesOfLongSourcesStayWithinTheLimit) {
    const struct {
        const char* label;
        std::string suffix;
        std::optional<std::string> ext;
    } outputs[] = {
        {"clear metadata", "-clean", std::nullopt}, {"optimise PNG", "-optimized", std::nullopt},
        {"to PNG", "", "png"},                      {"to SVG", "", "svg"},
        {"no background", "-nobg", "png"},          {"free name", "", std::nullopt},
    };
    for (const char* ch : kChars) {
        for (std::size_t name_bytes = 250; name_bytes <= 255; ++name_bytes) {
            const std::string source_ext = "jpg";
            const std::string stem = stem_of(ch, name_bytes - 4);
            for (const auto& out : outputs) {
                for (const int taken : {0, 1, 10}) {
                    SCOPED_TRACE(testing::Message() << out.label << ", " << ch << ", " << name_bytes << " bytes, "
                                                    << taken << " taken");
                    mvtest::TempDir t;
                    const std::string source = t.str() + "/" + stem + "." + source_ext;
                    const std::string ext = out.ext.value_or(source_ext);
                    // The names before it are taken: the plain one, then -1, -2, ...
                    std::vector<std::string> made;
                    for (int n = 0; n < taken; ++n) {
                        const std::string p = fp::get_unique_filepath(source, std::nullopt, out.ext, out.suffix);
                        const int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
                        ASSERT_GE(fd, 0) << name_of(p);
                        ::close(fd);
                        made.push_back(p);
                    }
                    const std::string answer = fp::get_unique_filepath(source, std::nullopt, out.ext, out.suffix);
                    const std::string name = name_of(answer);
                    const std::string number = taken ? "-" + std::to_string(taken) : "";
                    const std::string tail = out.suffix + number + "." + ext;
                    EXPECT_LE(name.size(), 255u) << name;
                    EXPECT_TRUE(fp::is_valid_utf8(name));
                    ASSERT_GE(name.size(), tail.size());
                    EXPECT_EQ(name.substr(name.size() - tail.size()), tail);
                    // The stem kept is the longest whole-character start of the source's stem.
                    const std::string kept = name.substr(0, name.size() - tail.size());
                    EXPECT_EQ(stem.compare(0, kept.size(), kept), 0) << kept;
                    if (kept.size() < stem.size()) {
                        EXPECT_GT(kept.size() + std::string(ch).size() + tail.size(), 255u);
                    }
                    EXPECT_EQ(std::find(made.begin(), made.end(), answer), made.end());
                    EXPECT_TRUE(can_create(t.str(), name)) << name;
                }
            }
        }
    }
}

// A folder's free name (an unzipping's output folder) numbered at its end.
TEST(LongNames, FolderNamesTakeTheirNumberWithinTheLimit) {
    mvtest::TempDir t;
    const std::string folder = stem_of("ж", 255);
    t.mkdir(folder);
    const std::string answer = fp::get_unique_filepath(t.str() + "/" + folder);
    EXPECT_EQ(name_of(answer), stem_of("ж", 253) + "-1");
}

// Split parts of long names: "<stem>.<ext>.001" within 255 bytes, the stem
// shortened for the widest part number; the join finds them all again.
TEST(LongNames, SplitPartsOfLongNamesStayWithinTheLimit) {
    for (const char* ch : kChars) {
        for (const std::size_t name_bytes : {251, 253, 255}) {
            for (const std::uint64_t chunk : {std::uint64_t{4}, std::uint64_t{1}}) {
                SCOPED_TRACE(testing::Message() << ch << ", " << name_bytes << " bytes, chunks of " << chunk);
                mvtest::TempDir t;
                const std::string stem = stem_of(ch, name_bytes - 4);
                const std::string data(chunk == 1 ? 1000 : 10, 'd');  // 1000 parts: numbers of 4 digits
                const std::string input = t.write(stem + ".mp4", data).string();
                const auto parts = fb::split_in_bytes(input, chunk, t.str() + "/parts");
                ASSERT_EQ(parts.size(), (data.size() + chunk - 1) / chunk);
                const std::string last = name_of(parts.back());
                const std::string number = fb::part_suffix(parts.size());
                EXPECT_LE(last.size(), 255u);
                EXPECT_EQ(last.substr(last.size() - 4 - number.size()), ".mp4" + number);
                const std::string base = last.substr(0, last.size() - number.size());
                const std::string kept = base.substr(0, base.size() - 4);
                EXPECT_TRUE(fp::is_valid_utf8(kept));
                EXPECT_EQ(stem.compare(0, kept.size(), kept), 0);
                if (kept.size() < stem.size()) {
                    EXPECT_GT(kept.size() + std::string(ch).size() + 4 + number.size(), 255u);
                }
                for (std::size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(name_of(parts[i]), base + fb::part_suffix(i + 1));
                EXPECT_EQ(fb::discover_parts(parts.front()), parts);
            }
        }
    }
}

}  // namespace
