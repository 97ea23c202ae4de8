/*
 * Sends parameters through the command router and checks what array.get, the env commands and
 * url.open answer: content, status, message, output paths and the exact error texts. The env cases
 * change environment variables and compare the answers with those values or with the user
 * database. The url.open cases put a script in place of the real opener; it records its arguments
 * in a file, so a test can tell both what was handed over and whether anything was started at all.
 * Reading that record also removes it, which keeps one call from being mistaken for the next.
 */
#include "commands/array_cmd.h"
#include "commands/command_router.h"
#include "commands/env_cmd.h"
#include "commands/url_cmd.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/platform/url_open.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using dalvern::Error;
using dalvern::Json;
using dalvern::commands::command_router::route;
namespace fs = std::filesystem;

std::string error_of(const std::string& command, const Json& params) {
    try {
        route(command, params);
    } catch (const Error& e) {
        return e.what();
    }
    // A command that wrongly succeeds gives this text, which matches none of the expected
    // messages. Exceptions of other types are not caught and fail the test by themselves.
    return "<no error>";
}

// ---- array.get --------------------------------------------------------------

TEST(ArrayCmd, PicksElementsFromBothEnds) {
    const Json numbers = {10, 20, 30};
    struct Case {
        Json index;
        Json expected;
    };
    // A negative index counts from the end: with three elements -1 is 30 and -3 is the first, 10.
    // The last case holds 1 as an unsigned number, which must work like the signed one.
    const Case cases[] = {{0, 10}, {2, 30}, {-1, 30}, {-3, 10}, {1, 20}, {std::uint64_t{1}, 20}};
    for (const auto& c : cases) {
        auto result = route("array.get", {{"array", numbers}, {"index", c.index}});
        EXPECT_EQ(result.status, "ok");
        EXPECT_EQ(result.message, "");
        EXPECT_TRUE(result.output_paths.empty());
        EXPECT_EQ(result.content, c.expected) << c.index.dump();
    }
    // Nested values come back unchanged.
    const Json nested = Json::array({{{"a", Json::array({1})}}, nullptr});
    EXPECT_EQ(route("array.get", {{"array", nested}, {"index", 0}}).content, nested[0]);
    // A null element is a valid answer, not a missing one.
    EXPECT_EQ(route("array.get", {{"array", nested}, {"index", -1}}).content, nullptr);
}

// The checks run in a fixed order: `array` present, `array` of the right type, `index` present,
// `index` an integer, `index` in range. With both missing, the message is therefore about `array`.
TEST(ArrayCmd, MessagesInTheirOrder) {
    const Json numbers = {10, 20, 30};
    // The extremes of the signed range must come out as out of range, so the arithmetic that turns
    // a negative index into a position has to cope with them.
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        Json params;
        const char* message;
    };
    // For three elements the valid indexes are -3 to 2, so 3 and -4 are the nearest misses, and an
    // empty array has none. 1.0 is refused although its value is whole. 1 << 63 is one more than
    // the largest signed 64-bit number, so it fails as a non-integer, while that largest number
    // itself passes the type check and fails on range.
    const Case cases[] = {
        {Json::object(), "`array` is required"},
        {Json::array({1}), "`array` is required"},
        {{{"index", 0}}, "`array` is required"},
        {{{"array", nullptr}, {"index", 0}}, "`array` must be an array"},
        {{{"array", "[1]"}, {"index", 0}}, "`array` must be an array"},
        {{{"array", numbers}}, "`index` is required"},
        {{{"array", numbers}, {"index", nullptr}}, "`index` must be an integer"},
        {{{"array", numbers}, {"index", 1.0}}, "`index` must be an integer"},
        {{{"array", numbers}, {"index", "1"}}, "`index` must be an integer"},
        {{{"array", numbers}, {"index", true}}, "`index` must be an integer"},
        {{{"array", numbers}, {"index", std::uint64_t{1} << 63}}, "`index` must be an integer"},
        {{{"array", numbers}, {"index", 3}}, "Index out of range"},
        {{{"array", numbers}, {"index", -4}}, "Index out of range"},
        {{{"array", numbers}, {"index", max}}, "Index out of range"},
        {{{"array", numbers}, {"index", min}}, "Index out of range"},
        {{{"array", Json::array()}, {"index", 0}}, "Index out of range"},
        {{{"array", Json::array()}, {"index", -1}}, "Index out of range"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of("array.get", c.params), c.message) << c.params.dump();
}

