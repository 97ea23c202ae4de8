/*
 * Checks what get_basic and get_metadata report about real files, links, folders and devices in a
 * temporary folder, and how format_local_time writes an instant. Metadata has two sources,
 * extended attributes read from the file and the output of ExifTool, and the tests vary each of
 * them. The tool is looked up in the shared TOOL_FUNCTIONS registry, so a test chooses between no
 * tool, a shell script standing in for it and the installed program by what it registers there
 * before calling get_metadata. The fixture empties that registry before and after each test.
 */
#include "thelib/file_attribute.h"

#include "functions/tool/read.h"
#include "support/log_capture.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/exiftool.h"
#include "thelib/log/logger.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
using namespace dalvern::thelib::file_attribute;
using dalvern::functions::tool::read::TOOL_FUNCTIONS;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const dalvern::Error& e) {
        return e.what();
    }
    // The angle brackets keep this apart from a real message, so a call that wrongly succeeds
    // shows up clearly in the failed comparison.
    return "<no error>";
}

// Checks the shape only, as in "2024-10-11 10:21:41 +08:00". regex_match must cover the whole
// string, so extra text fails, but a month of 99 would pass.
bool is_date(const Json& v) {
    static const std::regex date(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} [+-]\d{2}:\d{2})");
    return v.is_string() && std::regex_match(v.get<std::string>(), date);
}

struct LogCapture : mvtest::LogCapture {
    LogCapture() : mvtest::LogCapture("error") {}
};

class FileAttribute : public ::testing::Test {
protected:
    // The registry is global to the process. Without clearing it, a tool registered by one test
    // would still be found by the test that expects none.
    void SetUp() override { TOOL_FUNCTIONS().lock()->clear(); }
    void TearDown() override { TOOL_FUNCTIONS().lock()->clear(); }

    std::string path(const std::string& rel) const { return (dir_.path() / rel).string(); }

    // A stand-in for ExifTool: answers its version, records its arguments one per
    // line in `args`, and prints the content of `reply`.
    void fake_exiftool(const std::string& reply, int exit_code = 0) {
        dir_.write("reply", reply);
        // The version call exits before the line that writes the arguments, so that file describes
        // only a real run. The complaint goes to standard error even on success, which shows that
        // such output alone does not count as failure.
        const auto script = dir_.write("fake-exiftool",
                                       "#!/bin/sh\n"
                                       "if [ \"$1\" = -ver ]; then echo 12.57; exit 0; fi\n"
                                       "printf '%s\\n' \"$@\" > '" + path("args") + "'\n"
                                       "cat '" + path("reply") + "'\n"
                                       "echo 'tool complaint' >&2\n"
                                       "exit " + std::to_string(exit_code) + "\n");
        // The script is run as a program, so it needs execute permission, which a newly written
        // file normally lacks.
        fs::permissions(script, fs::perms::owner_all);
        use_tool(script.string());
    }
    static void use_tool(const std::string& bin) {
        dalvern::functions::tool::structures::ToolFunction t;
        t.name = dalvern::thelib::exiftool::kToolId;
        t.func_type = "tool.exe";
        t.bin_path = bin;
        t.bin_version_args = {"-ver"};
        // insert_or_assign replaces an earlier entry, so a test can call this repeatedly, as the
        // loop over replies does.
        TOOL_FUNCTIONS().lock()->insert_or_assign(t.name, t);
    }
    // If the file is missing, the tool was not run beyond its version call. That lets a test
    // assert that no run took place.
    std::string args() const { return fs::exists(path("args")) ? mvtest::read_file(path("args")) : "<not run>"; }

    mvtest::TempDir dir_;
};

TEST_F(FileAttribute, BasicFactsOfAFile) {
    dir_.write("photo.JPG", "");
    const Json info = get_basic(path("photo.JPG"));
    EXPECT_EQ(info["PathName"], "photo.JPG");
    EXPECT_EQ(info["PathType"], "FILE");
    EXPECT_EQ(info["FileSize"], "0");  // a string, not a number
    EXPECT_FALSE(info.contains("LinkTarget"));
    for (const char* key : {"FileModifyDate", "FileAccessDate"}) EXPECT_TRUE(is_date(info[key])) << key;
    // Creation times exist only where the file system reports them.
    if (info.contains("FileCreateDate")) {
        EXPECT_TRUE(is_date(info["FileCreateDate"]));
    }
    for (const auto& [key, value] : info.items()) EXPECT_TRUE(value.is_string()) << key;
}

