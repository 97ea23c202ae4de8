/*
 * Checks that the router takes a command to the right handler, by its exact name or by one of the
 * prefixes "shell.", "tool.exe." and "tool.model.". The first tests cover unknown names and the
 * prefixes alone. The RouterTable fixture then builds a closed world of temporary folders, a
 * loopback server, scripts in place of programs and changed environment variables, so that
 * handlers which open things, run tools or download can be called for real. The big test sends one
 * row per name of the table through answer_of() and compares the answer, the files on disk or the
 * recorded opener calls.
 */
#include "commands/command_router.h"
#include "functions/catalogue_test_support.h"
#include "functions/tool/read.h"
#include "support/http_server.h"
#include "support/net_support.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/image.h"
#include "thelib/release/release_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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
using dalvern::Json;
using dalvern::commands::command_router::route;

std::string error_of(const std::string& command, const Json& params = Json::object()) {
    try {
        route(command, params);
    } catch (const dalvern::Error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(Router, NamesOutsideTheTableAndPrefixesAreUnknown) {
    // Matching is exact: case counts and blanks are not trimmed. "shell", "tool.exe" and
    // "tool.model" lack the final dot of their prefixes, so they are looked up as plain names and
    // not found.
    for (const char* name : {"shell", "file.READ", " file.read", "file.read ", "tool.exe", "tool.model", "x"}) {
        EXPECT_EQ(error_of(name), std::string("Unknown command: ") + name);
    }
}

TEST(Router, ShellPrefixRunsTheRestAsAProgram) {
    // Every "shell." is removed: shell.a.shell.b runs the program "a.b".
    mvtest::TempDir tmp;
    tmp.write("a.b", "#!/bin/sh\necho ran a.b with \"$@\"\n");
    // The program is found through PATH, which the next line points at this folder, and it has to
    // be executable or the system would refuse to run it.
    std::filesystem::permissions(tmp.path() / "a.b", std::filesystem::perms::owner_all);
    mvtest::ScopedEnv path("PATH", tmp.str() + ":/usr/bin:/bin");
    auto result = route("shell.a.shell.b", Json{{"arguments", {"x"}}});
    EXPECT_EQ(result.status, "ok");
    // echo ends its line with a newline, which the answer does not carry.
    EXPECT_EQ(result.content, "ran a.b with x");
    // A program that is not there fails with the system's message.
    EXPECT_EQ(error_of("shell.no-such-program-here"), "No such file or directory (os error 2)");
}

TEST(Router, UnavailableToolsAreRefusedBeforeAnythingRuns) {
    // The names have a known prefix but no entry in the catalogue, so the message is about the
    // missing tool and not "Unknown command".
    EXPECT_EQ(error_of("tool.exe.not_in_catalogue"),
              "Tool `tool.exe.not_in_catalogue` not available, please install it first.");
    EXPECT_EQ(error_of("tool.model.not_in_catalogue"),
              "Tool `tool.model.not_in_catalogue` not available, please install it first.");
}

// ---- the table of exact names -----------------------------------------------

// What a call answered: the result object, or {"error": text}.
Json answer_of(const std::string& command, const Json& params) {
    try {
        return route(command, params).to_json();
    } catch (const dalvern::Error& e) {
        return Json{{"error", e.what()}};
    }
}

// Polls until `done` holds or 20 s have passed (the opener runs in the background).
bool eventually(const std::function<bool()>& done) {
    // steady_clock does not jump when the system time is set. The condition is tried before the
    // clock is read, so it runs at least once, and once more after the last sleep.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A folder of small files, the i18n and template fixture packs, a release server
// on loopback that has nothing, a tool catalogue holding only what a test puts
// in, and an xdg-open on PATH that writes down what it was given.
class RouterTable : public ::testing::Test {
protected:
    // The body runs after the members declared below have been built, so the folders, the server
    // and the environment are ready here. The xdg-open script records its arguments as one line
    // per call and prints "opened", which the url.open row expects back as the message.
    RouterTable() {
        home_.install_fixture_pack("i18n");
        home_.install_fixture_pack("templates");
        tmp_.write("w/a.txt", "hello world\n");
        tmp_.write("w/d/x.txt", "x");
        const fs::path opener =
            tmp_.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened_file().string() + "'\necho opened\n");
        fs::permissions(opener, fs::perms::owner_all);
        server_.set("/f", mvtest::HttpResponse::text(200, "downloaded body"));
        // The catalogues are shared by the whole process: they are cleared here so that earlier
        // tests leave nothing in them, and again in the destructor for the later ones.
        cattest::clear_catalogues();
    }
    ~RouterTable() override { cattest::clear_catalogues(); }

    std::string w(const std::string& rel) const { return (tmp_.path() / "w" / rel).string(); }
    // Enters a tool or replaces the one of that name. The lock taken here is a temporary that ends
    // with the statement, so it is free again before a test calls route().
    static void put_tool(const std::string& name, const std::string& type, const fs::path& bin, bool available) {
        dalvern::functions::tool::structures::ToolFunction t;
        t.name = name;
        t.func_type = type;
        t.bin_path = bin.string();
        t.available = available;
        dalvern::functions::tool::read::TOOL_FUNCTIONS().lock()->insert_or_assign(name, t);
    }
    fs::path opened_file() const { return tmp_.path() / "opened.txt"; }
    // Compares whole lines and looks through the whole file, since the rows that open something
    // append to the same one. Until the script first runs there is no file, which is read as
    // empty.
    bool opener_got(const std::string& line) const {
        return eventually([&] {
            std::istringstream in(fs::exists(opened_file()) ? mvtest::read_file(opened_file()) : "");
            for (std::string l; std::getline(in, l);)
                if (l == line) return true;
            return false;
        });
    }

    // The order matters: the variables below take their values from tmp_ and server_, so those
    // must be built first. Destruction goes the other way, so the variables are dealt with before
    // the server and the folders go.
    mvtest::TempDir tmp_;
    mvtest::DataHome home_;
    mvtest::HttpServer server_;
    mvtest::ScopedEnv home_env_{"HOME", (tmp_.path() / "home").string()};
    // The test's bin folder comes first, so its xdg-open wins over an installed one. The old PATH
    // follows, because a script here calls cp. PATH has to be set, as the result of getenv is
    // appended to a string.
    mvtest::ScopedEnv path_{"PATH", (tmp_.path() / "bin").string() + ":" + std::getenv("PATH")};
    // nullopt leaves the variable unset. Without this one and the next, a handler or its child is
    // not pointed to the real desktop session's bus; the rows expect opening to go through the
    // script on PATH.
    mvtest::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    mvtest::ScopedEnv runtime_{"XDG_RUNTIME_DIR", std::nullopt};
    // Sends the updaters to the loopback server, whose address the expected error texts contain.
    mvtest::ScopedEnv release_{dalvern::thelib::release_server::kBaseUrlVariable, server_.base_url()};
};

// Every name of the table, routed with a small valid parameter object, answers
// what only its own handler answers (or, for the few that need the outside world,
// fails the way only that handler fails): a name wired to another handler fails
// its row.
TEST_F(RouterTable, EveryExactNameReachesItsOwnHandler) {
    const std::string data = home_.data_dir().string();
#ifdef MERROWVANE_DEBUG
    const bool debug_build = true;
#else
    const bool debug_build = false;
#endif
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='3'/>";
    tmp_.write("w/s.svg", svg);
    // The copying, renaming and moving rows get a file each, so a.txt stays as it is for the many
    // rows that read it.
    tmp_.write("w/copy-me.txt", "copy me");
    tmp_.write("w/rename-me.txt", "rename me");
    tmp_.write("w/move-me.txt", "move me");
    // Two files, so the clearing row can show that the pattern \.log$ takes drop.log and spares
    // keep.txt.
    tmp_.write("w/clear/keep.txt", "");
    tmp_.write("w/clear/drop.log", "");
    tmp_.write("w/parts/p.txt.001", "hel");
    tmp_.write("w/parts/p.txt.002", "lo");
    tmp_.write("w/split-me.txt", "abcdefg");
    tmp_.write("home/sub/n.txt", "");
    fs::create_directories(home_.data_dir() / ".temp");
    const std::string doomed = (home_.data_dir() / ".temp" / "gone.tmp").string();
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the path.delete row runs.
    std::ofstream(doomed) << "left over";
    // The round brackets matter: they give 16 bytes of value 200, which is 2 x 2 pixels of 4
    // bytes, where braces would make a vector of two bytes.
    const std::string png =
        tmp_.write("w/in.png", dalvern::thelib::image::encode_png_rgba8(2, 2, std::vector<std::uint8_t>(16, 200))).string();
    const fs::path exif = fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "exif" / "date.jpg";
    const std::string zip = (fs::path(MV_TEST_SOURCE_DIR) / "fixtures" / "zip" / "count_low.zip").string();
    const Json ok_empty{{"content", nullptr}, {"message", ""}, {"output_paths", Json::array()}, {"status", "ok"}};
    const auto content = [](Json value) {
        return Json{{"content", std::move(value)}, {"message", ""}, {"output_paths", Json::array()}, {"status", "ok"}};
    };
    // The value stays null unless the handler also puts something in content, as image_to_svg and
    // png_optimize do with the path.
    const auto written = [](const std::string& path, Json value = nullptr) {
        return Json{{"content", std::move(value)}, {"message", ""}, {"output_paths", {path}}, {"status", "ok"}};
    };
    // rfind from position 0 can match at the start alone, which makes it a prefix test. Looking
    // for the file first turns a missing output into a plain false.
    const auto starts = [](const std::string& path, const std::string& head) {
        return fs::exists(path) && mvtest::read_file(path).rfind(head, 0) == 0;
    };

    // A stand-in for ExifTool, which the metadata handler asks for; with "-o"
    // it copies its last argument there, as a write of no changes does.
    const fs::path exiftool = tmp_.write(
        "bin/exiftool",
        "#!/bin/sh\nprev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
        "[ -n \"$out\" ] && cp \"$prev\" \"$out\"\necho '[{\"File\":{\"FileName\":\"a.txt\"}}]'\n");
    fs::permissions(exiftool, fs::perms::owner_all);
    // The sole entry of the catalogue in this test: the tool_data rows expect just this name and
    // no model, and the background removal row relies on there being none.
    put_tool("tool.exe.exiftool", "tool.exe", exiftool, true);

    using Check = std::function<void(Json answer)>;
    // expected is captured by value, since the returned check is called long after is() has ended.
    const auto is = [](Json expected) -> Check { return [expected](Json got) { EXPECT_EQ(got, expected); }; };
    struct Row {
        const char* name;
        Json params;
        Check check;
    };
    // The rows run in this order on one set of files. path.remove deletes d/x.txt, so
    // file.count_files, path.locate and dir.list, which need it, have to stand before it.
    // path.make_unused_path expects a-1.txt, so no earlier row may create that name.
    const std::vector<Row> rows{
        {"file.rename", {{"input_path", w("rename-me.txt")}, {"output_path", w("renamed.txt")}},
         [&](Json got) {
             EXPECT_EQ(got, written(w("renamed.txt")));
             EXPECT_FALSE(fs::exists(w("rename-me.txt")));
             EXPECT_EQ(mvtest::read_file(w("renamed.txt")), "rename me");
         }},
        {"path.rename", {{"input_path", w("move-me.txt")}, {"output_path", w("moved.txt")}},
         [&](Json got) {
             EXPECT_EQ(got, written(w("moved.txt")));
             EXPECT_FALSE(fs::exists(w("move-me.txt")));
         }},
        {"file.copy", {{"input_file", w("copy-me.txt")}, {"output_file", w("copied.txt")}},
         [&](Json got) {
             EXPECT_EQ(got, written(w("copied.txt")));
             EXPECT_EQ(mvtest::read_file(w("copy-me.txt")), "copy me");
             EXPECT_EQ(mvtest::read_file(w("copied.txt")), "copy me");
         }},
        {"files.clear", {{"input_paths", {w("clear")}}, {"includes", {{"name_patterns", {R"(\.log$)"}}}}},
         [&](Json got) {
             EXPECT_EQ(got, (Json{{"content", 1}, {"message", "1"}, {"output_paths", Json::array()}, {"status", "ok"}}));
             EXPECT_EQ(mvtest::names_in(w("clear")), std::vector<std::string>{"keep.txt"});
         }},
        {"file.info.basic", {{"input_file", w("a.txt")}},
         [](Json got) {
             EXPECT_EQ(got["content"]["PathName"], "a.txt");
             EXPECT_EQ(got["content"]["FileSize"], "12");
         }},
        {"file.info.metadata", {{"input_path", w("a.txt")}},
         is(content({{"File", {{"FileName", "a.txt"}}}}))},  // what the stand-in ExifTool prints
        {"file.binary.split", {{"input_file", w("split-me.txt")}, {"chunk_size", 4}, {"output_dir", w("split")}},
         [&](Json got) {
             // Seven bytes in chunks of 4 give "abcd" and "efg", so the last part is shorter and
             // there is no third.
             EXPECT_EQ(got["output_paths"], Json({w("split/split-me.txt.001"), w("split/split-me.txt.002")}));
             EXPECT_EQ(mvtest::read_file(w("split/split-me.txt.002")), "efg");
         }},
        {"file.binary.join", {{"input_path", w("parts/p.txt.001")}, {"output_file", w("joined.txt")}},
         [&](Json got) {
             // Given just the .001 part, the handler finds .002 beside it: "hel" and "lo" make
             // "hello".
             EXPECT_EQ(got, written(w("joined.txt")));
             EXPECT_EQ(mvtest::read_file(w("joined.txt")), "hello");
         }},
        {"file.count_files", {{"input_paths", {w("d")}}},
         [&](Json got) { EXPECT_EQ(got["content"]["total"]["file_quantity"], 1) << got.dump(); }},
        {"file.get_name", {{"input_file", w("a.txt")}}, is(content("a.txt"))},
        {"file.get_extension", {{"input_file", w("a.txt")}}, is(content("txt"))},
        {"file.read", {{"input_file", w("a.txt")}}, is(content("hello world\n"))},
        {"file.write", {{"output_file", w("new.txt")}, {"content", "new text"}},
         [&](Json got) {
             EXPECT_EQ(got, written(w("new.txt")));
             EXPECT_EQ(mvtest::read_file(w("new.txt")), "new text");
         }},
        {"file.hash", {{"input_file", w("a.txt")}}, is(content("6f5902ac237024bdd0c176cb93063dc4"))},  // MD5
        {"text.replace", {{"text", "a ab"}, {"map", {{"a", "x"}}}}, is(content("x xb"))},
        {"text.replace_words", {{"text", "a-b ab"}, {"map", {{"a", "x"}}}}, is(content("x-b ab"))},
        {"text.regex.extract", {{"text", "k=7"}, {"pattern", R"(k=(\d))"}, {"captures", {1}}}, is(content({"7"}))},
        {"text.regex.find_all", {{"text", "a1b22"}, {"pattern", R"(\d+)"}}, is(content({"1", "22"}))},
        {"text.regex.match", {{"text", "abc"}, {"pattern", "b"}}, is(content(true))},
        {"text.split", {{"text", "a,b"}, {"separator", ","}}, is(content({"a", "b"}))},
        {"text.datetime.split", {{"datetime", "2024-10-11 10:21:41"}},
         [](Json got) { EXPECT_EQ(got["content"]["{year}"], "2024") << got.dump(); }},
        {"path.parse_for_task", {{"input_paths", {w("a.txt")}}},
         [&](Json got) { EXPECT_EQ(got["content"]["paths"][0]["stem"], "a") << got.dump(); }},
        {"path.exists", {{"input_path", w("a.txt")}}, is(content(true))},
        {"path.relative.with_home_dir", {{"input_paths", {(tmp_.path() / "home" / "sub").string()}}},
         is(content({"~/sub"}))},
        {"path.absolute.with_home_dir", {{"input_paths", {"~/sub"}}},
         is(content({(tmp_.path() / "home" / "sub").string()}))},
        {"path.split", {{"file_path", w("a.txt")}}, is(content({{"dir", (tmp_.path() / "w").string()}, {"ext", "txt"}, {"stem", "a"}}))},
        {"path.read", {{"file_path", w("a.txt")}},
         [](Json got) { EXPECT_EQ(got["content"]["is_exists"], true) << got.dump(); }},
        {"path.make_unused_path", {{"input_file", w("a.txt")}}, is(content(w("a-1.txt")))},
        {"path.locate", {{"input_paths", {w("d/x.txt")}}},
         [&](Json got) {
             // The opener runs in the background, so its recorded line has to be polled for after
             // the answer. That line names the folder w/d and not the file in it.
             EXPECT_EQ(got, ok_empty);
             EXPECT_TRUE(opener_got(w("d")));
         }},
        {"path.locate.app_data_dir", Json::object(),
         [&](Json got) {
             EXPECT_EQ(got, ok_empty);
             EXPECT_TRUE(opener_got(home_.home().str()));
         }},
        {"path.join", {{"parts", {"a", "b"}}}, is(content("a/b"))},
        {"dir.list", {{"input_dir", w("d")}}, is(content({"x.txt"}))},
        {"path.new_temp_file_path", {{"ext", "part"}},
         [&](Json got) {
             // The file name is the handler's choice, so just its folder and extension are
             // checked. The ext parameter is given without the dot.
             const std::string path = got["content"].get<std::string>();
             EXPECT_EQ(fs::path(path).parent_path(), home_.data_dir() / ".temp");
             EXPECT_EQ(fs::path(path).extension(), ".part");
         }},
        {"path.delete", {{"input_paths", {doomed}}},
         [&](Json got) {
             EXPECT_EQ(got, content(1));
             EXPECT_FALSE(fs::exists(doomed));
         }},
        {"path.remove", {{"path", w("d/x.txt")}},
         [&](Json got) {
             EXPECT_EQ(got, content(true));
             EXPECT_FALSE(fs::exists(w("d/x.txt")));
         }},
        {"array.get", {{"array", {"x", "y"}}, {"index", 1}}, is(content("y"))},
        {"env.platform", Json::object(), is(content("linux"))},
        {"env.arch", Json::object(), is(content("x86_64"))},
        {"env.is_debug", Json::object(), is(content(debug_build))},
        {"env.app_data_dir", Json::object(), is(content(data))},
        {"env.home_dir", Json::object(), is(content((tmp_.path() / "home").string()))},
        {"url.open", {{"url", "https://example.org/x"}},
         [&](Json got) {
             // Here the script's own output comes back as the message, unlike in path.locate,
             // whose message is empty.
             EXPECT_EQ(got["message"], "opened") << got.dump();
             EXPECT_TRUE(opener_got("https://example.org/x"));
         }},
        {"zip.unzip_file", {{"input_file", zip}, {"output_dir", w("unzipped")}},
         [&](Json got) {
             EXPECT_EQ(got["message"], "File unzipped successfully");
             EXPECT_EQ(mvtest::read_file(w("unzipped/a.txt")), "alpha\n");
         }},
        {"semver.compare", {{"version1", "1.2.0"}, {"operator", ">"}, {"version2", "1.1"}}, is(content(true))},
        {"i18n.load.languages", Json::object(),
         is(content({{{"code", "en"}, {"name", "English"}}, {{"code", "de"}, {"name", "Deutsch"}}}))},
        {"i18n.load.translation", {{"lang_code", "de"}},
         [](Json got) { EXPECT_EQ(got["content"]["app"]["menu"]["open"], "\u00D6ffnen") << got.dump(); }},
        {"template.list_templates", {{"scope", "svg"}, {"category", "icons"}},
         [](Json got) { EXPECT_EQ(got["content"][1]["meta"]["title"], "Circle") << got.dump(); }},
        {"template.get_template_content",
         {{"scope", "svg"}, {"category", "icons"}, {"template", "b"}, {"content_file", "content.svg"}},
         is(content("<svg><rect/></svg>\n"))},
        {"tool_data.get_all_tools", Json::object(),
         [](Json got) {
             EXPECT_EQ(got["content"]["exe_names"], Json({"tool.exe.exiftool"}));
             EXPECT_EQ(got["content"]["model_names"], Json::array());
         }},
        {"tool_data.get_bin_path", {{"name", "tool.exe.exiftool"}}, is(content(exiftool.string()))},
        {"http.download_file", {{"url", server_.url("/f")}, {"output_file", w("fetched.bin")}},
         [&](Json got) {
             EXPECT_EQ(got["message"], "File downloaded successfully") << got.dump();
             EXPECT_EQ(mvtest::read_file(w("fetched.bin")), "downloaded body");
         }},
        // The release server has nothing: each updater fails on the manifest it asked for.
        {"updater.update_functions", Json::object(),
         is(Json{{"error", "404 Not Found. URL: " + server_.url("/res/functions/for-app-v0.7.json")}})},
        {"updater.update_i18n", Json::object(),
         is(Json{{"error", "404 Not Found. URL: " + server_.url("/res/i18n/for-app-v0.7.json")}})},
        {"updater.download_app_windows_installer", {{"version", "1.2.3"}},
         is(Json{{"error", "404 Not Found. URL: " + server_.url("/app/v1.2.3/Merrowvane_1.2.3_x64-setup.exe")}})},
        {"image.svg_to_png", {{"svg", svg}},
         [](Json got) {
             EXPECT_EQ(got["content"]["width"], 4) << got.dump();
             EXPECT_EQ(got["content"]["height"], 3);
         }},
        {"file.svg_to_png", {{"input_file", w("s.svg")}, {"output_file", w("s.png")}},
         [&](Json got) {
             EXPECT_EQ(got, written(w("s.png")));
             EXPECT_TRUE(starts(w("s.png"), "\x89PNG"));
         }},
        {"file.image_to_svg", {{"input_file", png}, {"output_file", w("traced.svg")}},
         [&](Json got) {
             EXPECT_EQ(got, written(w("traced.svg"), w("traced.svg")));
             EXPECT_TRUE(starts(w("traced.svg"), "<?xml"));
         }},
        // No model in the catalogue: only this handler asks for it.
        {"file.image.remove_background", {{"input_file", png}, {"output_file", w("cut.png")}},
         is(Json{{"error", "Tool `tool.model.briaai_rmbg` not available, please install it first."}})},
        {"file.image.png_optimize", {{"input_file", png}, {"output_file", w("small.png")}},
         [&](Json got) {
             EXPECT_EQ(got, written(w("small.png"), w("small.png")));
             EXPECT_TRUE(starts(w("small.png"), "\x89PNG"));
         }},
        {"file.exif.get", {{"input_file", exif.string()}, {"tags", {"DateTimeOriginal"}}},
         is(content({{"DateTimeOriginal", "2024-05-04 13:02:01"}}))},
        {"file.exiftool.write",
         {{"input_file", exif.string()}, {"output_file", w("clean.jpg")}, {"arguments", {"-q", "-all="}}},
         [&](Json got) {
             // content holds the script's output as text, while file.info.metadata answers the
             // same output parsed and without its outer list.
             EXPECT_EQ(got, written(w("clean.jpg"), R"([{"File":{"FileName":"a.txt"}}])"));
             EXPECT_EQ(mvtest::read_file(w("clean.jpg")), mvtest::read_file(exif));
         }},
        {"font.list_system_fonts", Json::object(),
         [&](Json got) {
             // HOME points into the test's folder. The fonts depend on the machine, so just the
             // kind of value is checked.
             EXPECT_EQ(got["content"]["home_dir"], (tmp_.path() / "home").string()) << got.dump();
             EXPECT_TRUE(got["content"]["fonts"].is_array());
         }},
    };

    std::set<std::string> names;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(names.insert(row.name).second) << "two rows";
        const Json got = answer_of(row.name, row.params);
        // Indexing or converting a value of an unexpected kind throws. Caught here, it fails this
        // row and lets the remaining rows run. The check gets a copy, so the failure text still
        // shows the answer as it was received.
        try {
            row.check(got);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected answer " << got.dump() << ": " << e.what();
        }
    }
    // Every name the back end registers has its row (test-only names aside).
    EXPECT_EQ(names.size(), 62u);
    for (const std::string& name : dalvern::commands::command_router::registered_names())
        if (name.rfind("test.", 0) != 0) EXPECT_EQ(names.count(name), 1u) << name;
}

// The tool prefixes: an available executable tool runs its program with the
// parameters; a model tool answers for itself and never runs one.
TEST_F(RouterTable, ToolPrefixesRunTheProgramOrAnswerForTheModel) {
    const fs::path ran = tmp_.path() / "ran.txt";
    const fs::path program = tmp_.write(
        "bin/tool-program", "#!/bin/sh\necho \"$@\" >> '" + ran.string() + "'\necho \"tool ran with $*\"\n");
    fs::permissions(program, fs::perms::owner_all);
    // Both entries point to the same program, so a model tool that ran it would leave ran.txt
    // behind. The model is entered as not available and still answers below.
    put_tool("tool.exe.prog", "tool.exe", program, true);
    put_tool("tool.model.weights", "tool.model", program, false);

    EXPECT_EQ(answer_of("tool.exe.prog", {{"arguments", {"a", "b"}}}),
              (Json{{"content", "tool ran with a b"}, {"message", ""}, {"output_paths", Json::array()}, {"status", "ok"}}));
    EXPECT_EQ(mvtest::read_file(ran), "a b\n");
    // Removed, so that its absence at the end speaks for the model calls alone.
    fs::remove(ran);

    // The model's file exists, so it is available; its answer comes without the program.
    EXPECT_EQ(answer_of("tool.model.weights", {{"arguments", {"--version"}}}),
              (Json{{"content", "is_exists"}, {"message", ""}, {"output_paths", Json::array()}, {"status", "ok"}}));
    // An argument other than "--version" gets status ok with null content, not an error.
    EXPECT_EQ(answer_of("tool.model.weights", {{"arguments", {"run"}}}),
              (Json{{"content", nullptr}, {"message", ""}, {"output_paths", Json::array()}, {"status", "ok"}}));
    // A missing argument list gives an answer with status "error", not a thrown Error, which
    // answer_of() would show as a lone "error" key.
    EXPECT_EQ(answer_of("tool.model.weights", Json::object()),
              (Json{{"content", nullptr}, {"message", "No arguments provided."}, {"output_paths", Json::array()},
                    {"status", "error"}}));
    EXPECT_FALSE(fs::exists(ran));
}

}  // namespace