// ---- env.* ----------------------------------------------------------------

TEST(EnvCmd, ConstantsWhateverTheParameters) {
#ifdef MERROWVANE_DEBUG
    // The expectation follows the flag this test is compiled with, so the test and the command
    // have to be built with the same setting.
    const bool debug_build = true;
#else
    const bool debug_build = false;
#endif
    // Parameters of any shape must be ignored: null, an empty object, an array, and an object
    // naming another platform, which must not find its way into the answer.
    for (const Json& params : {Json(nullptr), Json::object(), Json::array({1}), Json{{"platform", "macos"}}}) {
        EXPECT_EQ(route("env.platform", params).content, "linux");
        EXPECT_EQ(route("env.arch", params).content, "x86_64");
        EXPECT_EQ(route("env.is_debug", params).content, debug_build);
        auto result = route("env.platform", params);
        EXPECT_EQ(result.status, "ok");
        EXPECT_EQ(result.message, "");
        EXPECT_TRUE(result.output_paths.empty());
    }
}

TEST(EnvCmd, HomeDirFromHomeOrTheUserDatabase) {
    {
        // The space and the non-ASCII letter must come back unchanged, without escaping.
        mvtest::ScopedEnv home("HOME", "/srv/some one/h\u00F6me");
        EXPECT_EQ(route("env.home_dir", nullptr).content, "/srv/some one/h\u00F6me");
    }
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // An empty HOME and an unset one are treated alike: both lead to the user database.
    for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
        mvtest::ScopedEnv home("HOME", value);
        EXPECT_EQ(route("env.home_dir", Json::object()).content, pw->pw_dir);
    }
    // The bytes 0xff and 0xfe never occur in UTF-8, so this path cannot be given as text; the
    // command must fail and not answer an altered path.
    mvtest::ScopedEnv home("HOME", "/home/\xff\xfe");
    EXPECT_EQ(error_of("env.home_dir", nullptr), "path contains invalid UTF-8 characters");
}

TEST(EnvCmd, AppDataDir) {
    {
        mvtest::ScopedEnv data("XDG_DATA_HOME", "/tmp/data home");
        auto result = route("env.app_data_dir", nullptr);
        EXPECT_EQ(result.content, "/tmp/data home/Merrowvane");
        EXPECT_TRUE(result.output_paths.empty());
    }
    {
        mvtest::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
        mvtest::ScopedEnv home("HOME", "/home/al");
        EXPECT_EQ(route("env.app_data_dir", nullptr).content, "/home/al/.local/share/Merrowvane");
    }
    // 0xc3 opens a two-byte sequence, but "(" cannot continue one, so the text is invalid although
    // its first byte is a legal start.
    mvtest::ScopedEnv data("XDG_DATA_HOME", "/tmp/\xc3(");
    EXPECT_EQ(error_of("env.app_data_dir", nullptr), "path contains invalid UTF-8 characters");
}

// ---- url.open -----------------------------------------------------------------

