// The tool-catalogue commands and the answer of model tool commands.
#include "commands/tools_cmd.h"
#include "functions/catalogue_test_support.h"
#include "functions/tool/read.h"
#include "thelib/base/error.h"
#include "thelib/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using dalvern::Json;
using dalvern::commands::tools_cmd::get_tool_bin_path;
using dalvern::commands::tools_cmd::get_tools;
using dalvern::commands::tools_cmd::model_tool_mock_command_execution;
using dalvern::functions::tool::read::TOOL_FUNCTIONS;
using dalvern::functions::tool::structures::ToolFunction;
using dalvern::thelib::json::parse;
using dalvern::thelib::json::to_string;

// The catalogue is one object shared by the whole test process, so the fixture empties it on both
// sides of a test. Without SetUp, records left by an earlier test could show up in the exact lists
// compared below. Without TearDown, the records made here would reach tests in other suites.
class ToolsCmd : public ::testing::Test {
protected:
    void SetUp() override { cattest::clear_catalogues(); }
    void TearDown() override { cattest::clear_catalogues(); }

    static void put(const std::string& name, const std::string& type, const std::string& bin_path) {
        ToolFunction t;
        t.name = name;
        t.func_type = type;
        t.bin_path = bin_path;
        // insert_or_assign lets a repeated name replace the earlier record. The guard from lock()
        // is a temporary that ends with the statement, so it is gone before a test calls a
        // command.
        TOOL_FUNCTIONS().lock()->insert_or_assign(name, t);
    }
};

TEST_F(ToolsCmd, AllToolsOfAnEmptyCatalogue) {
    EXPECT_EQ(to_string(get_tools(Json::object()).to_json()),
              R"({"content":{"exe_names":[],"items":{},"model_names":[]},"message":"","output_paths":[],"status":"ok"})");
}

TEST_F(ToolsCmd, AllToolsListsByRecordTypeInByteOrder) {
    // Records go in out of order on purpose. Byte order puts `Z` (0x5A) before `a` (0x61), so a
    // sort that ignores case would give a, b, Z and fail.
    put("tool.exe.b", "tool.exe", "b");
    put("tool.exe.a", "tool.exe", "a");
    put("tool.exe.Z", "tool.exe", "z");
    put("tool.model.m", "tool.model", "m");
    put("tool.model.looks_exe", "tool.exe", "x");  // the type decides, not the prefix
    TOOL_FUNCTIONS().lock()->at("tool.exe.a").available = true;

    const auto result = get_tools(Json(nullptr));
    EXPECT_EQ(result.status, "ok");
    EXPECT_EQ(result.content["exe_names"],
              parse(R"(["tool.exe.Z","tool.exe.a","tool.exe.b","tool.model.looks_exe"])"));
    EXPECT_EQ(result.content["model_names"], parse(R"(["tool.model.m"])"));
    ASSERT_EQ(result.content["items"].size(), 5u);
    EXPECT_EQ(result.content["items"]["tool.exe.a"], TOOL_FUNCTIONS().lock()->at("tool.exe.a").to_json());
    // The line above compares two outputs of the same to_json, which would also agree if the flag
    // were dropped from both. This one pins the value itself.
    EXPECT_EQ(result.content["items"]["tool.exe.a"]["available"], true);
}

TEST_F(ToolsCmd, BinPathByEitherKey) {
    put("tool.exe.exiftool", "tool.exe", "/data/exiftool/exiftool");  // never checked: not available
    struct Case {
        const char* params;
        const char* answer;  // the compact result, or the error message when it fails
    };
    // A null tool_name counts as absent and lets name take over, while a non-null one wins even if
    // it finds nothing: `x` fails although name is valid. An unknown tool comes back as a result
    // with status error, but bad parameters throw. With neither key given, the message names
    // tool_name.
    const Case cases[] = {
        {R"({"tool_name":"tool.exe.exiftool"})",
         R"({"content":"/data/exiftool/exiftool","message":"","output_paths":[],"status":"ok"})"},
        {R"({"name":"tool.exe.exiftool"})",
         R"({"content":"/data/exiftool/exiftool","message":"","output_paths":[],"status":"ok"})"},
        {R"({"tool_name":null,"name":"tool.exe.exiftool"})",
         R"({"content":"/data/exiftool/exiftool","message":"","output_paths":[],"status":"ok"})"},
        {R"({"tool_name":"x","name":"tool.exe.exiftool"})",
         R"({"content":null,"message":"Tool `x` not found.","output_paths":[],"status":"error"})"},
        {R"({})", "Missing parameter: tool_name"},
        {R"({"tool_name":""})", "Missing value for parameter: tool_name"},
        {R"({"name":5})", "Invalid parameter: name"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = to_string(get_tool_bin_path(parse(c.params)).to_json());
        } catch (const dalvern::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.answer) << c.params;
    }
}

TEST_F(ToolsCmd, ModelCommandAnswersOnlyTheVersionQuestion) {
    struct Case {
        const char* params;
        const char* answer;
    };
    const char* ok_null = R"({"content":null,"message":"","output_paths":[],"status":"ok"})";
    const char* exists = R"({"content":"is_exists","message":"","output_paths":[],"status":"ok"})";
    const char* none = R"({"content":null,"message":"No arguments provided.","output_paths":[],"status":"error"})";
    // Only the first argument decides: `-h` followed by `--version` gives the plain null answer,
    // and so does a nested array, because its first element is not a string. An empty list, a bare
    // string in place of the list, a missing key and null parameters all count as no arguments.
    const Case cases[] = {
        {R"({"arguments":["--version"]})", exists},
        {R"({"arguments":["-v","ignored"]})", exists},
        {R"({"arguments":["-h","--version"]})", ok_null},
        {R"({"arguments":[["--version"]]})", ok_null},
        {R"({"arguments":[]})", none},
        {R"({"arguments":"--version"})", none},
        {R"({})", none},
        {R"(null)", none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_string(model_tool_mock_command_execution("/ignored", parse(c.params)).to_json()), c.answer)
            << c.params;
    }
}

}  // namespace
