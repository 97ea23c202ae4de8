// The tool records, the tool catalogue loaders and the availability check.
#include "functions/catalogue_test_support.h"
#include "functions/tool/read.h"
#include "functions/tool/structures.h"
#include "thelib/base/error.h"
#include "thelib/json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dalvern::Json;
using dalvern::functions::tool::read::check_tool_available;
using dalvern::functions::tool::read::copy_tool_functions;
using dalvern::functions::tool::read::get_bin_path;
using dalvern::functions::tool::read::load_tool_functions;
using dalvern::functions::tool::read::load_tools;
using dalvern::functions::tool::read::TOOL_FUNCTIONS;
using dalvern::functions::tool::structures::ToolFunction;
using dalvern::thelib::json::parse;
using dalvern::thelib::json::to_string;
using Names = std::vector<std::string>;

// The log target under which the messages of the catalogue code are looked up; a message logged
// under another target would not satisfy these checks.
constexpr const char* kTarget = "dalvern::functions::tool::read";

// The names come out in the order the copied catalogue iterates, which is ascending by name. The
// expected lists are compared element by element, so they have to be written in that order too.
Names catalogue_names() {
    Names names;
    for (const auto& [name, tool] : copy_tool_functions()) names.push_back(name);
    return names;
}

// Takes a copy of the whole catalogue and returns one record from it by value, so the result stays
// valid after the temporary copy is gone and doesn't follow later changes. A missing name throws
// std::out_of_range, which error_of does not catch.
ToolFunction catalogue_record(const std::string& name) { return copy_tool_functions().at(name); }

// Runs f and answers the message of the dalvern::Error it threw, or "" when it returned normally.
// The result of f is dropped, so callers use it where the failure is the point.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
        return "";
    } catch (const dalvern::Error& e) {
        return e.what();
    }
}

// The catalogue is shared by the whole process, so it is emptied before and after each test;
// otherwise records put in by one test would show up in the next. The data home is a member, so it
// exists before SetUp runs and is still there during TearDown.
class ToolCatalogue : public ::testing::Test {
protected:
    void SetUp() override { cattest::clear_catalogues(); }
    void TearDown() override { cattest::clear_catalogues(); }
    // Joins without normalising, so data("tools/") keeps its slash and data("./tools/x") its dot,
    // as the expected paths need. Pass a relative path: an absolute one would replace the data
    // directory in the join.
    std::string data(const std::string& rel) const { return (home_.data_dir() / rel).string(); }
    cattest::DataHome home_;
};

// ---- the record -------------------------------------------------------------