TEST_F(FileAttribute, BasicFactsOfLinksFoldersAndDevices) {
    dir_.write("t.txt", "12345");
    fs::create_symlink("t.txt", path("rel-link"));
    const Json link = get_basic(path("rel-link"));
    EXPECT_EQ(link["PathType"], "SYMLINK");
    EXPECT_EQ(link["LinkTarget"], "t.txt");  // as stored, relative
    // The link is followed for the size: 5 is the length of "12345" in the target. The type, name
    // and stored target still describe the link itself.
    EXPECT_EQ(link["FileSize"], "5");        // the target's
    EXPECT_EQ(link["PathName"], "rel-link");

    const Json root = get_basic("/");
    // The root has no last path component, and neither does a path ending in "..", so in both
    // cases the name is empty and not an error.
    EXPECT_EQ(root["PathName"], "");
    EXPECT_EQ(root["PathType"], "DIR");
    EXPECT_EQ(get_basic("/dev/null")["PathType"], "UNKNOWN");
    EXPECT_EQ(get_basic(dir_.str() + "/..")["PathName"], "");

    fs::create_symlink(path("nowhere"), path("dangling"));
    // A link whose target is gone counts as missing. The two functions use different texts for
    // this, and callers may depend on either one.
    EXPECT_EQ(error_of([&] { get_basic(path("dangling")); }), "File not found");
    EXPECT_EQ(error_of([&] { get_basic(path("missing")); }), "File not found");
    EXPECT_EQ(error_of([&] { get_metadata(path("dangling")); }), "Path not exist");
    EXPECT_EQ(error_of([&] { get_metadata(path("missing")); }), "Path not exist");
}

// In these TZ strings the sign counts westwards, so "XYZ-8" lies 8 hours ahead of UTC. 1728613301
// is 02:21:41 UTC on 11 October: plus 8 hours gives 10:21:41, while minus 3:30 gives 22:51:41 on
// the day before. The two CET cases are both noon UTC, and the date decides between +02:00 and
// +01:00.
TEST_F(FileAttribute, DatesAreLocalTimeWithTheOffsetOfThatInstant) {
    struct Case {
        const char* tz;
        std::time_t t;
        const char* text;
    };
    const Case cases[] = {
        {"XYZ-8", 1728613301, "2024-10-11 10:21:41 +08:00"},
        {"UTC0", 0, "1970-01-01 00:00:00 +00:00"},
        {"ABC+3:30", 1728613301, "2024-10-10 22:51:41 -03:30"},
        // Central Europe: summer and winter offsets differ.
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1719835200, "2024-07-01 14:00:00 +02:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", 1704110400, "2024-01-01 13:00:00 +01:00"},
    };
    for (const auto& c : cases) {
        // The C library keeps the zone it has read, so tzset must follow each change of TZ. The
        // call after the loop picks up the value that remains once the last tz is gone.
        mvtest::ScopedEnv tz("TZ", c.tz);
        ::tzset();
        EXPECT_EQ(format_local_time(c.t), c.text) << c.tz;
    }
    ::tzset();
}

// A missing tool is no error for the caller: the result is an empty object and the reason goes to
// the log twice, once from the tool lookup and once from the metadata code, which quotes it.
TEST_F(FileAttribute, MetadataWithoutExifToolHoldsTheAttributesAlone) {
    LogCapture log;
    const auto file = dir_.write("a.txt", "hello");
    const Json empty = get_metadata(file.string());
    EXPECT_EQ(empty, Json::object());
    const std::string text = log.text();
    EXPECT_NE(text.find(" ERROR dalvern::thelib::exiftool: Tool `tool.exe.exiftool` not available, please install it "
                        "first.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" ERROR dalvern::thelib::file_attribute: Failed to get metadata by exiftool: \"Tool "
                        "`tool.exe.exiftool` not available, please install it first.\"\n"),
              std::string::npos)
        << text;

    // Not every file system accepts user attributes, so the rest is skipped if the first one
    // cannot be set. The size of 4 leaves out the terminating zero.
    if (::lsetxattr(file.c_str(), "user.note", "text", 4, 0) != 0) GTEST_SKIP() << "no user attributes here";
    // The literal is split because "\xffb" would be read as one longer hex escape.
    ASSERT_EQ(::lsetxattr(file.c_str(), "user.bin", "a\xff" "b", 3, 0), 0);
    // The byte 0xff is not valid UTF-8 and comes back as the replacement character U+FFFD, which
    // is EF BF BD in UTF-8, so the value still fits into JSON.
    EXPECT_EQ(get_metadata(file.string()),
              Json({{"Extended file attributes", {{"user.note", "text"}, {"user.bin", "a\xEF\xBF\xBD" "b"}}}}));
}