// A stand-in for xdg-open on a PATH of its own: it writes its arguments to
// `args`, one a line, and prints "opened". For a link ending in /fail it writes
// to standard error and exits with 3.
class UrlOpen : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = tmp_.mkdir("bin");
        fs::path script = tmp_.write("bin/xdg-open",
                                     "#!/bin/sh\n"
                                     "printf '%s\\n' \"$@\" > '" + (tmp_.path() / "args").string() + "'\n"
                                     "case \"$1\" in *://*/fail) echo '  no handler for it  ' >&2; exit 3;; esac\n"
                                     "echo '  opened  '\n");
        // Without the execute bit the script could not be started as a program.
        fs::permissions(script, fs::perms::owner_all);
        // PATH is replaced, not extended, so a real xdg-open on the machine cannot be picked up.
        // The script still runs because its shell is named by an absolute path and printf and echo
        // are built into it.
        path_ = std::make_unique<mvtest::ScopedEnv>("PATH", bin_.string());
        files_ = tmp_.mkdir("files");
    }

    // What the stand-in was given; "<not run>" when it did not run.
    std::string opener_args() const {
        fs::path args = tmp_.path() / "args";
        if (!fs::exists(args)) return "<not run>";
        std::string text = mvtest::read_file(args);
        // Removing the record makes each answer cover only the runs since the last one; a second
        // call without a new run gives "<not run>".
        fs::remove(args);
        return text;
    }

    std::string file(const std::string& name, const std::string& content = "text\n") const {
        return tmp_.write("files/" + name, content).string();
    }

    // Members are destroyed in reverse order, so the PATH scope ends before the temporary
    // directory it points into is removed.
    mvtest::TempDir tmp_;
    fs::path bin_;
    fs::path files_;
    std::unique_ptr<mvtest::ScopedEnv> path_;
};

TEST_F(UrlOpen, HandsLinksFilesAndFoldersToTheOpener) {
    const std::string text_file = file("notes.txt");
    const std::string spaced = file("my notes \u00E9.md");
    // The conversion percent-encodes the space and the accented letter, giving a file link whose
    // text differs from the plain path. GLib allocates the result, so it is copied and then
    // released with g_free.
    gchar* uri = g_filename_to_uri(spaced.c_str(), nullptr, nullptr);
    ASSERT_NE(uri, nullptr);
    const std::string file_uri(uri);
    g_free(uri);

    const std::vector<std::string> accepted = {
        "https://example.org/a?b=c&d=e#f",
        "HTTP://EXAMPLE.ORG",
        "mailto:someone@example.org?subject=hi",
        text_file,
        spaced,
        files_.string(),
        file_uri,
        "file://localhost" + text_file,
    };
    for (const auto& url : accepted) {
        SCOPED_TRACE(url);
        auto result = route("url.open", {{"url", url}});
        EXPECT_EQ(result.status, "ok");
        // The script prints the word with blanks around it, so this also shows that the opener's
        // output is trimmed.
        EXPECT_EQ(result.message, "opened");
        EXPECT_EQ(result.content, url);
        EXPECT_TRUE(result.output_paths.empty());
        // The script writes one line per argument, so an exact match proves that the target
        // arrived unchanged and as a single argument: a path split at its space would give two
        // lines, and an "&" read by a shell would cut the link short.
        EXPECT_EQ(opener_args(), url + "\n");
    }
}

TEST_F(UrlOpen, RelativePathsThatLookLikeOptionsOrLinks) {
    file("-x.txt");
    file("notes:1.txt");
    file("plain.txt");
    struct InDir {
        // This initializer runs before the constructor body changes the directory, so it keeps the
        // former one. The working directory belongs to the whole process and has to be put back
        // for the tests that follow.
        fs::path old = fs::current_path();
        explicit InDir(const fs::path& dir) { fs::current_path(dir); }
        ~InDir() { fs::current_path(old); }
    } in_files(files_);
    struct Case {
        const char* target;
        const char* argument;
    };
    // "-x.txt" could be read as an option and "notes:1.txt" as a link with the scheme "notes";
    // "./" in front makes both plain paths. "plain.txt" can be misread as neither and stays as it
    // is.
    const Case cases[] = {{"-x.txt", "./-x.txt"}, {"notes:1.txt", "./notes:1.txt"}, {"plain.txt", "plain.txt"}};
    for (const auto& c : cases) {
        std::string argument, args;
        try {
            // The checking function is called directly and then through the command, so the
            // argument it answers and the one the opener receives must agree.
            argument = dalvern::thelib::url_open::checked_argument(c.target);
            route("url.open", {{"url", c.target}});
            args = opener_args();
        } catch (const Error& e) {
            // The error text takes the place of the argument, so a failed comparison shows why the
            // case was refused, and the loop goes on.
            argument = e.what();
        }
        EXPECT_EQ(argument, c.argument);
        EXPECT_EQ(args, std::string(c.argument) + "\n");
    }
}