TEST_F(ToolCatalogue, ResolvesTheBinPathOrRefusesTheDefinition) {
    // An object left open on purpose, ending in a comma; the rows append the type and the bin part
    // and close it.
    const std::string head = R"({"profile":{},"matches":{"platforms":["*"]},)";
    struct Case {
        std::string config;
        std::string bin_path;  // expected when admitted
        std::string error;     // expected refusal, "" = admitted
    };
    const std::string exe = R"("type":"tool.exe",)";
    const std::string args = R"("version_arguments":["-v"])";
    // The type is checked first, then admission, then bin.path, so {"type":["tool.exe"]} is
    // refused for its type although profile is missing too. The linux entry wins over "*" even
    // when it is null. A bare name such as exiftool stays as written, to be found on PATH; a path
    // with a slash is placed under the data directory, so /opt/exiftool/exiftool loses its leading
    // slash. Only tool.exe needs a non-empty array of version_arguments.
    const Case cases[] = {
        {R"({"type":"file","profile":{},"matches":{"platforms":["*"]}})", "", "Ignore the function, unknown type: file"},
        {R"({"profile":{},"matches":{"platforms":["*"]}})", "", "Ignore the function, unknown type: "},
        {R"({"type":["tool.exe"]})", "", "Ignore the function, unknown type: "},
        {R"({"type":"tool.model","profile":{},"matches":{"platforms":["macos"]},"bin":{"path":{"*":"m"}}})", "",
         "Ignore the function, not match current platform: linux"},
        {R"({"type":"tool.model","profile":{},"matches":{"platforms":["*"]}})", "",
         "Not found `bin.path` key in config data"},
        {head + exe + R"("bin":"x"})", "", "Not found `bin.path` key in config data"},
        {head + exe + R"("bin":{"path":null}})", "", "Not found `bin.path` key in config data"},
        {head + exe + R"("bin":{"path":{"linux":null,"*":"x"},)" + args + "}}", "",
         "Not found bin path for current platform"},
        {head + exe + R"("bin":{"path":"x",)" + args + "}}", "", "Not found bin path for current platform"},
        {head + exe + R"("bin":{"path":{"macos":"x"},)" + args + "}}", "", "Not found bin path for current platform"},
        {head + exe + R"("bin":{"path":{"linux":5},)" + args + "}}", "", ""},
        {head + exe + R"("bin":{"path":{"linux":"exiftool/exiftool","*":"other"},)" + args + "}}",
         data("exiftool/exiftool"), ""},
        {head + exe + R"("bin":{"path":{"*":"exiftool"},)" + args + "}}", "exiftool", ""},
        {head + exe + R"("bin":{"path":{"linux":"/opt/exiftool/exiftool"},)" + args + "}}",
         data("opt/exiftool/exiftool"), ""},
        {head + exe + R"("bin":{"path":{"*":"opt//x"},)" + args + "}}", data("opt/x"), ""},
        {head + exe + R"("bin":{"path":{"*":"tools/"},)" + args + "}}", data("tools/"), ""},
        {head + exe + R"("bin":{"path":{"*":"./tools/x"},)" + args + "}}", data("./tools/x"), ""},
        // A path that would lead out of the data directory.
        {head + exe + R"("bin":{"path":{"*":"../x"},)" + args + "}}", "",
         "bin path must be a relative path inside the data directory: ../x"},
        {head + exe + R"("bin":{"path":{"linux":"/tools/../../../bin/sh"},)" + args + "}}", "",
         "bin path must be a relative path inside the data directory: /tools/../../../bin/sh"},
        {head + exe + R"("bin":{"path":{"*":"x"},"version_arguments":[]}})", "",
         "Missing `version_arguments` in config data for tool.exe"},
        {head + exe + R"("bin":{"path":{"*":"x"},"version_arguments":"-v"}})", "",
         "Missing `version_arguments` in config data for tool.exe"},
        {head + R"("type":"tool.model","bin":{"path":{"*":"models/m.onnx"}}})", data("models/m.onnx"), ""},
    };
    for (const auto& c : cases) {
        // Both outcomes are asserted, so no row can pass by taking the wrong branch: an admitted
        // row must expect no error, and a refused one must match its message, which fails when ""
        // was expected.
        try {
            const auto t = ToolFunction::create("tool.exe.t", parse(c.config), "w.js", "u.js");
            EXPECT_EQ(c.error, "") << c.config;
            EXPECT_EQ(t.bin_path, c.bin_path) << c.config;
        } catch (const dalvern::Error& e) {
            EXPECT_EQ(e.what(), c.error) << c.config;
        }
    }
}

TEST_F(ToolCatalogue, RecordKeepsTheBinDescriptionAndWritesItsJsonForm) {
    const auto t = ToolFunction::create(
        "tool.exe.exiftool",
        parse(R"({"type":"tool.exe","profile":{"title":"ExifTool","website":"https://e"},)"
              R"("matches":{"platforms":["linux"],"app":{"min":"0.7"}},)"
              R"("bin":{"path":{"*":"exiftool"},"version_arguments":["-ver",1],)"
              R"("required_version":{"min":"12.0","max":13},"installation":{"auto":true}}})"),
        "/pack/executables/exiftool/worker.js", "/pack/_utils/tool.js");
    // The number 1 becomes "" and keeps its place, so the argument count stays at two. The bound
    // max 13 is treated alike and reads as "", while installation is copied as it is.
    EXPECT_EQ(t.bin_version_args, (Names{"-ver", ""}));
    EXPECT_EQ(to_string(t.to_json()),
              R"({"available":false,"bin_path":"exiftool","bin_version_args":["-ver",""],"func_type":"tool.exe",)"
              R"("installation":{"auto":true},"matches":{"app":{"max":"","min":"0.7"},"extensions":[],"platforms":["linux"]},)"
              R"("name":"tool.exe.exiftool","profile":{"authors":null,"summary":null,"title":"ExifTool","version":"","website":"https://e"},)"
              R"("required_bin_version":{"max":"","min":"12.0"},"version":"",)"
              R"("worker_file":"/pack/executables/exiftool/worker.js","worker_utils_file":"/pack/_utils/tool.js"})");

    // A model may leave out version_arguments, required_version and installation. These then read
    // as an empty list, two empty bounds and null, which the assertions below tell apart.
    const auto model = ToolFunction::create(
        "tool.model.m", parse(R"({"type":"tool.model","profile":{},"matches":{"platforms":["*"]},"bin":{"path":{"*":"m"}}})"),
        "w", "u");
    EXPECT_TRUE(model.bin_version_args.empty());
    EXPECT_TRUE(model.installation.is_null());
    EXPECT_EQ(model.required_bin_version.min, "");
    EXPECT_EQ(model.required_bin_version.max, "");
}

// ---- loading ----------------------------------------------------------------

TEST_F(ToolCatalogue, LoadsBothCategoriesOfThePackAndLogsSkippedFolders) {
    const fs::path pack = home_.install_fixture_pack();
    // The capture has to be in place before load_tools runs, since the skipped folders leave no
    // other trace than their log lines.
    cattest::LogCapture log;

    load_tools();

    EXPECT_EQ(catalogue_names(), (Names{"tool.exe.bundled", "tool.exe.fakever", "tool.model.briaai_rmbg"}));
    const auto fakever = catalogue_record("tool.exe.fakever");
    EXPECT_EQ(fakever.func_type, "tool.exe");
    EXPECT_EQ(fakever.bin_path, "fakever");
    EXPECT_EQ(fakever.bin_version_args, (Names{"--version"}));
    EXPECT_EQ(fakever.required_bin_version.min, "1.0");
    // The worker file lies in the function's own folder, while the utils file comes from the
    // pack's _utils folder.
    EXPECT_EQ(fakever.worker_file, (pack / "executables" / "fakever" / "worker.js").string());
    EXPECT_EQ(fakever.worker_utils_file, (pack / "_utils" / "tool.js").string());
    // Loading does not probe the program. The flag stays false until check_tool_available has
    // succeeded.
    EXPECT_FALSE(fakever.available);
    EXPECT_EQ(catalogue_record("tool.exe.bundled").bin_path, data("bundled/bin/bundled"));
    const auto model = catalogue_record("tool.model.briaai_rmbg");
    EXPECT_EQ(model.func_type, "tool.model");
    EXPECT_EQ(model.bin_path, data("models/briaai_rmbg/model.onnx"));

    // One bad definition is logged and passed over, and the load goes on. The refusal's own
    // message is put behind the function name, which is why the mac_tool line below says "Ignore"
    // twice.
    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Ignore function tool.exe.escaping, bin path must be a relative path inside the data "
                        "directory: tools/../../../bin/sh"))
        << log.text();
    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Ignore function tool.exe.mac_tool, Ignore the function, not match current platform: linux"));
    EXPECT_TRUE(log.has("DEBUG", kTarget, "Loading executables tool functions"));
    EXPECT_TRUE(log.has("DEBUG", kTarget, "Loading models tool functions"));
    // The count covers admitted functions and not folders: escaping and mac_tool are refused and
    // left out, which leaves bundled and fakever.
    EXPECT_TRUE(log.has("INFO", kTarget, "Loaded 2 executables tool functions"));
    EXPECT_TRUE(log.has("INFO", kTarget, "Loaded 1 models tool functions"));
}