TEST_F(FileAttribute, ExifToolGroupsAreMergedBesideTheAttributes) {
    const auto file = dir_.write("a.txt", "hello");
    // Without attribute support the test still runs; the expected results then start from an empty
    // object.
    const bool xattrs = ::lsetxattr(file.c_str(), "user.k", "v", 1, 0) == 0;
    const Json attrs = xattrs ? Json({{"Extended file attributes", {{"user.k", "v"}}}}) : Json::object();

    struct Case {
        const char* reply;
        Json expected;
    };
    Json with_groups = attrs;
    with_groups["SourceFile"] = "x";
    with_groups["File"] = {{"FileTypeExtension", "txt"}};
    // Only the first array element is merged, so "second" must not appear. Output that cannot be
    // parsed leaves the attributes standing, whereas valid JSON of the wrong shape turns the whole
    // answer into null, attributes included.
    const Case cases[] = {
        {R"([{"SourceFile":"x","File":{"FileTypeExtension":"txt"}},{"SourceFile":"second"}])", with_groups},
        {"  \n ", attrs},          // blank output: the attributes alone
        {"not json", attrs},       // a parse error is logged
        {"[]", Json(nullptr)},     // anything but a non-empty array: null replaces all
        {R"({"a":1})", Json(nullptr)},
    };
    for (const auto& c : cases) {
        fake_exiftool(c.reply);
        EXPECT_EQ(get_metadata(file.string()), c.expected) << c.reply;
        EXPECT_EQ(args(), "-j\n-g\n" + file.string() + "\n");
    }

    // A failed run is logged with the tool's standard error and leaves its part out.
    LogCapture log;
    // The reply is valid JSON, but the exit code of 1 decides: its "a" must not reach the answer.
    fake_exiftool("[{\"a\":1}]", 1);
    EXPECT_EQ(get_metadata(file.string()), attrs);
    EXPECT_NE(log.text().find("Failed to get metadata by exiftool: \"tool complaint\"\n"), std::string::npos)
        << log.text();
}

TEST_F(FileAttribute, FoldersAreNotHandedToExifTool) {
    dir_.mkdir("folder");
    fake_exiftool(R"([{"File":{}}])");
    EXPECT_EQ(get_metadata(path("folder")), Json::object());
    // A registered tool was available, so the missing argument file shows that the folder itself
    // kept it from running.
    EXPECT_EQ(args(), "<not run>");
}

TEST_F(FileAttribute, RelativePathsBeginningWithADashCannotPassAsOptions) {
    // Only a dash at the very start is a problem, as the tool would read it as an option. "./" is
    // put in front there, while a path starting with "a/" or "/" stays as it is.
    EXPECT_EQ(dalvern::thelib::exiftool::path_argument("-x.txt"), "./-x.txt");
    EXPECT_EQ(dalvern::thelib::exiftool::path_argument("a/-x.txt"), "a/-x.txt");
    EXPECT_EQ(dalvern::thelib::exiftool::path_argument("/-x"), "/-x");

    dir_.write("-x.txt", "hello");
    fake_exiftool(R"([{"File":{"FileTypeExtension":"txt"}}])");
    const auto old = fs::current_path();
    // The relative name resolves only from inside the folder. The working directory belongs to the
    // whole process, so it is put back right after the call.
    fs::current_path(dir_.path());
    const Json answer = get_metadata("-x.txt");
    fs::current_path(old);
    EXPECT_EQ(answer["File"]["FileTypeExtension"], "txt");
    EXPECT_EQ(args(), "-j\n-g\n./-x.txt\n");
}

TEST_F(FileAttribute, RealExifToolReportsTheFileGroup) {
    // This test needs the installed program and is skipped without it. It checks that the real
    // output has the shape the script imitates.
    if (::access("/usr/bin/exiftool", X_OK) != 0) GTEST_SKIP() << "ExifTool is not installed";
    use_tool("exiftool");
    const auto file = dir_.write("note.txt", "some text\n");
    const Json answer = get_metadata(file.string());
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["File"]["FileTypeExtension"], "txt") << answer;
    EXPECT_EQ(answer["SourceFile"], file.string());
}

}  // namespace
