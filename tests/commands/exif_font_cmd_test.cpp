/*
 * Checks two commands, file.exif.get and font.list_system_fonts, mostly by calling route with JSON
 * parameters and comparing the answer's content, or the text of the Error it throws. The EXIF
 * tests read fixture images, or a JPEG put together byte by byte and written to a temporary
 * folder. The font tests share a class that points HOME and XDG_DATA_HOME at temporary folders, so
 * a test first copies fonts in and then asks for the list. The last test sends both commands as
 * JSON text through file_function_command_invoke, where answers and errors must come out the same.
 */
#include "commands/exif_cmd.h"
#include "commands/font_cmd.h"

#include "commands/command_router.h"
#include "main/ipc.h"
#include "support/net_support.h"
#include "support/photos.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/json.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = dalvern::thelib::json;
using dalvern::Error;
using dalvern::Json;
using dalvern::commands::command_router::route;
using namespace std::string_literals;

// The log target under which the font command must report files it cannot parse; the log checks
// look for this exact text.
constexpr const char* kFontTarget = "dalvern::commands::font_cmd";

// Gives a string because the result goes straight into JSON parameters, while font_fixture gives a
// path for the filesystem calls.
std::string exif_fixture(const std::string& name) { return std::string(MV_TEST_SOURCE_DIR) + "/fixtures/exif/" + name; }
fs::path font_fixture(const std::string& name) { return fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "fonts" / name; }