TEST_F(ToolCatalogue, SkipsBrokenFoldersAndTakesTheTypeFromTheConfig) {
    const fs::path pack = home_.downloaded_pack();
    // Creates the missing parent folders first, because an ofstream can't create them and would
    // silently write nothing.
    auto write = [&](const std::string& rel, const std::string& text) {
        fs::create_directories((pack / rel).parent_path());
        std::ofstream(pack / rel) << text;
    };
    const std::string body = R"("profile":{},"matches":{"platforms":["*"]},"bin":{"path":{"*":"x"},"version_arguments":["-v"]})";
    // The name and the type have separate sources. The category gives the prefix, so the record is
    // called tool.model.looks_exe, while its func_type is the tool.exe read from the config.
    write("models/looks_exe/config.json", R"({"type":"tool.exe",)" + body + "}");
    write("models/looks_exe/worker.js", "");
    write("models/no_worker/config.json", R"({"type":"tool.model",)" + body + "}");
    write("models/bad_json/config.json", "{");
    write("models/file_type/config.json", R"({"type":"file",)" + body + "}");
    write("models/file_type/worker.js", "");
    // Here worker.js is a folder. The function is still loaded, so the loader asks whether the
    // path exists and not whether it is a regular file.
    fs::create_directories(pack / "models" / "dir_worker" / "worker.js");
    write("models/dir_worker/config.json", R"({"type":"tool.model",)" + body + "}");

    cattest::LogCapture log;
    load_tools();

    EXPECT_EQ(catalogue_names(), (Names{"tool.model.dir_worker", "tool.model.looks_exe"}));
    EXPECT_EQ(catalogue_record("tool.model.looks_exe").func_type, "tool.exe");
    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Worker file not found: " + (pack / "models" / "no_worker" / "worker.js").string()));
    // The file holds just "{", so the parser runs out of input at column 1. Its message is passed
    // on in the warning, and the other folders still load.
    EXPECT_TRUE(log.has("WARN", kTarget, "Failed to read config.json: EOF while parsing an object at line 1 column 1"))
        << log.text();
    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Ignore function tool.model.file_type, Ignore the function, unknown type: file"));
    // No executables folder at all: nothing there, the models still load.
    EXPECT_TRUE(log.has("INFO", kTarget, "Loaded 0 executables tool functions"));
    EXPECT_TRUE(log.has("INFO", kTarget, "Loaded 2 models tool functions"));
}

