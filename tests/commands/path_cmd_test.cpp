// The path commands: the task selection, path texts, reading, listing,
// revealing, new names and deleting.
#include "commands/path_cmd.h"

#include "functions/catalogue_test_support.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/base/regex.h"
#include "thelib/json.h"
#include "thelib/log/logger.h"
#include "thelib/platform/desktop.h"
#include "thelib/shell.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::CommandResult;
using dalvern::Error;
using dalvern::Json;
using dalvern::thelib::json::parse;
using dalvern::thelib::json::to_string;
namespace pc = dalvern::commands::path_cmd;
using Handler = CommandResult (*)(const Json&);
using namespace std::chrono_literals;

// Gives the message of a thrown Error. Any other exception type passes through and fails the test,
// and a handler that returns gives "<no error>", which matches none of the expected messages.
std::string error_of(Handler handler, const Json& params) {
    try {
        handler(params);
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

// Runs a handler that should succeed and checks the rest of the answer on the way: status "ok", no
// message, no output paths. These are EXPECTs, so the content is still returned and compared when
// one of them fails.
Json content_of(Handler handler, const Json& params) {
    const CommandResult result = handler(params);
    EXPECT_EQ(result.status, "ok");
    EXPECT_EQ(result.message, "");
    EXPECT_TRUE(result.output_paths.empty());
    return result.content;
}

struct ErrorCase {
    Json params;
    std::string message;
};

// Messages are compared whole, and the parameters are printed on a mismatch, since all cases of a
// table share this one line.
void expect_errors(Handler handler, const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(error_of(handler, c.params), c.message) << to_string(c.params);
}

// Sorts texts whose order the command does not promise, such as directory entries. An element that
// is not a string makes get() throw, so the element type is checked as well.
std::vector<std::string> sorted_texts(const Json& array) {
    std::vector<std::string> out;
    for (const auto& v : array) out.push_back(v.get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

// ---- path.parse_for_task ------------------------------------------------------

class ParseForTask : public ::testing::Test {
protected:
    // The fixture pack has to be in place before load_functions() runs, because the tests expect
    // exactly its functions in file_functions.
    void SetUp() override {
        home_.install_fixture_pack();
        dalvern::functions::file::read::load_functions();
    }
    // The loaded functions outlive the fixture object, so they are cleared here and do not reach
    // the next test.
    void TearDown() override { cattest::clear_catalogues(); }

    std::string at(const std::string& rel) const { return (tmp_.path() / rel).string(); }
    // Wraps the paths in the parameter object and goes through content_of, so each use also checks
    // the plain "ok" answer.
    Json parse_paths(const Json& paths) const { return content_of(pc::parse_for_task, Json{{"input_paths", paths}}); }

    // Builds the complete object for one path. Comparing whole objects means that an extra or
    // missing key fails a test just as a wrong value does.
    static Json item(const std::string& full, const std::string& rel_full, const std::string& dir, const std::string& stem,
                     const std::string& ext, bool is_dir, bool is_file, bool is_exist) {
        return Json{{"full", full}, {"rel_full", rel_full}, {"dir", dir},         {"stem", stem},
                    {"ext", ext},   {"is_dir", is_dir},     {"is_file", is_file}, {"is_exist", is_exist}};
    }
    // Keeps the order of the answer, unlike sorted_texts, so callers also check how the names are
    // ordered.
    static std::vector<std::string> function_names(const Json& content) {
        std::vector<std::string> names;
        for (const auto& n : content["file_functions"]["names"]) names.push_back(n.get<std::string>());
        return names;
    }
    // `file_functions` holds these fixture functions and no other: their names in
    // order, and one item each with that name and its folder's title.
    static void expect_functions(const Json& content, const std::vector<std::string>& names) {
        const Json& functions = content["file_functions"];
        // Exactly two keys, `names` and `items`. With the item count equal to the name count and
        // each name looked up below, no further function can hide in `items`.
        EXPECT_EQ(functions.size(), 2u);
        EXPECT_EQ(function_names(content), names);
        EXPECT_EQ(functions["items"].size(), names.size());
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const Json& item = functions["items"][name];
            EXPECT_EQ(item["name"], Json(name));
            // The title is the text after the first dot: "file.hash_any" gives "hash_any".
            EXPECT_EQ(item["profile"]["title"], Json({{"en", name.substr(name.find('.') + 1)}}));
        }
    }

    cattest::DataHome home_;
    mvtest::TempDir tmp_;
};

TEST_F(ParseForTask, InputPathsMustBeAnArray) {
    // Absent, null, text, object and a bare array all give the same message. `paths` is no second
    // name for the list here, although path.delete takes it.
    expect_errors(pc::parse_for_task, {
                                          {Json::object(), "Missing input_paths"},
                                          {Json{{"input_paths", nullptr}}, "Missing input_paths"},
                                          {Json{{"input_paths", "/tmp"}}, "Missing input_paths"},
                                          {Json{{"input_paths", Json::object()}}, "Missing input_paths"},
                                          {Json{{"paths", Json::array({"/tmp"})}}, "Missing input_paths"},
                                          {Json::array({"/tmp"}), "Missing input_paths"},
                                      });
}

TEST_F(ParseForTask, EmptySelection) {
    const Json content = parse_paths(Json::array());
    EXPECT_EQ(content["paths"], Json::array());
    EXPECT_EQ(content["file_exts"], Json::array());
    // Nothing selected rules nothing out: every admitted fixture function fits.
    expect_functions(content, {"file.folder_zip", "file.hash_any", "file.image_resize", "file.rename_files"});
    EXPECT_EQ(content["is_multiple_files"], Json(false));
    EXPECT_EQ(content["is_multiple_dirs"], Json(false));
    // The five are paths, file_exts, file_functions and the two is_multiple flags; a new key in
    // the answer has to be added here.
    EXPECT_EQ(content.size(), 5u);
}

TEST_F(ParseForTask, SingleFile) {
    const std::string photo = tmp_.write("t/Photo.JPG", "jpeg").string();
    const Json content = parse_paths(Json::array({photo}));
    // The item keeps the extension as written, "JPG", while file_exts below holds it in lower
    // case, "jpg", beside the marker "/file" for a single file.
    EXPECT_EQ(content["paths"], Json::array({item(photo, photo, at("t"), "Photo", "JPG", false, true, true)}));
    EXPECT_EQ(sorted_texts(content["file_exts"]), (std::vector<std::string>{"/file", "jpg"}));
    EXPECT_EQ(content["is_multiple_files"], Json(false));
    EXPECT_EQ(content["is_multiple_dirs"], Json(false));
    // Compared with the empty selection only file.folder_zip drops out, as there is no folder for
    // it.
    expect_functions(content, {"file.hash_any", "file.image_resize", "file.rename_files"});
}

TEST_F(ParseForTask, SingleDirectoryWithTwoFiles) {
    tmp_.write("album/a.PNG", "");
    tmp_.write("album/b.jpg", "");
    const std::string album = at("album");
    // One selected folder, yet its content is looked at: the two files inside give "/files", both
    // extensions and is_multiple_files.
    const Json content = parse_paths(Json::array({album}));
    EXPECT_EQ(content["paths"], Json::array({item(album, album, tmp_.str(), "album", "", true, false, true)}));
    EXPECT_EQ(sorted_texts(content["file_exts"]), (std::vector<std::string>{"/dir", "/files", "jpg", "png"}));
    EXPECT_EQ(content["is_multiple_files"], Json(true));
    EXPECT_EQ(content["is_multiple_dirs"], Json(false));
    // "/dir" admits the folder function; "!/dir" removes the catch-all renamer.
    EXPECT_EQ(function_names(content), (std::vector<std::string>{"file.folder_zip", "file.hash_any", "file.image_resize"}));
}

TEST_F(ParseForTask, MixedSelectionWithDuplicatesMissingPathsAndOtherTypes) {
    const std::string photo = tmp_.write("Photo.JPG", "").string();
    tmp_.write("docs/a.txt", "");
    tmp_.write("docs/deep/b.md", "");
    tmp_.mkdir("photos.d");
    // Eight entries become five items. The second docs is dropped as a duplicate, and 5, null and
    // the object each turn into the empty path, which is then one item as well. For the folder
    // photos.d the stem is cut at the dot, but no extension is reported.
    const Json content = parse_paths(
        Json::array({at("docs"), photo, at("docs"), at("missing.PNG"), 5, nullptr, at("photos.d"), Json::object()}));

    // Sorted by bytes: "" first, "P" (0x50) before "d" (0x64).
    const Json expected = Json::array({
        item("", "", "", "", "", false, false, false),
        item(photo, photo, tmp_.str(), "Photo", "JPG", false, true, true),
        item(at("docs"), at("docs"), tmp_.str(), "docs", "", true, false, true),
        item(at("missing.PNG"), at("missing.PNG"), tmp_.str(), "missing", "PNG", false, false, false),
        item(at("photos.d"), at("photos.d"), tmp_.str(), "photos", "", true, false, true),
    });
    EXPECT_EQ(content["paths"], expected);
    // The missing path adds no extension; the text "png" does not appear.
    EXPECT_EQ(sorted_texts(content["file_exts"]),
              (std::vector<std::string>{"/dirs", "/files", "/paths", "jpg", "md", "txt"}));
    // Files are counted through the folders: Photo.JPG, docs/a.txt and docs/deep/b.md make three.
    // The folders are docs, docs/deep and photos.d.
    EXPECT_EQ(content["is_multiple_files"], Json(true));
    EXPECT_EQ(content["is_multiple_dirs"], Json(true));
}

TEST_F(ParseForTask, SamePathTwiceIsOnePath) {
    const std::string file = tmp_.write("x.txt", "").string();
    // Duplicates are merged before counting; otherwise this file would count twice and give
    // "/files".
    const Json content = parse_paths(Json::array({file, file}));
    EXPECT_EQ(content["paths"].size(), 1u);
    EXPECT_EQ(sorted_texts(content["file_exts"]), (std::vector<std::string>{"/file", "txt"}));
}

TEST_F(ParseForTask, ItemsAreSortedByBytes) {
    const Json content = parse_paths(Json::array({at("b"), at("a/x"), at("a"), at("Z"), at("\xC3\xA9"), at("z")}));
    std::vector<std::string> order;
    for (const auto& it : content["paths"]) order.push_back(it["full"].get<std::string>());
    // Byte order, not the order of a language: "Z" (0x5A) comes before "a" (0x61), "a" before the
    // longer "a/x", and "é" (0xC3 0xA9) after "z" (0x7A).
    EXPECT_EQ(order, (std::vector<std::string>{at("Z"), at("a"), at("a/x"), at("b"), at("z"), at("\xC3\xA9")}));
}

TEST_F(ParseForTask, TwoSelectedFilesAreMultipleButOneDirectoryIsNot) {
    struct Case {
        std::vector<std::string> rel;
        bool files;
        bool dirs;
    };
    // One set of files serves all cases, since parsing a selection only reads.
    tmp_.write("one/only.txt", "");
    tmp_.write("two/a/x.txt", "");
    tmp_.mkdir("empty");
    tmp_.write("f1.txt", "");
    tmp_.write("f2.txt", "");
    // Both flags count the selection together with what lies inside it. "one" holds 1 file, so
    // false; "one" with f1.txt makes 2, so true. "two" counts itself and two/a, which makes 2
    // folders, but only 1 file.
    const Case cases[] = {
        {{"f1.txt", "f2.txt"}, true, false},
        {{"one"}, false, false},
        {{"one", "f1.txt"}, true, false},
        {{"two"}, false, true},   // a folder inside a folder counts
        {{"empty", "one"}, false, true},
        {{"missing"}, false, false},
    };
    for (const auto& c : cases) {
        Json paths = Json::array();
        for (const auto& r : c.rel) paths.push_back(at(r));
        const Json content = parse_paths(paths);
        EXPECT_EQ(content["is_multiple_files"], Json(c.files)) << to_string(paths);
        EXPECT_EQ(content["is_multiple_dirs"], Json(c.dirs)) << to_string(paths);
    }
}

TEST_F(ParseForTask, LinksAreFollowedForTheFlags) {
    const std::string target = tmp_.write("real.txt", "").string();
    fs::create_symlink(target, tmp_.path() / "link.txt");
    fs::create_symlink(tmp_.path() / "nowhere", tmp_.path() / "dangling.jpg");
    // The answer is sorted, so dangling.jpg comes at index 0 although it is given second. The
    // existing link counts as a file but keeps its own path and name, not those of real.txt. The
    // dangling one has all flags false, and its parts still come from the text.
    const Json content = parse_paths(Json::array({at("link.txt"), at("dangling.jpg")}));
    EXPECT_EQ(content["paths"][0], item(at("dangling.jpg"), at("dangling.jpg"), tmp_.str(), "dangling", "jpg", false,
                                        false, false));
    EXPECT_EQ(content["paths"][1], item(at("link.txt"), at("link.txt"), tmp_.str(), "link", "txt", false, true, true));
}

TEST_F(ParseForTask, HomeDirectoryIsWrittenWithTilde) {
    mvtest::ScopedEnv home("HOME", at("home"));
    const std::string file = tmp_.write("home/x.txt", "").string();
    // home2 begins with the same text as home, so a plain prefix comparison would wrongly shorten
    // it to "~2/y.txt". The match has to end at a slash or at the end of the path.
    tmp_.write("home2/y.txt", "");
    const Json content = parse_paths(Json::array({file, at("home"), at("home2/y.txt")}));
    // The indexes follow byte order: "home", then "home/x.txt", then "home2/y.txt", as "/" (0x2F)
    // sorts before "2" (0x32). Only rel_full is shortened; full stays absolute.
    EXPECT_EQ(content["paths"][0]["rel_full"], Json("~"));
    EXPECT_EQ(content["paths"][1]["rel_full"], Json("~/x.txt"));
    EXPECT_EQ(content["paths"][2]["rel_full"], Json(at("home2/y.txt")));
    EXPECT_EQ(content["paths"][1]["full"], Json(file));
}

TEST_F(ParseForTask, AnswersThroughTheHarnessAsTheUiCallsIt) {
    const fs::path harness = fs::path(MV_BINARY_DIR) / "mv-invoke";
    if (!fs::exists(harness)) GTEST_SKIP() << "mv-invoke is not built";
    tmp_.write("pics/a.jpg", "");
    tmp_.write("pics/b.JPEG", "");
    // Runs the command in another process, so the parameters and the answer cross as JSON text,
    // and the functions are loaded by that process and not by SetUp.
    const auto out = dalvern::thelib::shell::run_program(
        harness.string(), {"action_call", "path.parse_for_task", to_string(Json{{"input_paths", Json::array({at("pics")})}})});
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    // An ASSERT, so that an empty answer stops here with a clear failure and is not handed to the
    // JSON parser.
    ASSERT_FALSE(out.stdout_text.empty());
    const Json answer = parse(out.stdout_text);
    EXPECT_EQ(out.stdout_text, to_string(answer) + "\n");  // compact, keys sorted
    EXPECT_EQ(answer["status"], Json("ok"));
    EXPECT_EQ(answer["content"]["paths"],
              Json::array({item(at("pics"), at("pics"), tmp_.str(), "pics", "", true, false, true)}));
    // b.JPEG gives "jpeg" beside "jpg": extensions are lower-cased, but two spellings of one
    // format are not merged.
    EXPECT_EQ(sorted_texts(answer["content"]["file_exts"]), (std::vector<std::string>{"/dir", "/files", "jpeg", "jpg"}));
    EXPECT_EQ(function_names(answer["content"]),
              (std::vector<std::string>{"file.folder_zip", "file.hash_any", "file.image_resize"}));
    EXPECT_EQ(answer["content"]["is_multiple_files"], Json(true));
}

// ---- path.exists --------------------------------------------------------------

TEST(PathExists, FollowsLinks) {
    mvtest::TempDir tmp;
    const std::string file = tmp.write("a.txt", "").string();
    // The dangling link is an entry of the folder, but the command follows it and finds nothing,
    // so it answers false.
    fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
    fs::create_symlink(file, tmp.path() / "link");
    const struct {
        Json params;
        bool exists;
    } cases[] = {
        {{{"input_path", file}}, true},
        {{{"path", tmp.str()}}, true},
        {{{"path", (tmp.path() / "link").string()}}, true},
        {{{"path", (tmp.path() / "dangling").string()}}, false},
        {{{"path", (tmp.path() / "missing").string()}}, false},
        {{{"input_path", nullptr}, {"path", file}}, true},
    };
    // In the last case input_path is null, which counts as not given, so `path` is used.
    for (const auto& c : cases) EXPECT_EQ(content_of(pc::is_exists, c.params), Json(c.exists)) << to_string(c.params);
    // Only an absent or null input_path lets `path` take over. A number or an empty text in it is
    // an error even with a good `path` beside it. When neither is given, the message names the
    // first key.
    expect_errors(pc::is_exists, {
                                     {{{"path", ""}}, "Missing value for parameter: path"},
                                     {Json::object(), "Missing parameter: input_path"},
                                     {{{"input_path", 5}, {"path", file}}, "Invalid parameter: input_path"},
                                     {{{"input_path", ""}, {"path", file}}, "Missing value for parameter: input_path"},
                                 });
}

// ---- "~" forms ----------------------------------------------------------------

TEST(PathHomeForms, ConvertEveryPathInOrder) {
    // The conversion works on text alone, so this home directory does not have to exist on the
    // machine running the test.
    mvtest::ScopedEnv home("HOME", "/home/al");
    // Only a whole path component matches: "/home/al2/y" stays as it is, and the slash at the end
    // of "/home/al/" survives as "~/".
    EXPECT_EQ(content_of(pc::relative_with_home_dir,
                         parse(R"({"input_paths":["/home/al/x","/home/al","/tmp/x","/home/al2/y","/home/al/"]})")),
              parse(R"(["~/x","~","/tmp/x","/home/al2/y","~/"])"));
    // Only a leading "~/" is replaced. A lone "~" stays, so "/home/al" turned into "~" does not
    // come back by this call; "~al/x" and a "~" in the middle are left alone too.
    EXPECT_EQ(content_of(pc::absolute_with_home_dir,
                         parse(R"({"input_paths":["~/x","~","/tmp/~/x","~al/x","x"]})")),
              parse(R"(["/home/al/x","~","/tmp/~/x","~al/x","x"])"));
    EXPECT_EQ(content_of(pc::relative_with_home_dir, parse(R"({"input_paths":[]})")), Json::array());
    EXPECT_EQ(content_of(pc::absolute_with_home_dir, parse(R"({"input_paths":[]})")), Json::array());
}

TEST(PathHomeForms, ErrorsAreTheSameForBoth) {
    // One bad element fails the whole list, and the first one is named: in the sixth case after
    // the plain types the object is reported, not the 7 behind it. A top-level array has no keys,
    // so it reads as an absent parameter.
    const std::vector<ErrorCase> cases = {
        {Json::object(), "input_paths is required"},
        {Json::array(), "input_paths is required"},
        {parse(R"({"input_paths":null})"), "input_paths must be an array"},
        {parse(R"({"input_paths":"/a"})"), "input_paths must be an array"},
        {parse(R"({"input_paths":["/a",null]})"), "path must be a string: Null"},
        {parse(R"({"input_paths":[5]})"), "path must be a string: Number(5)"},
        {parse(R"({"input_paths":["/a",{"k":"v"},7]})"), R"(path must be a string: Object {"k": String("v")})"},
        {parse(R"({"input_paths":[["x"]]})"), R"(path must be a string: Array [String("x")])"},
    };
    expect_errors(pc::relative_with_home_dir, cases);
    expect_errors(pc::absolute_with_home_dir, cases);
}

// ---- path.split ---------------------------------------------------------------

TEST(PathSplit, PartsWithTheExtensionLowerCased) {
    // The extension starts at the last dot, so "archive.TAR.GZ" splits into "archive.TAR" and
    // "gz". A dot at the very start of a name does not count, and a slash at the end is ignored.
    // Lower-casing covers letters beyond ASCII: "É" (0xC3 0x89) becomes "é" (0xC3 0xA9), while the
    // stem keeps its case.
    const struct {
        Json params;
        const char* dir;
        const char* stem;
        const char* ext;
    } cases[] = {
        {{{"file_path", "/t/Photo.JPG"}}, "/t", "Photo", "jpg"},
        {{{"path", "/t/dir/"}}, "/t", "dir", ""},
        {{{"path", "archive.TAR.GZ"}}, "", "archive.TAR", "gz"},
        {{{"path", "/t/.Profile"}}, "/t", ".Profile", ""},
        {{{"path", "/t/\xC3\x89T\xC3\x89.\xC3\x89T\xC3\x89"}}, "/t", "\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
        {{{"path", "/"}}, "", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_of(pc::split_path, c.params), (Json{{"dir", c.dir}, {"stem", c.stem}, {"ext", c.ext}}))
            << to_string(c.params);
    // The message names the key that was actually given, here `path` or `file_path`; with neither,
    // it names file_path.
    expect_errors(pc::split_path, {
                                      {{{"file_path", ""}}, "Missing value for parameter: file_path"},
                                      {Json::object(), "Missing parameter: file_path"},
                                      {{{"path", true}}, "Invalid parameter: path"},
                                  });
}

// ---- path.read ----------------------------------------------------------------

TEST(PathRead, WhatAPathIs) {
    mvtest::TempDir tmp;
    const std::string photo = tmp.write("Photo.JPG", "").string();
    // The whole object is compared, so this also shows that list_sub_paths adds no key for a file,
    // not even an empty list.
    EXPECT_EQ(content_of(pc::read_path, {{"path", photo}, {"list_sub_paths", true}}),
              (Json{{"is_exists", true},
                    {"is_file", true},
                    {"is_dir", false},
                    {"parent_dir", tmp.str()},
                    {"file_stem", "Photo"},
                    {"file_name", "Photo.JPG"},
                    {"file_ext", "jpg"}}));
    // Not even the parent folder exists, and still all name parts are filled in, because they come
    // from the text. file_name keeps "GZ" as written, file_ext is lower-cased.
    const std::string missing = (tmp.path() / "gone" / "x.tar.GZ").string();
    EXPECT_EQ(content_of(pc::read_path, {{"file_path", missing}, {"list_sub_names", true}}),
              (Json{{"is_exists", false},
                    {"is_file", false},
                    {"is_dir", false},
                    {"parent_dir", (tmp.path() / "gone").string()},
                    {"file_stem", "x.tar"},
                    {"file_name", "x.tar.GZ"},
                    {"file_ext", "gz"}}));
    // The root has no last component, so its name is empty although it is an existing directory.
    const Json root = content_of(pc::read_path, {{"path", "/"}});
    EXPECT_EQ(root["file_name"], Json(""));
    EXPECT_EQ(root["is_dir"], Json(true));
    EXPECT_EQ(error_of(pc::read_path, Json::object()), "Missing parameter: file_path");
}

TEST(PathRead, SubNamesAndPathsOnlyForTrueAndOnlyForDirectories) {
    mvtest::TempDir tmp;
    tmp.write("d/a.txt", "");
    tmp.mkdir("d/sub");
    const std::string dir = (tmp.path() / "d").string();

    const Json both = content_of(pc::read_path, {{"path", dir}, {"list_sub_names", true}, {"list_sub_paths", true}});
    EXPECT_EQ(both["is_dir"], Json(true));
    EXPECT_EQ(both["file_ext"], Json(""));
    EXPECT_EQ(sorted_texts(both["sub_names"]), (std::vector<std::string>{"a.txt", "sub"}));
    EXPECT_EQ(sorted_texts(both["sub_paths"]), (std::vector<std::string>{dir + "/a.txt", dir + "/sub"}));

    // Only the JSON value true turns a listing on. Other values, even "yes" and 1, leave the key
    // out without an error, while the flags of dir.list are rejected when they have the wrong
    // type.
    for (const Json& off : {Json("yes"), Json(1), Json(nullptr), Json(false)}) {
        const Json content = content_of(pc::read_path, {{"path", dir}, {"list_sub_names", off}, {"list_sub_paths", off}});
        EXPECT_FALSE(content.contains("sub_names")) << to_string(off);
        EXPECT_FALSE(content.contains("sub_paths")) << to_string(off);
    }
}

// ---- path.make_unused_path ----------------------------------------------------

TEST(PathMakeUnused, FreeNameWithTheChosenExtension) {
    mvtest::TempDir tmp;
    const std::string a = tmp.write("a.jpg", "").string();
    auto in = [&](const std::string& name) { return (tmp.path() / name).string(); };
    // a.png is free, so no number is added. With an empty `ext` in the next call the path keeps
    // "jpg", and as a.jpg exists the first free name is a-1.jpg.
    EXPECT_EQ(content_of(pc::make_unused_file_path, {{"input_file", a}, {"ext", "png"}}), Json(in("a.png")));
    EXPECT_EQ(content_of(pc::make_unused_file_path, {{"input_file", a}, {"ext", ""}}), Json(in("a-1.jpg")));
    EXPECT_EQ(content_of(pc::make_unused_file_path, {{"input_path", a}}), Json(in("a-1.jpg")));
    // A bad extension parameter is not reported: the path keeps its own.
    EXPECT_EQ(content_of(pc::make_unused_file_path, {{"input_file", a}, {"ext", 5}, {"format", "png"}}),
              Json(in("a-1.jpg")));
    // With a.png and a-1.png taken, counting has to go on to a-2.png. The loop below shows that
    // all four names for the extension parameter work alike.
    tmp.write("a.png", "");
    tmp.write("a-1.png", "");
    for (const char* key : {"ext", "extension", "to_format", "format"})
        EXPECT_EQ(content_of(pc::make_unused_file_path, {{"input_file", a}, {key, "png"}}), Json(in("a-2.png"))) << key;
    // A folder's name (the output folder of an unzipping) takes the number at its end.
    tmp.mkdir("my.photos");
    // For an existing folder the dot does not start an extension, so the result is "my.photos-1"
    // and not "my-1.photos".
    EXPECT_EQ(content_of(pc::make_unused_file_path, {{"input_file", in("my.photos")}}), Json(in("my.photos-1")));
    // A wrong path parameter is still an error, unlike a wrong extension, which is passed over.
    expect_errors(pc::make_unused_file_path, {
                                                 {Json::object(), "Missing parameter: input_file"},
                                                 {{{"input_path", ""}}, "Missing value for parameter: input_path"},
                                                 {{{"input_file", 1}, {"ext", "png"}}, "Invalid parameter: input_file"},
                                             });
}

// The suffix a function adds ("-clean") goes after the stem and stays whole
// when a long stem has to give way; anything but a string adds nothing.
TEST(PathMakeUnused, SuffixFollowsTheStemAndALongStemGivesWay) {
    mvtest::TempDir tmp;
    auto in = [&](const std::string& name) { return (tmp.path() / name).string(); };
    // a.jpg was never written in this folder: the input path serves as a pattern for the name and
    // does not have to exist.
    EXPECT_EQ(content_of(pc::make_unused_file_path, {{"input_file", in("a.jpg")}, {"suffix", "-clean"}}),
              Json(in("a-clean.jpg")));
    EXPECT_EQ(content_of(pc::make_unused_file_path, {{"input_file", in("a.jpg")}, {"suffix", 5}}), Json(in("a.jpg")));
    // The suffix counts as part of the name being numbered, so the number comes after it:
    // a-nobg-1.png.
    tmp.write("a-nobg.png", "");
    EXPECT_EQ(content_of(pc::make_unused_file_path, {{"input_file", in("a.jpg")}, {"ext", "png"}, {"suffix", "-nobg"}}),
              Json(in("a-nobg-1.png")));
    // 251 letters and ".jpg" make 255 bytes, the longest file name common Linux file systems take.
    // The 10 bytes of "-optimized" have to come out of the stem: 241 + 10 + 4 is 255 again.
    const std::string stem(251, 'x');
    EXPECT_EQ(content_of(pc::make_unused_file_path, {{"input_file", in(stem + ".jpg")}, {"suffix", "-optimized"}}),
              Json(in(stem.substr(0, 241) + "-optimized.jpg")));
}

// ---- path.join ----------------------------------------------------------------

TEST(PathJoin, JoinsPartByPart) {
    // An absolute part throws away everything before it, and an empty last part leaves a slash at
    // the end. Parts that are not strings are skipped without an error. Nothing is resolved: "~"
    // and ".." stay as text.
    const struct {
        const char* parts;
        const char* joined;
    } cases[] = {
        {R"(["a","b"])", "a/b"},   {R"(["/x","/y"])", "/y"},        {R"(["a",""])", "a/"},
        {R"(["a/","b"])", "a/b"},  {R"([5,"b"])", "b"},             {R"([])", ""},
        {R"(["","b"])", "b"},      {R"(["a","b","/c","d"])", "/c/d"}, {R"(["a",null,"b"])", "a/b"},
        {R"(["~","x"])", "~/x"},   {R"(["a/..","b"])", "a/../b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_of(pc::join_path, Json{{"parts", parse(c.parts)}}), Json(c.joined)) << c.parts;
    expect_errors(pc::join_path, {
                                     {Json::object(), "`parts` is required"},
                                     {{{"parts", nullptr}}, "`parts` must be an array"},
                                     {{{"parts", "a/b"}}, "`parts` must be an array"},
                                 });
}

TEST(PathJoin, LogsTheResult) {
    mvtest::TempDir logs;
    // The logger also writes to a descriptor; sending that to /dev/null keeps the test's own
    // output free of log lines.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    dalvern::thelib::logger::LoggerConfig config;
    config.dir = logs.path();
    config.stderr_fd = null_fd;
    // The filter lets debug lines through for this one target and only warnings and above for the
    // rest, so the line looked for is not dropped.
    dalvern::thelib::logger::setup_logger(config, "warn,dalvern::commands::path_cmd=debug");
    pc::join_path(parse(R"({"parts":["a","b\"c"]})"));
    // Asked for before the reset below, while the logger still has its file; with no file the text
    // stays empty and the expectation at the end fails.
    const auto file = dalvern::thelib::logger::current_log_file();
    const std::string text = file ? mvtest::read_file(*file) : std::string();
    // Comes before the descriptor is closed, so the logger does not keep a closed one, and it
    // keeps this setup from reaching later tests.
    dalvern::thelib::logger::reset_for_testing();
    ::close(null_fd);
    // The path is logged in quotes with its own quote escaped: a/b"c appears as "a/b\"c".
    EXPECT_NE(text.find(" DEBUG dalvern::commands::path_cmd: joined path: \"a/b\\\"c\"\n"), std::string::npos) << text;
}

// ---- dir.list -----------------------------------------------------------------

TEST(DirListCommand, ParametersInOrder) {
    mvtest::TempDir tmp;
    const std::string dir = tmp.str();
    // The parameters are checked in a fixed order: directory, pattern, is_full_path, ignore_file,
    // ignore_dir. The cases with two bad values show it, as only the earlier one is reported. A
    // null that is present counts as a wrong type here, not as absent.
    expect_errors(pc::dir_list, {
                                    {Json::object(), "Missing parameter: input_dir"},
                                    {{{"dir", ""}}, "Missing value for parameter: dir"},
                                    {{{"dir", dir}, {"pattern", nullptr}}, "regex `pattern` must be a string"},
                                    {{{"dir", dir}, {"pattern", 5}, {"is_full_path", "x"}}, "regex `pattern` must be a string"},
                                    {{{"dir", dir}, {"is_full_path", "true"}}, "is_full_path must be a boolean"},
                                    {{{"dir", dir}, {"is_full_path", true}, {"ignore_file", nullptr}},
                                     "ignore_file must be a boolean"},
                                    {{{"dir", dir}, {"ignore_file", 0}, {"ignore_dir", 1}}, "ignore_file must be a boolean"},
                                    {{{"dir", dir}, {"ignore_dir", 1}}, "ignore_dir must be a boolean"},
                                });
    // A missing directory is an empty listing before the pattern is compiled.
    EXPECT_EQ(content_of(pc::dir_list, {{"dir", dir + "/missing"}, {"pattern", "("}}), Json::array());
    // The expected text is taken from the regex wrapper itself, so the test does not depend on the
    // wording of the regex library. If compile() accepted "(", the text would stay empty and the
    // comparison below would fail.
    std::string compile_error;
    try {
        dalvern::thelib::regex::compile("(");
    } catch (const Error& e) {
        compile_error = e.what();
    }
    EXPECT_EQ(error_of(pc::dir_list, {{"input_dir", dir}, {"pattern", "("}}), compile_error);
}

TEST(DirListCommand, ListsWithTheGivenFlags) {
    mvtest::TempDir tmp;
    tmp.write("a.txt", "");
    tmp.write("b.md", "");
    // A folder whose name looks like a file: it matches the pattern \.txt$ below, so only
    // ignore_dir can keep it out of that listing.
    tmp.mkdir("c.txt");
    const std::string dir = tmp.str();
    EXPECT_EQ(sorted_texts(content_of(pc::dir_list, {{"input_dir", dir}})),
              (std::vector<std::string>{"a.txt", "b.md", "c.txt"}));
    EXPECT_EQ(content_of(pc::dir_list, {{"dir", dir}, {"pattern", R"(\.txt$)"}, {"ignore_dir", true}, {"is_full_path", true}}),
              Json::array({dir + "/a.txt"}));
    // With the files ignored only the folder is left, given as a bare name because is_full_path is
    // off unless asked for.
    EXPECT_EQ(content_of(pc::dir_list, {{"dir", dir}, {"ignore_file", true}}), Json::array({"c.txt"}));
}

// ---- path.new_temp_file_path --------------------------------------------------

class PathNewTempFile : public ::testing::Test {
protected:
    fs::path default_dir() const { return data_.path() / "Merrowvane" / ".temp"; }
    // Declared before env_, whose initialiser uses it. Members are destroyed in reverse order, so
    // the variable is restored before the folder object goes.
    mvtest::TempDir data_;
    mvtest::ScopedEnv env_{"XDG_DATA_HOME", data_.str()};
};

TEST_F(PathNewTempFile, DefaultsToTheDataDirectorysTempFolder) {
    const std::string path = content_of(pc::new_temp_file_path, Json::object()).get<std::string>();
    const fs::path p(path);
    EXPECT_EQ(p.parent_path(), default_dir());
    // The name is a random UUID: the third group starts with 4, the version, and the fourth with
    // 8, 9, a or b, the variant. Without an extension parameter it ends in ".tmp".
    EXPECT_TRUE(g_regex_match_simple("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.tmp$",
                                     p.filename().c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
        << path;
    EXPECT_TRUE(fs::is_directory(default_dir()));
    // Only the folder is made. The caller gets a name and has to create the file itself.
    EXPECT_FALSE(fs::exists(p));
    // The data directory made on the way is the user's alone.
    EXPECT_EQ(fs::status(data_.path() / "Merrowvane").permissions() & fs::perms::all, fs::perms::owner_all);
    // The first name was never used for a file and still does not come back, so two callers that
    // have not written yet get different paths.
    EXPECT_NE(content_of(pc::new_temp_file_path, Json::object()), Json(path));
}

TEST_F(PathNewTempFile, ExtensionAndDirectoryKeys) {
    // Neither level exists yet; the call has to make both, which is checked by is_directory below.
    const std::string other = (data_.path() / "other" / "deep").string();
    auto dir_of = [](const Json& c) { return fs::path(c.get<std::string>()).parent_path().string(); };
    auto ext_of = [](const Json& c) { return fs::path(c.get<std::string>()).extension().string(); };

    EXPECT_EQ(ext_of(content_of(pc::new_temp_file_path, {{"extension", "png"}})), ".png");
    // `ext` comes before `extension` when both are given.
    EXPECT_EQ(ext_of(content_of(pc::new_temp_file_path, {{"ext", "webp"}, {"extension", "png"}})), ".webp");
    // extension() returns just the part from the last dot, so ".gz" is what can be seen here of a
    // name ending in ".tar.gz".
    EXPECT_EQ(ext_of(content_of(pc::new_temp_file_path, {{"ext", "tar.gz"}})), ".gz");
    EXPECT_EQ(dir_of(content_of(pc::new_temp_file_path, {{"parent_dir", other}})), other);
    EXPECT_TRUE(fs::is_directory(other));
    EXPECT_EQ(dir_of(content_of(pc::new_temp_file_path, {{"dir", other}})), other);
    // An empty parent_dir selects the default; dir is not looked at then.
    EXPECT_EQ(dir_of(content_of(pc::new_temp_file_path, {{"parent_dir", ""}, {"dir", other}})), default_dir().string());
    // A non-empty parent_dir settles the folder, so the wrong type in `dir` is never noticed.
    EXPECT_EQ(dir_of(content_of(pc::new_temp_file_path, {{"parent_dir", other}, {"dir", 5}})), other);

    mvtest::TempDir blocker;
    // The parent is a regular file, so making the folder fails with ENOTDIR, which is error 20 on
    // Linux.
    const std::string under_file = blocker.write("f", "").string() + "/sub";
    // A key that is present is used even when its value is bad: a number in `ext` does not fall
    // back to a good `extension`, and null is a wrong type here.
    expect_errors(pc::new_temp_file_path, {
                                              {{{"ext", 5}, {"extension", "png"}}, "ext must be a string"},
                                              {{{"ext", nullptr}}, "ext must be a string"},
                                              {{{"extension", false}}, "extension must be a string"},
                                              {{{"parent_dir", 5}, {"dir", "/t"}}, "parent_dir must be a string"},
                                              {{{"dir", nullptr}}, "dir must be a string"},
                                              {{{"parent_dir", under_file}}, "Not a directory (os error 20)"},
                                          });
}

// ---- revealing: path.locate and path.locate.app_data_dir -----------------------

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// No session bus; xdg-open on PATH only writes down the folder it was given.
class Locate : public ::testing::Test {
protected:
    // The body runs after all members are built, so tmp_ is ready. PATH already names bin/ by
    // then, but the opener is looked up only when a test starts one.
    Locate() {
        const fs::path opener =
            tmp_.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record().string() + "'\n");
        // Without the execute permission the search along PATH would pass over this script and
        // could start the desktop's real opener.
        fs::permissions(opener, fs::perms::owner_all);
    }
    fs::path record() const { return tmp_.path() / "opened.txt"; }
    // Sorted, because the openers run as separate processes and may write their lines in any
    // order.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::istringstream in(mvtest::read_file(record()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // Waits for `count` openings, then a moment for any unexpected one.
    std::vector<std::string> opened_after(std::size_t count) const {
        // The result is not checked: after a timeout the caller's comparison shows which folders
        // did arrive.
        eventually([&] { return opened().size() >= count; });
        // Without this pause an opening too many could arrive after the comparison and go
        // unnoticed. With a count of 0 it is the only wait there is.
        std::this_thread::sleep_for(300ms);
        return opened();
    }

    mvtest::TempDir tmp_;
    // bin/ comes first so the script wins over an installed xdg-open, and the old PATH stays
    // behind it for other programs.
    mvtest::ScopedEnv path_{"PATH", (tmp_.path() / "bin").string() + ":" + std::getenv("PATH")};
    mvtest::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    // Unset together with the bus address, because GLib can also find a session bus through a
    // socket in this directory.
    mvtest::ScopedEnv runtime_{"XDG_RUNTIME_DIR", std::nullopt};
    mvtest::ScopedEnv home_{"HOME", (tmp_.path() / "home").string()};
    mvtest::ScopedEnv data_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
};

TEST_F(Locate, RevealsExistingPathsAndSkipsTheRest) {
    const std::string file = tmp_.write("docs/a.txt", "").string();
    tmp_.write("home/pics/b.jpg", "");
    // Of the seven entries only a.txt and ~/pics/b.jpg exist. The empty text, the number, the null
    // and the two absent files are skipped without an error, and "~/" is expanded before looking.
    const Json params = Json{{"input_paths", Json::array({file, "", 5, (tmp_.path() / "missing.txt").string(), nullptr,
                                                          "~/pics/b.jpg", "~/missing.jpg"})}};
    EXPECT_EQ(content_of(pc::locate_path, params), Json(nullptr));
    // What is opened is the folder that holds each file, not the file.
    EXPECT_EQ(opened_after(2), (std::vector<std::string>{(tmp_.path() / "docs").string(),
                                                          (tmp_.path() / "home" / "pics").string()}));
}

TEST_F(Locate, InputPathsMustBeAnArray) {
    expect_errors(pc::locate_path, {
                                       {Json::object(), "Missing input_paths"},
                                       {{{"input_paths", nullptr}}, "Missing input_paths"},
                                       {{{"input_paths", "/tmp"}}, "Missing input_paths"},
                                   });
}

TEST_F(Locate, AppDataDirIsRevealedWhenItExists) {
    // Without the data directory the command still answers null and opens nothing; that it is
    // absent is not reported as an error.
    EXPECT_EQ(content_of(pc::locate_app_data_dir, Json::object()), Json(nullptr));
    EXPECT_TRUE(opened_after(0).empty());

    tmp_.mkdir("data/Merrowvane");
    EXPECT_EQ(content_of(pc::locate_app_data_dir, Json(nullptr)), Json(nullptr));
    // The folder above the data directory is opened, so that the directory is shown as an entry in
    // it.
    EXPECT_EQ(opened_after(1), std::vector<std::string>{(tmp_.path() / "data").string()});

    // The byte 0xFF never occurs in UTF-8. This value hides the fixture's one until the test ends,
    // then the fixture's is put back.
    mvtest::ScopedEnv bad("XDG_DATA_HOME", "/tmp/\xFF");
    EXPECT_EQ(error_of(pc::locate_app_data_dir, Json::object()), "path contains invalid UTF-8 characters");
}

// ---- path.delete --------------------------------------------------------------
//
// Every call runs in a forked child whose HOME and XDG_DATA_HOME (and so the
// data directory and GLib's Trash) lie in the test's folder: GLib reads them
// once per process, and a test must never reach the user's own Trash.

class PathDelete : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_.mkdir("home");
        tmp_.mkdir("data/Merrowvane");
    }

    // The answer's content as compact JSON, or "error: " + the message.
    std::string run(const Json& params) const {
        const fs::path home = tmp_.path() / "home";
        const fs::path data = tmp_.path() / "data";
        int fds[2];
        if (::pipe(fds) != 0) return "pipe failed";
        const pid_t pid = ::fork();
        // The child leaves through _exit, so neither the rest of the test nor the fixture's
        // destructors run a second time in it.
        if (pid == 0) {
            ::close(fds[0]);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_DATA_HOME", data.c_str(), 1);
            std::string out;
            // A value that GLib had already cached in the parent would come along through fork,
            // and setenv could not change it. The child therefore asks GLib first and deletes
            // nothing unless both folders are the test's own.
            if (g_get_user_data_dir() != data.string() || g_get_home_dir() != home.string()) {
                out = "GLib reads another Trash in this process; nothing was done";
            } else {
                // An exception must not leave the child's branch, or the child would carry on as a
                // second test process; it is turned into text for the parent.
                try {
                    out = to_string(pc::delete_path(params).content);
                } catch (const std::exception& e) {
                    out = std::string("error: ") + e.what();
                }
            }
            (void)!::write(fds[1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string out;
        char buf[4096];
        // Reading ends when all write ends are closed, which is why the parent closes its own
        // first. It reads before it waits, as a child with an answer larger than the pipe's buffer
        // would block and never exit.
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        ::waitpid(pid, nullptr, 0);
        return out;
    }

    fs::path data_dir() const { return tmp_.path() / "data" / "Merrowvane"; }
    fs::path trash_files() const { return tmp_.path() / "data" / "Trash" / "files"; }
    // The Trash folder does not exist until something is moved into it, and directory_iterator
    // would throw on it, so that state is given as an empty set.
    std::set<std::string> trashed() const {
        std::set<std::string> names;
        if (fs::exists(trash_files()))
            for (const auto& e : fs::directory_iterator(trash_files())) names.insert(e.path().filename().string());
        return names;
    }
    // Gives the original place that the Trash noted for an item. GLib percent-encodes special
    // characters there, so a direct comparison with a path only works for plain names like those
    // used here.
    std::string trashinfo_path(const std::string& name) const {
        std::istringstream in(mvtest::read_file(tmp_.path() / "data" / "Trash" / "info" / (name + ".trashinfo")));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Path=", 0) == 0) return line.substr(5);
        return "<none>";
    }
    // Looks at the entry itself: a link counts as present even when its target is gone, where
    // fs::exists() on the path would follow it.
    static bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

    mvtest::TempDir tmp_;
};

TEST_F(PathDelete, ListParameter) {
    const std::string outside = tmp_.write("keep.txt", "k").string();
    // A null input_paths is an error and does not fall back to `paths`, unlike the null in
    // path.exists. Empty texts and other types inside the list are skipped and not counted, so the
    // answer is 0.
    const struct {
        Json params;
        std::string answer;
    } cases[] = {
        {{{"input_paths", 5}, {"paths", Json::array({outside})}}, "error: input_paths must be an array"},
        {{{"input_paths", nullptr}, {"paths", Json::array({outside})}}, "error: input_paths must be an array"},
        {{{"paths", "x"}}, "error: paths must be an array"},
        {Json::object(), "error: parameter `input_paths` or `paths` is required"},
        {Json::array({outside}), "error: parameter `input_paths` or `paths` is required"},
        {{{"input_paths", Json::array({""})}}, "0"},
        {{{"input_paths", Json::array({5, nullptr, "", Json::array()})}, {"paths", Json::array({outside})}}, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.params), c.answer) << to_string(c.params);
    // Several cases name keep.txt in `paths` beside an input_paths that is present. It has to
    // survive them all, as `paths` is not used then.
    EXPECT_EQ(mvtest::read_file(outside), "k");
    EXPECT_TRUE(trashed().empty());
}

TEST_F(PathDelete, InsideTheDataDirectoryGoesForGood) {
    tmp_.write("data/Merrowvane/.temp/a.tmp", "");
    tmp_.write("data/Merrowvane/cache/deep/b.bin", "");
    const std::string target = tmp_.write("elsewhere/target.txt", "precious").string();
    // A link inside the data directory to a file outside it: deleting has to take the link and
    // leave the file.
    fs::create_symlink(target, data_dir() / "link-out");
    const Json params{{"paths", Json::array({(data_dir() / ".temp/a.tmp").string(), (data_dir() / "cache").string(),
                                             (data_dir() / "missing").string(), (data_dir() / "link-out").string(),
                                             (data_dir() / "no/such/thing").string()})}};
    // All five paths count, including the two that do not exist: inside the data directory, a path
    // that is already gone is no failure.
    EXPECT_EQ(run(params), "5");
    EXPECT_FALSE(present(data_dir() / ".temp/a.tmp"));
    EXPECT_FALSE(present(data_dir() / "cache"));
    EXPECT_FALSE(present(data_dir() / "link-out"));
    EXPECT_EQ(mvtest::read_file(target), "precious");  // a link goes, never its target
    EXPECT_TRUE(trashed().empty());
}

TEST_F(PathDelete, OutsideGoesToTheTrash) {
    const std::string file = tmp_.write("docs/report.txt", "r").string();
    // This folder's name begins with the full name of the data directory. A comparison of plain
    // text would take the file for an inside one and delete it for good.
    const std::string sibling = tmp_.write("data/MerrowvaneOld/x.txt", "old").string();
    EXPECT_EQ(run({{"input_paths", Json::array({file, sibling})}}), "2");
    EXPECT_FALSE(present(file));
    EXPECT_FALSE(present(sibling));
    EXPECT_EQ(trashed(), (std::set<std::string>{"report.txt", "x.txt"}));
    EXPECT_EQ(mvtest::read_file(trash_files() / "x.txt"), "old");
    // The original path is recorded, so the file can be put back where it was.
    EXPECT_EQ(trashinfo_path("report.txt"), file);
}

TEST_F(PathDelete, PathsThatOnlyLookInsideGoToTheTrash) {
    // Texts that begin with the data directory but lead out of it.
    const std::string victim = tmp_.write("data/victim.txt", "v").string();
    const std::string docs = tmp_.write("docs/letter.txt", "l").string();
    // The link lies in the data directory, but what is reached through it is in docs, so the real
    // place of the file has to decide, not the text.
    fs::create_directory_symlink(tmp_.path() / "docs", data_dir() / "escape");
    const Json params{{"input_paths", Json::array({(data_dir() / ".." / "victim.txt").string(),
                                                   (data_dir() / "escape" / "letter.txt").string()})}};
    EXPECT_EQ(run(params), "2");
    EXPECT_FALSE(present(victim));
    EXPECT_FALSE(present(docs));
    EXPECT_EQ(mvtest::read_file(trash_files() / "victim.txt"), "v");
    EXPECT_EQ(mvtest::read_file(trash_files() / "letter.txt"), "l");
    // The Trash records the real places, without the ".." and without the link, so putting the
    // files back leads to where they lay.
    EXPECT_EQ(trashinfo_path("victim.txt"), victim);
    EXPECT_EQ(trashinfo_path("letter.txt"), docs);
    // Only the file behind the link was named, so the link itself stays.
    EXPECT_TRUE(present(data_dir() / "escape"));
}

TEST_F(PathDelete, ParentOfTheDataDirectoryIsNeverDeleted) {
    tmp_.write("data/other-app/settings.json", "{}");
    // This path leads to the folder above the data directory, so it is not deleted for good. It
    // also holds the test's Trash, and a folder cannot be moved into itself, so the other way
    // fails too.
    const std::string answer = run({{"input_paths", Json::array({(data_dir() / "..").string()})}});
    // Compares only the beginning, as the text after the prefix comes with the failure and is not
    // fixed here.
    EXPECT_EQ(answer.rfind(std::string("error: ") + dalvern::thelib::desktop::kTrashErrorPrefix, 0), 0u) << answer;
    EXPECT_EQ(mvtest::read_file(tmp_.path() / "data/other-app/settings.json"), "{}");
    EXPECT_TRUE(fs::is_directory(data_dir()));
}

TEST_F(PathDelete, DataDirectoryItselfGoesForGood) {
    tmp_.write("data/Merrowvane/logs/app.log", "");
    // The data directory counts as inside itself, so it goes without the Trash; the answer is 1
    // for the one path given, not for the files in it.
    EXPECT_EQ(run({{"input_paths", Json::array({data_dir().string()})}}), "1");
    EXPECT_FALSE(present(data_dir()));
    EXPECT_TRUE(fs::is_directory(tmp_.path() / "data"));
    EXPECT_TRUE(trashed().empty());
}

TEST_F(PathDelete, FirstTrashFailureStopsAfterTheDataDirectoryPass) {
    const std::string inside = tmp_.write("data/Merrowvane/a.tmp", "").string();
    const std::string first = tmp_.write("first.txt", "1").string();
    const std::string missing = (tmp_.path() / "missing.txt").string();
    const std::string last = tmp_.write("last.txt", "3").string();
    // `inside` is listed after the missing path and is gone all the same, because the data
    // directory's paths are handled in a pass of their own before anything goes to the Trash. In
    // the second pass first.txt is moved, the missing path fails, and last.txt is not tried. The
    // answer is the error alone, without a count.
    const std::string answer = run({{"input_paths", Json::array({first, missing, inside, last})}});
    EXPECT_EQ(answer.rfind(std::string("error: ") + dalvern::thelib::desktop::kTrashErrorPrefix, 0), 0u) << answer;
    EXPECT_FALSE(present(inside));                                       // first pass done
    EXPECT_EQ(trashed(), std::set<std::string>{"first.txt"});            // moved before the failure
    EXPECT_EQ(mvtest::read_file(last), "3");                             // never reached
}

TEST_F(PathDelete, VolumeWithoutTrashKeepsTheFile) {
    struct stat shm, here;
    // The test needs a file on another file system than its Trash, since a file cannot simply be
    // renamed across that border. Where both are the same it is skipped.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp_.str().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no separate /dev/shm";
    // The process number keeps test programs running at the same time apart. The braces below
    // close the stream, so the text is written before the delete runs.
    const fs::path file = fs::path("/dev/shm") / ("mvtest-delete-" + std::to_string(::getpid()));
    { std::ofstream(file) << "stay"; }
    const std::string answer = run({{"input_paths", Json::array({file.string()})}});
    // Read before the file is removed, and compared afterwards. The file lies outside the
    // temporary folder, so it has to be cleaned up here whatever the answer was.
    const std::string content = mvtest::read_file(file);
    fs::remove(file);
    EXPECT_EQ(answer.rfind(std::string("error: ") + dalvern::thelib::desktop::kTrashErrorPrefix, 0), 0u) << answer;
    EXPECT_EQ(content, "stay");
}

}  // namespace
