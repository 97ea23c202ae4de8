// Names that are not UTF-8 (a Latin-1 caf\xe9.jpg, the bytes \xff\xfe.txt)
// through the IPC commands as the page sends them: the page's JSON.stringify
// writes each stray byte as the lone surrogate escape \udcXX, and the answers
// carry the names back the same way, so that what the page gets from one
// command finds the same file in the next.
#include "functions/catalogue_test_support.h"
#include "functions/file/read.h"
#include "main/ipc.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
namespace json = dalvern::thelib::json;

// Fixture for one small folder "d" whose names hold bytes that are not valid UTF-8. Each test gets
// a fresh fixture, so a rename or copy in one test is not seen by the next.
class NamesNotUtf8 : public ::testing::Test {
protected:
    void SetUp() override {
        home_.install_fixture_pack();
        dalvern::functions::file::read::load_functions();
        // A hex escape in a C++ literal runs on for as long as hex digits follow, so \xe9 must be
        // followed by a character such as "." or "t". A name like "\xe9a" would need the literal
        // split in two.
        tmp_.write("d/caf\xe9.jpg", "latin-1");
        tmp_.write("d/\xff\xfe.txt", "no text");
        tmp_.write("d/ok.txt", "utf-8");
        // The inner file gives the folder an extension of its own to count: the "png" in the task
        // selection test comes from here.
        tmp_.write("d/\xe9t\xe9/inner.png", "png");
    }
    // The functions loaded in SetUp outlive the fixture object, so they are cleared here before
    // the next test loads them again.
    void TearDown() override { cattest::clear_catalogues(); }

    // A path as the page writes it inside a params text: bytes as \udcXX.
    std::string escaped(const std::string& rel) const {
        const std::string text = json::to_string(Json(dir() + "/" + rel));
        return text.substr(1, text.size() - 2);
    }
    std::string dir() const { return tmp_.str() + "/d"; }
    // The answer of a file-function command, parsed.
    static Json call(const std::string& command, const std::string& params) {
        return json::parse(dalvern::file_function_command_invoke(command, params));
    }

    cattest::DataHome home_;
    mvtest::TempDir tmp_;
};

TEST_F(NamesNotUtf8, ReadingAFolderAnswersNamesThatLeadBackToTheFiles) {
    const std::string text = dalvern::file_function_command_invoke(
        "path.read", R"({"path":")" + dir() + R"(","list_sub_names":true,"list_sub_paths":true})");
    // The raw text is searched because parsing turns the escape back into the byte, after which
    // the two forms can't be told apart.
    EXPECT_NE(text.find("\"caf\\udce9.jpg\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"\\udcff\\udcfe.txt\""), std::string::npos) << text;
    const Json content = json::parse(text)["content"];
    std::vector<std::string> names = content["sub_names"].get<std::vector<std::string>>();
    // A folder listing has no fixed order. std::string compares bytes as unsigned, so \xe9 (233)
    // and \xff (255) come after the ASCII names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"caf\xe9.jpg", "ok.txt", "\xe9t\xe9", "\xff\xfe.txt"}));
    // Each listed path, sent back as it came, reaches its file.
    for (const Json& sub : content["sub_paths"]) {
        // The parsed path holds the raw byte again; writing it out anew yields the same escape
        // that the page would send.
        const std::string back = json::to_string(Json{{"path", sub}});
        EXPECT_TRUE(call("path.exists", back)["content"].get<bool>()) << back;
    }
}

TEST_F(NamesNotUtf8, CommandsWorkOnTheNamesAndAnswerThemEscaped) {
    struct Case {
        const char* what;
        std::string command, params;
        Json content;
        std::vector<std::string> output_paths;
    };
    // The cases share one folder and run in this order. The free name is "-1" because caf\xe9.jpg
    // is still there, so the rename that takes it away has to stay last. A nullptr content stands
    // for JSON null.
    const std::vector<Case> cases = {
        // sha256sum of "latin-1"
        {"hash", "file.hash", R"({"hash_type":"sha256","input_file":")" + escaped("caf\xe9.jpg") + R"("})",
         "cef0816d2e09da470ea5f369f26d31d051628817a5338d61e026033e87660918", {}},
        {"split", "path.split", R"({"path":")" + escaped("caf\xe9.jpg") + R"("})",
         Json{{"dir", dir()}, {"stem", "caf\xe9"}, {"ext", "jpg"}}, {}},
        {"file name", "file.get_name", R"({"input_file":")" + escaped("\xff\xfe.txt") + R"("})", "\xff\xfe.txt", {}},
        {"a free name", "path.make_unused_path", R"({"ext":"jpg","input_file":")" + escaped("caf\xe9.png") + R"("})",
         dir() + "/caf\xe9-1.jpg", {}},
        {"copy", "file.copy",
         R"({"input_file":")" + escaped("\xff\xfe.txt") + R"(","output_file":")" + escaped("out/\xff\xfe.txt") + R"("})",
         nullptr, {dir() + "/out/\xff\xfe.txt"}},
        {"rename", "file.rename",
         R"({"input_file":")" + escaped("caf\xe9.jpg") + R"(","output_file":")" + escaped("th\xe9.jpg") + R"("})",
         nullptr, {dir() + "/th\xe9.jpg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Json answer = call(c.command, c.params);
        EXPECT_EQ(answer["content"], c.content);
        EXPECT_EQ(answer["output_paths"].get<std::vector<std::string>>(), c.output_paths);
    }
    // The answers alone don't prove which file was touched, so the bytes on disk are compared with
    // what SetUp wrote.
    EXPECT_EQ(mvtest::read_file(dir() + "/out/\xff\xfe.txt"), "no text");
    EXPECT_EQ(mvtest::read_file(dir() + "/th\xe9.jpg"), "latin-1");
    EXPECT_FALSE(fs::exists(dir() + "/caf\xe9.jpg"));
}

TEST_F(NamesNotUtf8, TaskSelectionKeepsTheNamesWholeAndCountsTheirExtensions) {
    const Json content = json::parse(dalvern::action_call(
        "path.parse_for_task", R"({"input_paths":[")" + escaped("caf\xe9.jpg") + R"(",")" + escaped("\xe9t\xe9") + R"("]})"))["content"];
    // The entries are reached by index below, so a wrong count ends the test here.
    ASSERT_EQ(content["paths"].size(), 2u);
    const Json& photo = content["paths"][0];
    EXPECT_EQ(photo["full"], dir() + "/caf\xe9.jpg");
    EXPECT_EQ(photo["stem"], "caf\xe9");
    EXPECT_EQ(photo["ext"], "jpg");
    EXPECT_EQ(photo["is_file"], true);
    const Json& folder = content["paths"][1];
    EXPECT_EQ(folder["stem"], "\xe9t\xe9");
    EXPECT_EQ(folder["is_dir"], true);
    std::vector<std::string> exts = content["file_exts"].get<std::vector<std::string>>();
    std::sort(exts.begin(), exts.end());
    // The selected folder is searched too: "jpg" is the photo's, "png" that of inner.png. The
    // entries with "/" sort before the letters.
    EXPECT_EQ(exts, (std::vector<std::string>{"/dir", "/files", "/paths", "jpg", "png"}));
}

TEST_F(NamesNotUtf8, BasicInformationNamesTheFile) {
    const Json content = call("file.info.basic", R"({"input_file":")" + escaped("\xff\xfe.txt") + R"("})")["content"];
    EXPECT_EQ(content["PathName"], "\xff\xfe.txt");
    // The size is answered as text, not as a number: "no text" has 7 bytes.
    EXPECT_EQ(content["FileSize"], "7");
}

}  // namespace