TEST_F(ToolCatalogue, LoadToolsReplacesTheCatalogueWhileOneCategoryAddsToIt) {
    home_.install_fixture_pack();
    {
        // The braces end the guard before load_tools is called, which needs the same lock.
        auto guard = TOOL_FUNCTIONS().lock();
        ToolFunction stale;
        stale.name = "tool.exe.stale";
        stale.func_type = "tool.exe";
        guard->emplace(stale.name, stale);
    }
    // The stale record has no folder in the pack, so its absence afterwards shows that the old
    // content was dropped and not merged with the new.
    load_tools();
    ASSERT_EQ(catalogue_names(), (Names{"tool.exe.bundled", "tool.exe.fakever", "tool.model.briaai_rmbg"}));

    // The temporary guard lasts until the end of the statement, so the lock is free again before
    // the next line and before the loader below.
    TOOL_FUNCTIONS().lock()->at("tool.model.briaai_rmbg").bin_path = "changed";
    TOOL_FUNCTIONS().lock()->erase("tool.exe.bundled");
    // Reloading one category overwrites what it finds and leaves the rest alone: the changed model
    // path is restored, while the erased tool.exe.bundled stays away because executables are not
    // read again.
    load_tool_functions("models", "tool.model");
    EXPECT_EQ(catalogue_names(), (Names{"tool.exe.fakever", "tool.model.briaai_rmbg"}));
    EXPECT_EQ(catalogue_record("tool.model.briaai_rmbg").bin_path, data("models/briaai_rmbg/model.onnx"));
}

// ---- availability -----------------------------------------------------------

// A folder put first on PATH, holding scripts that stand in for tools. Each
// script appends a line to <folder>/<name>.runs when it runs.
class FakeTools {
public:
    // The folder goes in front of the system directories, so a script here is found before an
    // installed program of the same name.
    FakeTools() : path_("PATH", dir_.str() + ":/usr/bin:/bin") {}

