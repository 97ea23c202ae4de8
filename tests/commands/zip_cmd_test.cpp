/*
 * Drives the zip.unzip_file command through the command router, from JSON parameters to files on
 * disk, without calling the unpacker directly. Archives come from the fixture builder and are
 * written to a temporary folder of the test that needs them. A helper turns a thrown error into
 * its text, so failures are compared as strings. The tests go from the success answer through
 * parameter errors to unpack errors, and the last one checks what a failed run leaves on disk.
 */
#include "commands/zip_cmd.h"

#include "commands/command_router.h"
#include "fixtures/zip/zip_builder.h"
#include "thelib/compress/unzip_support.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
using dalvern::commands::command_router::route;
using dalvern::thelib::json::debug_str;
using mvtest::read_file;
using mvtest::TempDir;

// Answers a fixed text when nothing is thrown, so an unexpected success shows up as a failed
// comparison. Exceptions of other types pass through and fail the test by themselves.
std::string error_of(const Json& params) {
    try {
        route("zip.unzip_file", params);
    } catch (const dalvern::Error& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(ZipCmd, UnzipsThroughTheRouter) {
    TempDir tmp;
    const std::string zip =
        tmp.write("pack.zip", ziptest::Builder().dir("functions/").file("functions/version.txt", "1.2.3\n", 8).build())
            .string();
    // The detour through new/.. lets the comparison below prove that content and output_paths
    // repeat the caller's text unnormalised, while the files themselves are looked up under plain
    // unzipped.
    const std::string out = tmp.str() + "/new/../unzipped";  // used as given
    for (const char* key : {"input_file", "input_path"}) {
        SCOPED_TRACE(key);
        // Without this the second key could pass on the files that the first one unpacked.
        fs::remove_all(tmp.path() / "unzipped");
        const auto result = route("zip.unzip_file", {{key, zip}, {"output_dir", out}});
        EXPECT_EQ(result.to_json(), (Json{{"status", "ok"},
                                          {"message", "File unzipped successfully"},
                                          {"content", out},
                                          {"output_paths", Json::array({out})}}));
        EXPECT_EQ(read_file(tmp.path() / "unzipped" / "functions" / "version.txt"), "1.2.3\n");
    }
}

// The input is checked before the output folder, and both before the archive is opened:
// /no/such.zip without an output_dir gives the parameter error, not a failed open.
TEST(ZipCmd, ParameterErrorsInOrder) {
    // A braced list of pairs becomes a JSON object. A single pair needs the extra pair of braces,
    // since {"output_dir", "/tmp/x"} alone would become an array of two strings.
    const struct {
        Json params;
        const char* message;
    } cases[] = {
        {Json::object(), "Missing parameter: input_file"},
        {{{"output_dir", "/tmp/x"}}, "Missing parameter: input_file"},
        {{{"input_file", nullptr}, {"input_path", nullptr}, {"output_dir", "/x"}}, "Missing parameter: input_file"},
        {{{"input_file", ""}, {"output_dir", "/x"}}, "Missing value for parameter: input_file"},
        {{{"input_file", 7}, {"output_dir", "/x"}}, "Invalid parameter: input_file"},
        {{{"input_file", nullptr}, {"input_path", ""}}, "Missing value for parameter: input_path"},
        {{{"input_file", "/no/such.zip"}}, "Missing parameter: output_dir"},
        {{{"input_path", "/no/such.zip"}, {"output_dir", nullptr}}, "Missing parameter: output_dir"},
        {{{"input_path", "/no/such.zip"}, {"output_dir", Json::array()}}, "Invalid parameter: output_dir"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.params), c.message) << dalvern::thelib::json::debug(c.params);
}

TEST(ZipCmd, UnpackErrorsPassThroughUnchanged) {
    TempDir tmp;
    const std::string out = (tmp.path() / "out").string();
    const std::string missing = (tmp.path() / "none.zip").string();
    EXPECT_EQ(error_of({{"input_file", missing}, {"output_dir", out}}),
              "Failed to open file " + debug_str(missing) + ": No such file or directory (os error 2, kind: not found)");

    ziptest::Entry locked;
    locked.name = "secret.txt";
    locked.data = "s";
    // Bit 0 of an entry's flags marks it as encrypted in the Zip format, so the unpacker asks for
    // a password it does not have.
    locked.flags = 1;
    const std::string zip = tmp.write("locked.zip", ziptest::Builder().add(locked).build()).string();
    EXPECT_EQ(error_of({{"input_file", zip}, {"output_dir", out}}),
              "unsupported Zip archive: Password required to decrypt file");
}

// What users hand the command that is no archive, or a broken one: the
// answer comes at once and no output folder is left behind, nor anything in
// a folder that was there.
TEST(ZipCmd, WhatCannotBeUnpackedLeavesNoOutputFolder) {
    TempDir tmp;
    // Opening a pipe for reading blocks until a writer comes, so a command that opened it without
    // first looking at the file type would hang here.
    const ziptest::Fifo pipe(tmp.path() / "pipe.zip");
    const std::string fifo = pipe.str();
    const std::string folder = tmp.mkdir("folder.zip").string();
    // The length is passed because a plain C string would end at the NUL: "/a", the NUL and ".zip"
    // make 7 bytes.
    const std::string nul = tmp.str() + std::string("/a\0.zip", 7);
    const std::string whole = ziptest::Builder().file("a.txt", "aaaa").file("b/c.txt", std::string(3000, 'c'), 8).build();
    // The end record of a Zip file takes 22 bytes when it has no comment, so cutting 30 removes it
    // whole, and with it the way to the list of entries.
    const std::string cut = tmp.write("cut.zip", whole.substr(0, whole.size() - 30)).string();
    ziptest::Entry damaged;
    damaged.name = "d.txt";
    damaged.data = "damaged";
    // This entry is added last, behind two good ones, so a reader going in order has already
    // written files when the checksum fails and must take them back.
    damaged.bad_crc = true;
    const std::string bad_crc =
        tmp.write("crc.zip", ziptest::Builder().file("a.txt", "aaaa").file("b/c.txt", "c").add(damaged).build()).string();
    tmp.write("existing/mine.txt", "mine");

    const struct {
        std::string zip;
        std::string message_start;
    } rows[] = {
        {fifo, "Failed to open file " + debug_str(fifo) + ": Not a regular file: '" + fifo + "'"},
        {folder, "Failed to open file " + debug_str(folder) + ": Is a directory"},
        {nul, "Failed to open file " + debug_str(nul) + ": Invalid argument"},
        {cut, "Failed to read zip archive " + debug_str(cut) + ": invalid Zip archive: "},
        {bad_crc, "Failed to copy file "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.zip);
        const std::string out = tmp.str() + "/new/out";
        const std::string err = error_of({{"input_file", r.zip}, {"output_dir", out}});
        // Searching backwards from position 0 can match only at the start, so this is a test for a
        // prefix; the rest of the message is left open.
        EXPECT_EQ(err.rfind(r.message_start, 0), 0u) << err;
        // Looks at the parent rather than at new/out, so a folder created on the way to the output
        // must be gone as well.
        EXPECT_FALSE(fs::exists(tmp.path() / "new"));
        const std::string into_existing = error_of({{"input_file", r.zip}, {"output_dir", tmp.str() + "/existing"}});
        EXPECT_EQ(into_existing.rfind(r.message_start, 0), 0u) << into_existing;
        EXPECT_EQ(fs::directory_iterator(tmp.path() / "existing")->path().filename(), "mine.txt");
        // One entry, together with the name checked above, shows that the user's file survived and
        // nothing was put beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / "existing"), fs::directory_iterator()), 1);
    }
}

}  // namespace