TEST_F(UrlOpen, RefusesWhatCouldStartAProgram) {
    const std::string program = file("run.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(program, fs::perms::owner_all);
    // The extension has to be recognised in upper case too. The next file has no extension at all
    // and can be told only by its content.
    const std::string desktop = file("app.DESKTOP", "[Desktop Entry]\nType=Application\nName=x\nExec=true\n");
    const std::string hidden = file("notes", "[Desktop Entry]\nType=Application\nName=x\nExec=true\n");
    const std::string target = file("b.desktop", "[Desktop Entry]\n");
    const fs::path link = files_ / "link.txt";
    // The link's own name looks harmless, so the refusal has to come from the file it leads to.
    fs::create_symlink(target, link);
    const fs::path fifo = files_ / "pipe";
    // A plain open of a FIFO for reading waits for a writer, and none comes here, so a check that
    // read the content before looking at the kind would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string missing = (files_ / "missing.txt").string();

    struct Case {
        std::string url;
        std::string reason;
    };
    const std::string not_openable = "only http, https and mailto links, files and folders can be opened";
    const Case cases[] = {
        {program, "it is an executable file"},
        {desktop, "it is a desktop entry"},
        {hidden, "it is a desktop entry"},
        {link.string(), "it is a desktop entry"},
        {"file://" + target, "it is a desktop entry"},
        {fifo.string(), "it is neither a regular file nor a folder"},
        {missing, "No such file or directory (os error 2)"},
        {"file://" + missing, "No such file or directory (os error 2)"},
        {"file://elsewhere/etc/hosts", "it is not a link to a local file"},
        {"javascript:alert(1)", not_openable},
        {"ftp://example.org/x", not_openable},
        {"smb://server/share", not_openable},
        {"https://", not_openable},
        {"http:///etc/passwd", not_openable},
        {"http:example.org", not_openable},
        {"", not_openable},
        {"https://example.org/\nx", "the link contains control characters"},
    };
    for (const auto& c : cases) {
        // The message repeats the target exactly as given, even when it is empty or holds a line
        // break.
        EXPECT_EQ(error_of("url.open", {{"url", c.url}}), "Cannot open `" + c.url + "`: " + c.reason) << c.url;
        // Refusal must come before the opener is started; an error reported after a start would
        // leave a record here.
        EXPECT_EQ(opener_args(), "<not run>") << c.url;
    }
}

TEST_F(UrlOpen, FailuresOfTheOpenerPassThrough) {
    // The script's exit code of 3 turns its standard error, trimmed of blanks, into the error
    // text.
    EXPECT_EQ(error_of("url.open", {{"url", "https://example.org/fail"}}), "no handler for it");
    EXPECT_EQ(opener_args(), "https://example.org/fail\n");

    // This folder holds no xdg-open, so the start itself fails and the system's own error text is
    // passed on.
    mvtest::ScopedEnv empty_path("PATH", (tmp_.path() / "files").string());
    EXPECT_EQ(error_of("url.open", {{"url", "https://example.org/"}}), "No such file or directory (os error 2)");
}

TEST_F(UrlOpen, ParameterMessages) {
    struct Case {
        Json params;
        const char* message;
    };
    // Parameters that are not an object count as lacking `url`, even a bare string that is a good
    // link. A null value counts as present but of the wrong type.
    const Case cases[] = {
        {Json::object(), "`url` is required"},
        {Json("https://example.org"), "`url` is required"},
        {{{"link", "https://example.org"}}, "`url` is required"},
        {{{"url", 5}}, "`url` must be a string"},
        {{{"url", nullptr}}, "`url` must be a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of("url.open", c.params), c.message) << c.params.dump();
    // One check after the loop is enough, since a run in any of the cases would have left its
    // record behind.
    EXPECT_EQ(opener_args(), "<not run>");
}

}  // namespace