    void add(const std::string& name, const std::string& body) const {
        // The run is noted before the body starts, so it counts even when the body exits with an
        // error or replaces the shell through exec.
        const fs::path script = dir_.write(name, "#!/bin/sh\necho run >> '" + runs_file(name).string() + "'\n" + body + "\n");
        // Without the execute permission the script could not be started, and a check would fail
        // for the wrong reason.
        fs::permissions(script, fs::perms::owner_all);
    }
    // A script that has not run yet has no .runs file; the stream then fails to open, the loop is
    // not entered and the answer is 0.
    int runs(const std::string& name) const {
        std::ifstream in(runs_file(name));
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
    fs::path dir() const { return dir_.path(); }

private:
    fs::path runs_file(const std::string& name) const { return dir_.path() / (name + ".runs"); }
    // Must stay declared before path_: members are initialised in declaration order, and path_ is
    // built from this folder's name. Destruction goes the other way, so path_ goes first and the
    // folder after it.
    mvtest::TempDir dir_;
    mvtest::ScopedEnv path_;
};

// Puts a record straight into the catalogue and skips the checks of ToolFunction::create, so tests
// can hold records that a load would refuse, such as an unknown type. An existing record of the
// same name is replaced.
void put_tool(const std::string& name, const std::string& type, const std::string& bin_path,
              const Names& args = {"--version"}) {
    ToolFunction t;
    t.name = name;
    t.func_type = type;
    t.bin_path = bin_path;
    t.bin_version_args = args;
    TOOL_FUNCTIONS().lock()->insert_or_assign(name, t);
}

TEST_F(ToolCatalogue, UnknownToolIsNotAvailableAndHasNoPath) {
    cattest::LogCapture log;
    // SetUp left the catalogue empty, so the name is unknown. The two functions treat that
    // differently: the check answers false with a debug line, while get_bin_path logs an error and
    // throws.
    EXPECT_FALSE(check_tool_available("tool.exe.exiftool"));
    EXPECT_EQ(error_of([] { get_bin_path("tool.exe.exiftool"); }), "Not found tool bin path for: tool.exe.exiftool");
    EXPECT_TRUE(log.has("DEBUG", kTarget, "Checking tool available: tool.exe.exiftool"));
    EXPECT_TRUE(log.has("DEBUG", kTarget, "Not found tool: tool.exe.exiftool in TOOL_FUNCTIONS"));
    EXPECT_TRUE(log.has("ERROR", kTarget, "Not found tool bin path for: tool.exe.exiftool"));
}

TEST_F(ToolCatalogue, ExecutableThatAnswersItsVersionRunsOnceUntilTheNextLoad) {
    home_.install_fixture_pack();
    FakeTools tools;
    // Prints a version outside the required 1.0 - 2.0: it is never compared.
    tools.add("fakever", R"(test "$1" = --version && echo "  9.9" && exit 0; exit 3)");
    // The script succeeds only when its first argument is --version and otherwise exits with 3, so
    // a positive check below also proves that the configured version arguments reach the program.
    load_tools();

    EXPECT_EQ(get_bin_path("tool.exe.fakever"), "fakever");
    EXPECT_TRUE(check_tool_available("tool.exe.fakever"));
    EXPECT_TRUE(check_tool_available("tool.exe.fakever"));
    // Two checks, one run: after the first success the available flag in the record answers, and
    // the program is not started again.
    EXPECT_EQ(tools.runs("fakever"), 1);
    EXPECT_TRUE(catalogue_record("tool.exe.fakever").available);

    // A reload forgets the answer: the next check runs the program again.
    load_tools();
    EXPECT_FALSE(catalogue_record("tool.exe.fakever").available);
    EXPECT_TRUE(check_tool_available("tool.exe.fakever"));
    EXPECT_EQ(tools.runs("fakever"), 2);
}

TEST_F(ToolCatalogue, ExecutableThatFailsOrIsMissingIsAskedAgainEveryTime) {
    // Success is remembered but failure is not, so a tool installed while the process runs is
    // picked up without a reload. The records cover a program that exits with 1, a name not on
    // PATH, an empty path and a file missing from the data directory.
    FakeTools tools;
    tools.add("broken", "echo 'bad option' >&2; exit 1");
    put_tool("tool.exe.broken", "tool.exe", "broken");
    put_tool("tool.exe.absent", "tool.exe", "not-installed-anywhere");
    put_tool("tool.exe.empty", "tool.exe", "");
    put_tool("tool.exe.bundled", "tool.exe", (home_.data_dir() / "bundled" / "bin" / "x").string());

    EXPECT_FALSE(check_tool_available("tool.exe.broken"));
    EXPECT_FALSE(check_tool_available("tool.exe.broken"));
    EXPECT_EQ(tools.runs("broken"), 2);
    EXPECT_FALSE(catalogue_record("tool.exe.broken").available);
    EXPECT_FALSE(check_tool_available("tool.exe.absent"));
    EXPECT_FALSE(check_tool_available("tool.exe.empty"));
    EXPECT_FALSE(check_tool_available("tool.exe.bundled"));
    // An unavailable tool still has its path.
    EXPECT_EQ(get_bin_path("tool.exe.absent"), "not-installed-anywhere");

    // Installed later, it passes the next check.
    tools.add("not-installed-anywhere", "exit 0");
    // This is the same record that failed above, with no load in between; the new script on PATH
    // is enough.
    EXPECT_TRUE(check_tool_available("tool.exe.absent"));
}

TEST_F(ToolCatalogue, VersionCommandThatHangsIsKilledAtTheLimit) {
    FakeTools tools;
    // Through exec the script's process becomes the sleep itself, so killing that one process ends
    // it and no child is left running.
    tools.add("hangs", "exec /bin/sleep 30");
    put_tool("tool.exe.hangs", "tool.exe", "hangs");

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(check_tool_available("tool.exe.hangs", 300ms));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the check waited out its limit and did not fail at the start. The
    // upper bound lies far above 300 ms to allow for a slow machine, yet well below the 30 s
    // sleep, so it holds only if the program was not waited for.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(catalogue_record("tool.exe.hangs").available);
}

TEST_F(ToolCatalogue, ModelIsAvailableOnceItsPathExists) {
    // Only the path is set here; the file is created later, so the same record is seen before and
    // after. A model is not run, so existence is enough and a directory passes too, while an empty
    // path does not.
    const fs::path model = home_.data_dir() / "models" / "m" / "model.onnx";
    put_tool("tool.model.m", "tool.model", model.string(), {});
    put_tool("tool.model.dir", "tool.model", home_.data_dir().string(), {});
    put_tool("tool.model.empty", "tool.model", "", {});

    EXPECT_FALSE(check_tool_available("tool.model.m"));
    fs::create_directories(model.parent_path());
    std::ofstream(model) << "weights";
    EXPECT_TRUE(check_tool_available("tool.model.m"));
    EXPECT_TRUE(catalogue_record("tool.model.m").available);
    EXPECT_TRUE(check_tool_available("tool.model.dir"));
    EXPECT_FALSE(check_tool_available("tool.model.empty"));
}

TEST_F(ToolCatalogue, UnknownRecordTypeFailsTheCheck) {
    // The name says tool.exe but the type says tool.script. The error shows that the check chooses
    // by func_type and not by the name's prefix, and that it throws for an unknown type where an
    // unknown name gives false.
    put_tool("tool.exe.odd", "tool.script", "x");
    EXPECT_EQ(error_of([] { check_tool_available("tool.exe.odd"); }), "Unknown tool type: tool.script");
}

TEST_F(ToolCatalogue, PoisonedLockFailsReadersAfterTheRetriesAndLoadersAtOnce) {
    // The path "/" exists, so without the poisoning this model would pass the check; the failures
    // below can then come only from the lock. The record is also what the child counts at the end.
    put_tool("tool.model.m", "tool.model", "/");
    // The poisoned mark lasts for the whole process, so it is tried in a child:
    // a fresh process (other tests' threads are not copied into it) that ends
    // without running destructors.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 0 means that no expectation failed. The empty
    // pattern accepts whatever it wrote to stderr.
    EXPECT_EXIT(
        {
            TOOL_FUNCTIONS().poison();
            int failures = 0;
            auto expect = [&](const char* what, const std::function<void()>& f, const std::string& message) {
                const auto start = std::chrono::steady_clock::now();
                const std::string got = error_of(f);
                const auto took = std::chrono::steady_clock::now() - start;
                // Time matters only for the readers' message: such a call must have taken at least
                // 200 ms, which shows that it retried. For the loaders' message the first half is
                // already true, so their duration is not judged.
                const bool retried = message != "Failed to acquire lock TOOL_FUNCTIONS" || took >= 200ms;
                if (got != message || !retried) {
                    ++failures;
                    std::fprintf(stderr, "%s: '%s' after %lld ms\n", what, got.c_str(),
                                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
                }
            };
            expect("copy", [] { copy_tool_functions(); }, "Failed to acquire lock TOOL_FUNCTIONS");
            expect("get_bin_path", [] { get_bin_path("tool.model.m"); }, "Failed to acquire lock TOOL_FUNCTIONS");
            expect("check", [] { check_tool_available("tool.model.m"); }, "Failed to acquire lock TOOL_FUNCTIONS");
            expect("load_tools", [] { load_tools(); }, "poisoned lock: another task failed inside");
            expect("load_tool_functions", [] { load_tool_functions("models", "tool.model"); },
                   "poisoned lock: another task failed inside");
            if (TOOL_FUNCTIONS().lock()->size() != 1) {
                // The single record from before the poisoning must still be there. This shows that
                // the two loaders gave up before they cleared or filled the catalogue.
                ++failures;
                std::fprintf(stderr, "catalogue changed\n");
            }
            std::fflush(stdout);
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