// Turns a rejection into its text so that whole tables of errors can be compared. A call that
// succeeds yields "<no error>", which differs from every expected message and so fails the
// comparison. An exception of another type is not caught here and fails the test by itself.
std::string error_of(const std::string& command, const Json& params) {
    try {
        route(command, params);
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// The one-tag list that most EXIF cases send, spelled as an explicit array because tags must be an
// array even for a single name.
const Json kDateTag = Json::array({"DateTimeOriginal"});

// ---------------------------------------------------------------------------
// file.exif.get

TEST(ExifGet, ParametersAreCheckedInOrder) {
    const std::string jpg = exif_fixture("date.jpg");
    struct Case {
        const char* name;
        Json params;
        std::string error;
    };
    // Where a case breaks two rules, the expected text belongs to the check that runs first: the
    // path parameter, then the tags, then opening the file. An empty input_file is an error and
    // does not fall back to file, even though file names a good image here. Null or a plain string
    // for tags counts the same as no tags at all. A good tag at the front of the list does not
    // hide a bad one after it.
    const Case cases[] = {
        {"no path key, no tags", Json::object(), "Missing parameter: input_file"},
        {"not an object", Json::array({jpg}), "Missing parameter: input_file"},
        {"empty input_file beside a good file",
         {{"input_file", ""}, {"file", jpg}, {"tags", kDateTag}},
         "Missing value for parameter: input_file"},
        {"path of the wrong type", {{"file", 5}, {"tags", kDateTag}}, "Invalid parameter: file"},
        {"tags absent", {{"input_file", jpg}}, "Missing tags parameter"},
        {"tags null", {{"input_file", jpg}, {"tags", nullptr}}, "Missing tags parameter"},
        {"tags a string", {{"input_file", jpg}, {"tags", "DateTimeOriginal"}}, "Missing tags parameter"},
        // The tags are checked before the file is opened.
        {"tags missing, file missing", {{"input_file", "/no/such/file.jpg"}}, "Missing tags parameter"},
        {"missing file",
         {{"input_file", "/no/such/file.jpg"}, {"tags", kDateTag}},
         "No such file or directory (os error 2)"},
        {"no ~ expansion",
         {{"input_file", "~/surely-not-here.jpg"}, {"tags", kDateTag}},
         "No such file or directory (os error 2)"},
        {"a number among the tags, after a good one",
         {{"input_file", jpg}, {"tags", {"DateTimeOriginal", 7}}},
         "Invalid tag name"},
        {"name in another case",
         {{"input_file", jpg}, {"tags", {"datetimeoriginal"}}},
         "Tag datetimeoriginal not supported"},
        {"another tag", {{"input_file", jpg}, {"tags", {"DateTimeOriginal", "Make"}}}, "Tag Make not supported"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of("file.exif.get", c.params), c.error) << c.name;
}

TEST(ExifGet, CaptureTimeOfEachContainer) {
    // With ok set, expected is the date in the content; otherwise it is the full error text, and
    // the two go through different calls below.
    struct Case {
        const char* file;
        const char* expected;  // the date, or the error text
        bool ok;
    };
    // The same date format is expected whatever the container or byte order. An image without an
    // EXIF block and a block without the tag give different errors, and the first of these names
    // the container. Offsets in the messages count from the start of the TIFF data, so offset 8 is
    // the first byte after the 8-byte header. A directory that is reached a second time must end
    // in an error, or the reader would go round forever.
    const Case cases[] = {
        {"date.jpg", "2024-05-04 13:02:01", true},
        {"date-le.jpg", "2001-02-03 04:05:06", true},
        {"date.png", "2023-12-31 23:59:59", true},
        {"date.webp", "2022-06-15 08:30:00", true},
        {"date.heic", "2020-02-29 12:00:00", true},
        {"date.tiff", "2021-11-11 11:11:11", true},
        {"date-mm.tiff", "1999-12-31 23:59:58", true},
        {"gps-empty.jpg", "2024-05-04 13:02:01", true},
        {"no-date.jpg", "No DateTimeOriginal field found", false},
        {"thumb-date.jpg", "No DateTimeOriginal field found", false},
        {"ifd0-date.jpg", "No DateTimeOriginal field found", false},
        {"no-exif.jpg", "No Exif data found in JPEG", false},
        {"no-exif.png", "No Exif data found in PNG", false},
        {"no-exif.webp", "No Exif data found in WebP", false},
        {"no-exif.heic", "No Exif data found in HEIF", false},
        {"not-an-image.txt", "Unknown image format", false},
        {"loop-next.jpg", "Invalid TIFF data: IFD at offset 8 is reached twice (loop)", false},
        {"loop-exif.jpg", "Invalid TIFF data: IFD at offset 8 is reached twice (loop)", false},
        {"ifd-past-end.jpg", "Invalid TIFF data: IFD at offset 4000 lies past the end of the data", false},
        {"ifd-truncated.jpg", "Invalid TIFF data: IFD at offset 26 is truncated", false},
        {"value-past-end.jpg", "Invalid TIFF data: value of tag 0x9003 lies past the end of the data", false},
    };
    for (const auto& c : cases) {
        // Passes the path as file, without input_file, so this table also covers the second key.
        const Json params = {{"file", exif_fixture(c.file)}, {"tags", kDateTag}};
        if (c.ok) {
            const auto result = route("file.exif.get", params);
            EXPECT_EQ(result.content, Json({{"DateTimeOriginal", c.expected}})) << c.file;
        } else {
            EXPECT_EQ(error_of("file.exif.get", params), c.expected) << c.file;
        }
    }
}

TEST(ExifGet, AnswerShape) {
    // With both keys present input_file wins: reading "/ignored" would end in an error instead of
    // a date. Asking for the same tag twice gives one key in the content.
    const auto result = route("file.exif.get", {{"input_file", exif_fixture("date.jpg")},
                                                {"file", "/ignored"},
                                                {"tags", {"DateTimeOriginal", "DateTimeOriginal"}}});
    EXPECT_EQ(result.to_json(), Json({{"status", "ok"},
                                      {"message", ""},
                                      {"output_paths", Json::array()},
                                      {"content", {{"DateTimeOriginal", "2024-05-04 13:02:01"}}}}));
    // input_file null reads file.
    EXPECT_EQ(route("file.exif.get", {{"input_file", nullptr}, {"file", exif_fixture("date.png")}, {"tags", kDateTag}})
                  .content,
              Json({{"DateTimeOriginal", "2023-12-31 23:59:59"}}));
    // An empty list still needs the EXIF block.
    EXPECT_EQ(route("file.exif.get", {{"file", exif_fixture("date.jpg")}, {"tags", Json::array()}}).content,
              Json::object());
    // No tag is asked for, yet the missing EXIF block is still an error rather than an empty
    // object.
    EXPECT_EQ(error_of("file.exif.get", {{"file", exif_fixture("no-exif.png")}, {"tags", Json::array()}}),
              "No Exif data found in PNG");
}

TEST(ExifGet, DisplayOfStoredValues) {
    // The date inside a hand-made JPEG: IFD0 -> Exif IFD -> one ASCII value.
    auto jpeg_with = [](const std::string& value) {
        // Big-endian writers, matching the "MM" mark at the start of the TIFF data. The shifts put
        // the high byte first, so be16(0x8769) gives the bytes 87 69.
        auto be16 = [](unsigned v) { return std::string{char(v >> 8), char(v)}; };
        auto be32 = [](unsigned v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
        // Offsets are fixed by the layout. The header fills bytes 0 to 7 and IFD0 bytes 8 to 25: a
        // 2-byte count, one 12-byte entry and a 4-byte link of zero. The Exif IFD therefore starts
        // at 26, has the same 18-byte size, and ends where the value begins, at 44. Adding an
        // entry to either IFD means changing 26 or 44. A value of up to 4 bytes sits in the entry
        // itself, padded with zeros, as TIFF requires. The s suffix keeps the zero bytes inside
        // the literals.
        std::string tiff = "MM\0*"s + be32(8) + be16(1) + be16(0x8769) + be16(4) + be32(1) + be32(26) + be32(0) +
                           be16(1) + be16(0x9003) + be16(2) + be32(static_cast<unsigned>(value.size())) +
                           (value.size() <= 4 ? value + std::string(4 - value.size(), '\0') : be32(44)) + be32(0);
        // Longer values follow the last IFD, at the offset 44 written into the entry.
        if (value.size() > 4) tiff += value;
        // Six bytes of identifier come before the TIFF data; the offsets above do not count them.
        const std::string app1 = "Exif\0\0"s + tiff;
        // The segment length counts its own two bytes but not the marker. For the 20-byte date the
        // TIFF data is 44 + 20 = 64 bytes, app1 is 70, and the length written is 72.
        return "\xFF\xD8\xFF\xE1"s + be16(static_cast<unsigned>(app1.size() + 2)) + app1 + "\xFF\xD9"s;
    };
    struct Case {
        std::string stored;
        const char* shown;
    };
    // A complete date gets dashes in place of the colons between year, month and day. Nineteen
    // spaces, the length of a full date, read as "unknown". Text that is not a complete date is
    // shown as stored, inside quotes. The lone zero byte is an empty text, and as the one value of
    // 4 bytes or fewer it takes the path that stores it inside the entry.
    const Case cases[] = {
        {"2023:12:31 23:59:59\0"s, "2023-12-31 23:59:59"},
        {std::string(19, ' ') + "\0"s, "unknown"},
        {"2023:12:31\0"s, "\"2023:12:31\""},
        {"\0"s, "\"\""},
    };
    mvtest::TempDir tmp;
    for (const auto& c : cases) {
        const auto path = tmp.write("v.jpg", jpeg_with(c.stored));
        EXPECT_EQ(route("file.exif.get", {{"file", path.string()}, {"tags", kDateTag}}).content,
                  Json({{"DateTimeOriginal", c.shown}}))
            << c.stored;
    }
}

TEST(ExifGet, DigitizedTimeBesideTheCaptureTime) {
    // Tags written by exiftool: CreateDate is its name for DateTimeDigitized.
    const fs::path& photos = mvtest::photos("dates");
    const Json both = Json::array({"DateTimeOriginal", "DateTimeDigitized"});
    const Json digitized = Json::array({"DateTimeDigitized"});
    // For requests that must succeed: an Error is not caught here and ends the test. The error
    // lambda further down is its counterpart for requests that must fail.
    auto get = [&](const char* file, const Json& tags) {
        return route("file.exif.get", {{"file", (photos / file).string()}, {"tags", tags}}).content;
    };
    // A date of all zeros is still a well-formed date, so it is shown as it is and not as
    // "unknown", which is kept for the blank one below.
    EXPECT_EQ(get("date-zero-create.jpg", both),
              Json({{"DateTimeDigitized", "2022-02-03 04:05:06"}, {"DateTimeOriginal", "0000-00-00 00:00:00"}}));
    EXPECT_EQ(get("date-create-only.jpg", digitized), Json({{"DateTimeDigitized", "2021-08-09 10:11:12"}}));
    EXPECT_EQ(get("date-blank.jpg", kDateTag), Json({{"DateTimeOriginal", "unknown"}}));
    auto error = [&](const char* file, const Json& tags) {
        return error_of("file.exif.get", {{"file", (photos / file).string()}, {"tags", tags}});
    };
    // One absent tag fails the whole request. The file does hold DateTimeDigitized, as the check
    // above shows, but no partial answer is given; the error names the tag that was not found.
    EXPECT_EQ(error("date-create-only.jpg", both), "No DateTimeOriginal field found");
    EXPECT_EQ(error("date-good.jpg", digitized), "No DateTimeDigitized field found");
    EXPECT_EQ(error("date-good.jpg", Json::array({"CreateDate"})), "Tag CreateDate not supported");
}

// ---------------------------------------------------------------------------
// font.list_system_fonts

TEST(FontDir, XdgDataHomeWhenAbsoluteElseTheHome) {
    using dalvern::commands::font_cmd::user_font_dir;
    // The second argument is the home folder, which may be absent. An absolute first argument is
    // enough without it, while a relative, empty or null one counts as unset and needs the home.
    // With neither usable the result is std::nullopt, not a relative path.
    const std::optional<std::string> home = "/home/al";
    EXPECT_EQ(user_font_dir("/data", home), "/data/fonts");
    EXPECT_EQ(user_font_dir("/data", std::nullopt), "/data/fonts");
    EXPECT_EQ(user_font_dir("data", home), "/home/al/.local/share/fonts");
    EXPECT_EQ(user_font_dir("", home), "/home/al/.local/share/fonts");
    EXPECT_EQ(user_font_dir(nullptr, home), "/home/al/.local/share/fonts");
    EXPECT_EQ(user_font_dir("data", std::nullopt), std::nullopt);
    EXPECT_EQ(user_font_dir(nullptr, std::nullopt), std::nullopt);
}

// A home and a data folder of their own, with the font folder inside.
class FontList : public ::testing::Test {
protected:
    // Declaration order matters: members are built from top to bottom, so both folders must exist
    // before the environment guards and the fonts path take their names from them. Destruction
    // runs the other way, and the guards go before the folders they point to.
    mvtest::TempDir home;
    mvtest::TempDir data;
    mvtest::ScopedEnv home_env{"HOME", home.str()};
    mvtest::ScopedEnv xdg_env{"XDG_DATA_HOME", data.str()};
    fs::path fonts = data.path() / "fonts";

    // Made before each test because add copies into this folder and does not create it.
    void SetUp() override { fs::create_directories(fonts); }
    // The fixture's content and the name it gets are independent, so a test can put any font
    // behind any extension. copy_file throws if the target exists, so a name can be used once per
    // test.
    void add(const std::string& fixture, const std::string& as) { fs::copy_file(font_fixture(fixture), fonts / as); }
    Json list(const Json& params = Json::object()) { return route("font.list_system_fonts", params).content; }
    // Keeps the order of the answer. Tests that are not about order sort the result themselves.
    static std::vector<std::string> paths(const Json& content) {
        std::vector<std::string> out;
        for (const auto& f : content["fonts"]) out.push_back(f["path"]);
        return out;
    }
    std::string p(const std::string& name) const { return (fonts / name).string(); }
    // The folder's names in the order the system lists them.
    std::vector<std::string> listing_order() const {
        // Read with readdir and left unsorted, because this order is what fonts with equal full
        // names must follow. The s suffix makes the comparisons with "." and ".." compare text and
        // not pointers.
        std::vector<std::string> names;
        DIR* d = opendir(fonts.c_str());
        while (const dirent* e = readdir(d))
            if (e->d_name != "."s && e->d_name != ".."s) names.push_back(e->d_name);
        closedir(d);
        return names;
    }
};

// Builds one expected entry of a font's names list. The ids are text, not numbers, so a name id of
// 1 must appear in the answer as "1".
Json name(const char* text, const char* language, const char* encoding, const char* name_id) {
    return {{"name", text}, {"language_id", language}, {"encoding_id", encoding}, {"name_id", name_id}};
}

TEST_F(FontList, OneFontInFull) {
    add("plain.ttf", "plain.ttf");
    const auto result = route("font.list_system_fonts", Json::object());
    EXPECT_EQ(result.status, "ok");
    EXPECT_EQ(result.message, "");
    EXPECT_TRUE(result.output_paths.empty());
    // Shows where the three short names come from in this font: full_name is the text of name id 4
    // in language 1033, family_name is name id 1 in the same language, and local_name is name id 1
    // in language 2052.
    const Json expected = {
        {"home_dir", home.str()},
        {"fonts",
         {{{"path", p("plain.ttf")},
           {"ext", "ttf"},
           {"full_name", "Alpha Sans Regular"},
           {"family_name", "Alpha Sans"},
           {"local_name", "\u963F\u5C14\u6CD5\u9ED1\u4F53"},
           {"names",
            {name("", "0", "0", "1"), name("", "0", "0", "2"), name("", "0", "0", "3"), name("", "0", "0", "4"),
             name("", "0", "0", "6"), name("Alpha Sans", "1033", "1", "1"), name("Regular", "1033", "1", "2"),
             name("Alpha Sans Regular 1.0", "1033", "1", "3"), name("Alpha Sans Regular", "1033", "1", "4"),
             name("AlphaSans-Regular", "1033", "1", "6"), name("\u963F\u5C14\u6CD5\u9ED1\u4F53", "2052", "1", "1")}}}}},
    };
    EXPECT_EQ(result.content, expected);
}

TEST_F(FontList, ExtensionFilter) {
    // The names cover the edges of what counts as an extension. "noext", "trailing." and ".hidden"
    // have an empty one, while ".dot.ttf" has ttf although it starts with a dot. That last file
    // holds a collection, so the filter goes by the name and not by the content. notes.txt passes
    // when there is no filter but is no font, so it is absent from every expected list.
    add("plain.ttf", "a.ttf");
    add("plain.otf", "b.TTF");
    add("duplicates.ttf", "noext");
    add("mac-only.ttf", "trailing.");
    add("bad-records.ttf", ".hidden");
    add("collection.ttc", ".dot.ttf");
    add("not-a-font.txt", "notes.txt");
    struct Case {
        const char* name;
        Json params;
        std::vector<std::string> listed;  // sorted by path here
    };
    // Matching is exact: "TTF" finds b.TTF but not a.ttf, and ".ttf" or " ttf" finds nothing, as
    // neither the dot nor spaces are stripped. An empty list means no filter, which differs from a
    // list holding the empty text.
    const Case cases[] = {
        {"ttf only", {{"exts", {"ttf"}}}, {p(".dot.ttf"), p("a.ttf")}},
        {"exact bytes", {{"exts", {"TTF", ".ttf", " ttf"}}}, {p("b.TTF")}},
        {"no filter",
         Json::object(),
         {p(".dot.ttf"), p(".hidden"), p("a.ttf"), p("b.TTF"), p("noext"), p("trailing.")}},
        {"empty array",
         {{"exts", Json::array()}},
         {p(".dot.ttf"), p(".hidden"), p("a.ttf"), p("b.TTF"), p("noext"), p("trailing.")}},
        {"not an object",
         Json::array({"ttf"}),
         {p(".dot.ttf"), p(".hidden"), p("a.ttf"), p("b.TTF"), p("noext"), p("trailing.")}},
        // A non-string element stands for the missing (or empty) extension.
        {"a number", {{"exts", {5}}}, {p(".hidden"), p("noext"), p("trailing.")}},
        {"the empty text", {{"exts", {""}}}, {p(".hidden"), p("noext"), p("trailing.")}},
    };
    for (const auto& c : cases) {
        auto got = paths(list(c.params));
        // The answer is ordered by full name, so it is sorted by path to fit the table.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.listed) << c.name;
    }
    const auto all = list()["fonts"];
    for (const auto& f : all) {
        const std::string path = f["path"];
        // The reported ext keeps the case of the file name, and is empty for the names without an
        // extension.
        const std::string ext = path == p("a.ttf") || path == p(".dot.ttf") ? "ttf" : path == p("b.TTF") ? "TTF" : "";
        EXPECT_EQ(f["ext"], ext) << path;
    }
}

TEST_F(FontList, ExtsMustBeAnArray) {
    add("plain.ttf", "a.ttf");
    // A null exts is refused, although leaving the key out is allowed.
    for (const Json& bad : {Json(nullptr), Json("ttf"), Json(5), Json::object()})
        EXPECT_EQ(error_of("font.list_system_fonts", {{"exts", bad}}), "exts must be an array") << json::debug(bad);
}

TEST_F(FontList, NameChoiceAndOrder) {
    add("plain.ttf", "1.ttf");
    add("mac-only.ttf", "2.ttf");
    add("duplicates.ttf", "3.ttf");
    add("bad-records.ttf", "4.ttf");
    add("collection.ttc", "5.ttc");
    // This local hides the fixture's folder path of the same name; p still uses the folder.
    const auto fonts = list()["fonts"];
    // Stops the test on a wrong count, since the loop and the checks below index up to five
    // entries. The collection file counts as one entry.
    ASSERT_EQ(fonts.size(), 5u);
    struct Want {
        const char* file;
        const char* full;
        const char* family;
        const char* local;
    };
    // Sorted by full name; the font without one comes first.
    const Want want[] = {
        {"2.ttf", "", "", ""},
        {"1.ttf", "Alpha Sans Regular", "Alpha Sans", "\u963F\u5C14\u6CD5\u9ED1\u4F53"},
        {"5.ttc", "Coll One", "Coll", ""},
        {"4.ttf", "Delta Full", "Delta", ""},
        {"3.ttf", "Gamma Second", "Gamma Unicode", "\u4F3D\u9A6C"},
    };
    // Positions follow the sorted answer and not the file numbers: entry 0 is 2.ttf and entry 3 is
    // 4.ttf, which the two checks of names after the loop rely on.
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(fonts[i]["path"], p(want[i].file)) << i;
        EXPECT_EQ(fonts[i]["full_name"], want[i].full) << i;
        EXPECT_EQ(fonts[i]["family_name"], want[i].family) << i;
        EXPECT_EQ(fonts[i]["local_name"], want[i].local) << i;
    }
    // Macintosh records are listed, each with the empty text.
    EXPECT_EQ(fonts[0]["names"], Json({name("", "0", "0", "1"), name("", "0", "0", "4"), name("", "11", "0", "1")}));
    // Records outside the storage or of platform 7 are left out; undecodable ones are empty.
    EXPECT_EQ(fonts[3]["names"],
              Json({name("Delta", "1033", "1", "1"), name("Delta Full", "1033", "1", "4"), name("", "1033", "1", "2"),
                    name("", "1033", "10", "3"), name("", "0", "1", "5"), name("\U0001F600 smile", "0", "4", "6")}));
}

TEST_F(FontList, EqualFullNamesKeepTheListingOrder) {
    // Six files with just two distinct full names: four copies share one, and the two added next
    // have none.
    for (const char* n : {"k.ttf", "c.ttf", "x.ttf", "a.ttf"}) add("plain.ttf", n);
    add("mac-only.ttf", "m.ttf");
    add("mac-only.ttf", "b.ttf");
    std::vector<std::string> nameless, named;
    // Splits the folder's own order into two groups without reordering either. If the system lists
    // x, m, a, b, k, c, then nameless is m, b and named is x, a, k, c, and the expected answer is
    // m, b, x, a, k, c.
    for (const auto& n : listing_order()) (n == "m.ttf" || n == "b.ttf" ? nameless : named).push_back(p(n));
    std::vector<std::string> expected = nameless;
    expected.insert(expected.end(), named.begin(), named.end());
    EXPECT_EQ(paths(list()), expected);
}

TEST_F(FontList, OnlyRegularFilesDirectlyInTheFolder) {
    add("plain.ttf", "a.ttf");
    // A font one level down, and a folder whose name ends in .ttf, must both stay out of the list.
    fs::create_directories(fonts / "sub");
    fs::copy_file(font_fixture("duplicates.ttf"), fonts / "sub" / "inner.ttf");
    fs::create_directories(fonts / "dir.ttf");
    // A link to a font file is followed and listed under the link's own path. The next link has no
    // target and is passed over without failing the command.
    fs::create_symlink(font_fixture("plain.otf"), fonts / "link.otf");
    fs::create_symlink(fonts / "gone.ttf", fonts / "broken.ttf");
    auto got = paths(list());
    std::sort(got.begin(), got.end());
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(got, (std::vector<std::string>{p("a.ttf"), p("link.otf")}));
}

TEST_F(FontList, UnreadableFontsAreLoggedAndSkipped) {
    // Must exist before the list is asked for, as the messages are logged during that call.
    mvtest::LogCapture log;
    add("plain.ttf", "a.ttf");
    add("truncated.ttf", "cut.ttf");
    add("not-a-font.txt", "notes.txt");
    data.write("fonts/empty.ttf", "");
    // One good font among three bad files is still returned: a file that fails to parse costs its
    // own entry and not the whole answer.
    EXPECT_EQ(paths(list()), (std::vector<std::string>{p("a.ttf")}));
    EXPECT_TRUE(log.has("ERROR", kFontTarget, "Unable to parse font file: Unknown font format"));
    EXPECT_TRUE(log.has("ERROR", kFontTarget,
                        "Unable to parse font file: Malformed font: name table lies past the end of the data"));
}

TEST_F(FontList, EmptyMissingAndUnlistableFolders) {
    EXPECT_EQ(list(), Json({{"fonts", Json::array()}, {"home_dir", home.str()}}));
    // A font folder that does not exist yet, nor its parents: no fonts, no error.
    fs::remove(fonts);
    EXPECT_EQ(list({{"exts", {"ttf"}}}), Json({{"fonts", Json::array()}, {"home_dir", home.str()}}));
    {
        // Holds for this block alone, so the checks after it are again about the fixture's data
        // folder.
        mvtest::ScopedEnv xdg_missing{"XDG_DATA_HOME", data.str() + "/not/made/yet"};
        EXPECT_EQ(list(), Json({{"fonts", Json::array()}, {"home_dir", home.str()}}));
    }
    // The parameters are still checked first.
    EXPECT_EQ(error_of("font.list_system_fonts", {{"exts", nullptr}}), "exts must be an array");
    // Possible because the folder of this name was removed above. A plain file in its place is an
    // error, unlike a missing folder, which gives an empty list.
    data.write("fonts", "a file");
    EXPECT_EQ(error_of("font.list_system_fonts", Json::object()), "Not a directory (os error 20)");
}

TEST_F(FontList, DefaultFolderAndTextsThatAreNotUtf8) {
    // Without an absolute XDG_DATA_HOME the folder is under the home.
    mvtest::ScopedEnv relative{"XDG_DATA_HOME", "relative/dir"};
    const fs::path under_home = home.path() / ".local" / "share" / "fonts";
    fs::create_directories(under_home);
    // The byte FF cannot occur in UTF-8, though Linux allows it in a file name. The font must
    // still be listed and parsed, with an empty path, because JSON text has no way to carry that
    // name; the extension is valid by itself and stays.
    fs::copy_file(font_fixture("plain.ttf"), under_home / "\xff.ttf");
    const auto content = list();
    ASSERT_EQ(content["fonts"].size(), 1u);
    EXPECT_EQ(content["fonts"][0]["path"], "");
    EXPECT_EQ(content["fonts"][0]["ext"], "ttf");
    EXPECT_EQ(content["fonts"][0]["full_name"], "Alpha Sans Regular");

    // The same rule for the home folder: it is still used to find the fonts, but home_dir is
    // reported empty. Its font folder exists and holds nothing, so the list is empty too.
    const std::string odd_home = home.str() + "/\xfe";
    fs::create_directories(fs::path(odd_home) / ".local" / "share" / "fonts");
    mvtest::ScopedEnv home_odd{"HOME", odd_home};
    EXPECT_EQ(list(), Json({{"fonts", Json::array()}, {"home_dir", ""}}));
}

// ---------------------------------------------------------------------------
// Through the IPC layer, as a worker calls them

TEST(ExifFontIpc, AnswersThroughTheFileCommandCall) {
    mvtest::TempDir data;
    // Both variables point at the temporary folder, which keeps fonts installed on the machine out
    // of the answer.
    mvtest::ScopedEnv xdg{"XDG_DATA_HOME", data.str()};
    mvtest::ScopedEnv home{"HOME", data.str()};
    fs::create_directories(data.path() / "fonts");
    fs::copy_file(font_fixture("collection.ttc"), data.path() / "fonts" / "c.ttc");

    const Json params = {{"file", exif_fixture("date.heic")}, {"tags", kDateTag}};
    // Parameters go in and the answer comes back as JSON text, so it is parsed before its content
    // can be compared.
    const Json answer = json::parse(dalvern::file_function_command_invoke("file.exif.get", json::to_string(params)));
    EXPECT_EQ(answer["content"], Json({{"DateTimeOriginal", "2020-02-29 12:00:00"}}));
    try {
        dalvern::file_function_command_invoke("file.exif.get", R"({"file": "x.jpg"})");
        // Reached when the call did not throw; without it a command that wrongly succeeds would
        // pass unnoticed. The file x.jpg need not exist, because the tags are checked before it is
        // opened.
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Missing tags parameter");
    }

    // The ttc filter matches c.ttc, the one file in the folder, so a single entry is expected.
    const Json fonts =
        json::parse(dalvern::file_function_command_invoke("font.list_system_fonts", R"({"exts": ["ttc"]})"));
    ASSERT_EQ(fonts["content"]["fonts"].size(), 1u);
    EXPECT_EQ(fonts["content"]["fonts"][0]["full_name"], "Coll One");
    try {
        dalvern::file_function_command_invoke("font.list_system_fonts", R"({"exts": null})");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "exts must be an array");
    }
}

}  // namespace
