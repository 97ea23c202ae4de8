/*
 * Checks how command parameters are read from JSON and how a command's result is written back as
 * JSON. The first test runs a table of parameter texts through the two-key lookup and compares
 * either the value found or the exact error text. The conversion tests then check the record made
 * of an input and an output path, and expect errors in the same wording. The paths are only text
 * here: no file is opened.
 */
#include "commands/structures.h"
#include "commands/utils.h"
#include "thelib/base/error.h"
#include "thelib/json.h"

#include <gtest/gtest.h>

namespace {

using dalvern::CommandResult;
using dalvern::Error;
using dalvern::Json;
using dalvern::commands::utils::get_string_val_from_params;
using dalvern::commands::utils::parse_file_conversion_params;
namespace json = dalvern::thelib::json;

struct StringParamCase {
    const char* params;
    const char* value;  // expected value, or nullptr when an error is expected
    const char* error;
};

// The keys are tried in the order given. A null member counts as absent and hands over to the next
// key, but the first member that is not null decides, even if it is empty or of the wrong type:
// with input_file "" and input_path "/b.txt" the call fails on input_file. When nothing is found,
// or the parameters are not an object at all, the error names the first key.
TEST(StringParam, AliasesDecideOnTheFirstPresentKey) {
    const StringParamCase cases[] = {
        {R"({"input_file":"/a.txt"})", "/a.txt", nullptr},
        {R"({"input_file":null,"input_path":"/b.txt"})", "/b.txt", nullptr},
        {R"({"input_path":"/b.txt"})", "/b.txt", nullptr},
        {R"({"input_file":"","input_path":"/b.txt"})", nullptr, "Missing value for parameter: input_file"},
        {R"({"input_path":5})", nullptr, "Invalid parameter: input_path"},
        {R"({"input_file":true})", nullptr, "Invalid parameter: input_file"},
        {R"({"input_file":["x"]})", nullptr, "Invalid parameter: input_file"},
        {R"({"input_file":{},"input_path":"/b"})", nullptr, "Invalid parameter: input_file"},
        {R"({})", nullptr, "Missing parameter: input_file"},
        {R"({"input_file":null,"input_path":null})", nullptr, "Missing parameter: input_file"},
        {R"(["input_file"])", nullptr, "Missing parameter: input_file"},
        {R"("input_file")", nullptr, "Missing parameter: input_file"},
        {R"(null)", nullptr, "Missing parameter: input_file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        Json params = json::parse(c.params);
        if (c.value) {
            EXPECT_EQ(get_string_val_from_params({"input_file", "input_path"}, params), c.value);
        } else {
            try {
                get_string_val_from_params({"input_file", "input_path"}, params);
                // Records the failure and lets the loop go on, where FAIL would leave the test and
                // skip the remaining rows.
                ADD_FAILURE() << "expected an error";
            } catch (const Error& e) {
                // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

TEST(FileConversionParams, ExtensionsAreLowerCasedLastExtensions) {
    auto p = parse_file_conversion_params(json::parse(R"({"input_path":"/a/b.tar.GZ","output_file":"/a/out"})"));
    EXPECT_EQ(p.input_file, "/a/b.tar.GZ");
    // What follows the last dot counts, so "b.tar.GZ" gives "gz" and not "tar.gz", while the path
    // itself keeps its case.
    EXPECT_EQ(p.src_ext, "gz");
    EXPECT_EQ(p.output_file, "/a/out");
    // A name without a dot has an empty extension, which is no error.
    EXPECT_EQ(p.target_ext, "");
    EXPECT_EQ(p.actual_output_file, "/a/out");
    EXPECT_FALSE(p.is_bulk);
    EXPECT_EQ(p.output_dir, "");

    // Full Unicode lower-case mapping, not just ASCII.
    auto u = parse_file_conversion_params(json::parse(R"({"input_file":"/x.ÄÖ","output_file":"/y.JPG"})"));
    EXPECT_EQ(u.src_ext, "äö");
    EXPECT_EQ(u.target_ext, "jpg");
    // ASCII with a capital I, which some locales lower otherwise, too.
    EXPECT_EQ(parse_file_conversion_params(json::parse(R"({"input_file":"/x.TIFF","output_file":"/y"})")).src_ext,
              "tiff");
}

TEST(FileConversionParams, MissingBothFailsOnTheInput) {
    try {
        parse_file_conversion_params(json::parse("{}"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Missing parameter: input_file");
    }
    try {
        // The second key serves for the output as well, and the error names the key that was
        // really present.
        parse_file_conversion_params(json::parse(R"({"input_file":"/a.png","output_path":""})"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Missing value for parameter: output_path");
    }
}

TEST(FileConversionParams, DebugForm) {
    auto p = parse_file_conversion_params(json::parse(R"({"input_file":"/a/b.PNG","output_file":"/a/b.svg"})"));
    EXPECT_EQ(p.debug(),
              "FileConversionParams { input_file: \"/a/b.PNG\", is_bulk: false, output_file: \"/a/b.svg\", "
              "output_dir: \"\", src_ext: \"png\", target_ext: \"svg\", actual_output_file: \"/a/b.svg\" }");
}

TEST(CommandResultJson, KeysInOrderAndContentKept) {
    CommandResult r;
    EXPECT_EQ(json::to_string(r.to_json()), R"({"content":null,"message":"","output_paths":[],"status":"ok"})");
    r.status = "error";
    r.message = "m";
    r.add_output_path("/a");
    // Added twice on purpose: the list keeps duplicates and the order of adding.
    r.add_output_path("/a");
    // Parsed with z before a, but written with a first, so the sorted key order reaches into the
    // content too.
    r.content = json::parse(R"({"z":1,"a":[true]})");
    EXPECT_EQ(json::to_string(r.to_json()),
              R"({"content":{"a":[true],"z":1},"message":"m","output_paths":["/a","/a"],"status":"error"})");
}

}  // namespace
