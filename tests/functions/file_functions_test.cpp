// The file-function records, the catalogue loader and the matcher.
#include "functions/catalogue_test_support.h"
#include "functions/file/methods.h"
#include "functions/file/read.h"
#include "functions/file/structures.h"
#include "thelib/base/error.h"
#include "thelib/json.h"
#include "thelib/sys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using dalvern::Json;
using dalvern::functions::file::methods::get_supported_file_functions;
using dalvern::functions::file::read::FILE_FUNCTIONS;
using dalvern::functions::file::read::load_functions;
using dalvern::functions::file::structures::FileFunction;
using dalvern::thelib::json::parse;
using dalvern::thelib::json::to_string;
using Names = std::vector<std::string>;

// The log target of the loader; the tests look for its records under this name, so a record logged
// elsewhere does not count.
constexpr const char* kTarget = "dalvern::functions::file::read";

// The names come in the catalogue's own order and are not sorted here, so the comparisons below
// check that order as well.
Names catalogue_names() {
    Names names;
    for (const auto& [name, function] : *FILE_FUNCTIONS().lock()) names.push_back(name);
    return names;
}

// A copy of one record; the lock is released before a missing name throws.
FileFunction catalogue_record(const std::string& name) {
    const auto catalogue = *FILE_FUNCTIONS().lock();
    return catalogue.at(name);
}

class FileFunctionRecord : public ::testing::Test {
protected:
    // Admission compares the version limits of a function with the application version, which is
    // process-wide and may have been set by another test.
    void SetUp() override { cattest::set_app_version("0.7.3"); }
};

TEST_F(FileFunctionRecord, JsonFormHoldsTheSevenKeys) {
    // The name and the two worker paths come from the arguments, the rest from the config. PNG is
    // lower-cased, the unknown member other is dropped, and missing profile fields are filled in:
    // authors and summary with null, version and website with empty text. The worker files need
    // not exist at this stage.
    const auto f = FileFunction::create(
        "file.x",
        parse(R"({"type":"file","profile":{"title":"X"},"matches":{"extensions":["PNG"],"platforms":["linux"]},"variables":[{"name":"w"}],"other":1})"),
        "/p/files/x/worker.js", "/p/_utils/file.js");
    EXPECT_EQ(to_string(f.to_json()),
              R"({"func_type":"file","matches":{"app":{"max":"","min":""},"extensions":["png"],"platforms":["linux"]},)"
              R"("name":"file.x","profile":{"authors":null,"summary":null,"title":"X","version":"","website":""},)"
              R"("variables":[{"name":"w"}],"worker_file":"/p/files/x/worker.js","worker_utils_file":"/p/_utils/file.js"})");

    const auto bare = FileFunction::create("file.y", parse(R"({"type":"file","profile":{},"matches":{"platforms":["*"]}})"),
                                           "w.js", "u.js");
    // Missing variables stay null and do not become an empty array, and the key is still written.
    EXPECT_TRUE(bare.variables.is_null());
    EXPECT_TRUE(bare.to_json()["variables"].is_null());
}

// A refusal is a thrown error whose text the loader later logs behind the function's name. A type
// that is missing or is no string counts as empty text, so 7 gives a message that ends after the
// colon. The comparison respects case, which is why "File" fails. The platform message names
// linux, so these expectations hold on Linux.
TEST_F(FileFunctionRecord, RefusesWrongTypesAndFailedAdmission) {
    struct Case {
        const char* config;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"type":"tool.exe","profile":{},"matches":{"platforms":["*"]}})",
         "Ignore the function, type is not file: tool.exe"},
        {R"({"profile":{},"matches":{"platforms":["*"]}})", "Ignore the function, type is not file: "},
        {R"({"type":7,"profile":{},"matches":{"platforms":["*"]}})", "Ignore the function, type is not file: "},
        {R"({"type":"File","profile":{},"matches":{"platforms":["*"]}})", "Ignore the function, type is not file: File"},
        // The type is tested before the admission check.
        {R"({"type":"x"})", "Ignore the function, type is not file: x"},
        {R"({"type":"file","matches":{"platforms":["*"]}})", "Not found `profile` key in config data"},
        {R"({"type":"file","profile":{},"matches":{"platforms":["macos"]}})",
         "Ignore the function, not match current platform: linux"},
    };
    for (const auto& c : cases) {
        try {
            FileFunction::create("file.x", parse(c.config), "w", "u");
            ADD_FAILURE() << "admitted: " << c.config;
        } catch (const dalvern::Error& e) {
            EXPECT_STREQ(e.what(), c.expected) << c.config;
        }
    }
}

class FileFunctionLoading : public ::testing::Test {
protected:
    // The catalogues are process-wide, so they are emptied before and after: no test sees the
    // functions of another.
    void SetUp() override { cattest::clear_catalogues(); }
    void TearDown() override { cattest::clear_catalogues(); }
    // As a member of the fixture this is built before SetUp runs, so the data directory and the
    // version are already in place when a test begins.
    cattest::DataHome home_;
};

TEST_F(FileFunctionLoading, LoadsTheDownloadedPackAndLogsEverySkippedFolder) {
    const fs::path pack = home_.install_fixture_pack();
    // Created just before the load, so the text searched below holds the records of this run.
    cattest::LogCapture log;

    load_functions();

    // A function is named after its folder, with "file." in front. The other folders of the pack
    // each have one defect, and the checks further down look for the reason logged for each.
    EXPECT_EQ(catalogue_names(),
              (Names{"file.folder_zip", "file.hash_any", "file.image_resize", "file.rename_files"}));
    const auto resize = catalogue_record("file.image_resize");
    EXPECT_EQ(resize.func_type, "file");
    EXPECT_EQ(resize.worker_file, (pack / "files" / "image_resize" / "worker.js").string());
    // The utility script is shared by the whole pack, unlike worker.js, which lies in the folder
    // of its function.
    EXPECT_EQ(resize.worker_utils_file, (pack / "_utils" / "file.js").string());
    EXPECT_EQ(resize.matches.extensions, (std::set<std::string>{"png", "jpg", "jpeg"}));
    EXPECT_EQ(resize.variables, parse(R"([{"default":800,"name":"width","type":"number"}])"));

    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Ignore function file.mac_only, Ignore the function, not match current platform: linux"));
    // The limits are compared part by part: 0.7.3 is below 0.8 because 7 is less than 8, and above
    // 0.6.9 in the next check because 7 is more than 6.
    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Ignore function file.future_only, Ignore the function, current app version is lower than "
                        "min version: 0.7.3 < 0.8"));
    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Ignore function file.retired, Ignore the function, current app version is higher than "
                        "max version: 0.7.3 > 0.6.9"));
    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Ignore function file.wrong_type, Ignore the function, type is not file: tool.exe"));
    EXPECT_TRUE(log.has("WARN", kTarget,
                        "Worker file not found: " + (pack / "files" / "no_worker" / "worker.js").string()));
    // Only the beginning of the message is looked for, so the test does not depend on the position
    // that the parser reports.
    EXPECT_NE(log.text().find(" WARN " + std::string(kTarget) + ": Failed to read config.json: EOF while parsing"),
              std::string::npos)
        << log.text();
    EXPECT_TRUE(log.has("INFO", kTarget, "Loaded 4 file functions")) << log.text();
}

TEST_F(FileFunctionLoading, MissingConfigIsReportedBeforeMissingWorker) {
    // The folder lacks both the config and the worker, but just the config is reported: the loader
    // gives up on a folder at its first problem.
    fs::create_directories(home_.downloaded_pack() / "files" / "empty_folder");
    cattest::LogCapture log;
    load_functions();
    EXPECT_TRUE(catalogue_names().empty());
    EXPECT_NE(log.text().find("Failed to read config.json: No such file or directory (os error 2)"), std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("Worker file not found"), std::string::npos);
}

TEST_F(FileFunctionLoading, ReloadReplacesTheWholeCatalogue) {
    const fs::path pack = home_.install_fixture_pack();
    load_functions();
    ASSERT_EQ(catalogue_names().size(), 4u);

    // Remove one function, repair another, drop the shared utility script.
    fs::remove_all(pack / "files" / "hash_any");
    // This folder already had a usable config and lacked only its worker, so the copied script is
    // enough to admit it on the next load.
    fs::copy_file(pack / "files" / "image_resize" / "worker.js",
                  pack / "files" / "no_worker" / "worker.js");
    fs::remove_all(pack / "_utils");

    load_functions();
    // One function went and one came, so there are four again; only the names show that the
    // catalogue was rebuilt.
    EXPECT_EQ(catalogue_names(),
              (Names{"file.folder_zip", "file.image_resize", "file.no_worker", "file.rename_files"}));
    // The path of the utility script is recorded without checking that it exists: the folder was
    // deleted above and the functions still load.
    EXPECT_EQ(catalogue_record("file.no_worker").worker_utils_file, (pack / "_utils" / "file.js").string());
}

TEST_F(FileFunctionLoading, PackWithoutFilesFolderEmptiesTheCatalogue) {
    home_.install_fixture_pack();
    load_functions();
    ASSERT_FALSE(catalogue_names().empty());

    // A pack without this folder is no error. The load succeeds with nothing found, and the
    // functions of the earlier load must not linger.
    fs::remove_all(home_.downloaded_pack() / "files");
    cattest::LogCapture log;
    load_functions();
    EXPECT_TRUE(catalogue_names().empty());
    EXPECT_TRUE(log.has("INFO", kTarget, "Loaded 0 file functions"));
}

// The shipped pack beside the executable is used until a downloaded pack for the
// running version exists; then the downloaded one wins.
TEST_F(FileFunctionLoading, ShippedPackIsTheFallbackOfTheDownloadedOne) {
    const fs::path resources = dalvern::thelib::sys::get_exe_resources_dir();
    const fs::path shipped = resources / "functions";
    // A pack that is already there must not be touched: the copy below would mix with it and the
    // cleanup would delete it.
    if (fs::exists(shipped)) GTEST_SKIP() << "a shipped pack already lies at " << shipped;
    // Works through its destructor so that the folders also go when an assertion or an exception
    // ends the test early. It removes the resources folder too if this test made it, otherwise
    // just the pack inside.
    struct Cleanup {
        fs::path path;
        bool made_resources;
        ~Cleanup() {
            // With an error code remove_all reports failure without throwing; an exception leaving
            // a destructor would end the program.
            std::error_code ec;
            fs::remove_all(made_resources ? path.parent_path() : path, ec);
        }
    } cleanup{shipped, !fs::exists(resources)};
    // Has to come after the cleanup object, because it also creates the resources folder, and the
    // object must record whether that existed before.
    fs::create_directories(shipped);
    fs::copy(cattest::fixture_pack(), shipped, fs::copy_options::recursive);

    load_functions();
    EXPECT_EQ(catalogue_names().size(), 4u);
    EXPECT_EQ(catalogue_record("file.hash_any").worker_file, (shipped / "files" / "hash_any" / "worker.js").string());

    // A downloaded pack for another version is ignored.
    fs::create_directories(home_.data_dir() / "functions" / "v0.6" / "files");
    // Version 0.7.3 looks for the folder v0.7. Had v0.6 been taken, its empty files folder would
    // have left no functions instead of four.
    load_functions();
    EXPECT_EQ(catalogue_names().size(), 4u);

    const fs::path downloaded = home_.downloaded_pack();
    fs::create_directories(downloaded / "files" / "only_one");
    fs::copy_file(shipped / "files" / "hash_any" / "config.json", downloaded / "files" / "only_one" / "config.json");
    fs::copy_file(shipped / "files" / "hash_any" / "worker.js", downloaded / "files" / "only_one" / "worker.js");
    load_functions();
    // The packs are not merged: one function in the downloaded pack hides all four shipped ones.
    // It is called file.only_one although its config was copied from hash_any, since the folder
    // gives the name.
    EXPECT_EQ(catalogue_names(), (Names{"file.only_one"}));
    // Points into the downloaded pack even though no such script was put there; the shipped one is
    // not used in its place.
    EXPECT_EQ(catalogue_record("file.only_one").worker_utils_file, (downloaded / "_utils" / "file.js").string());
}

using FileFunctionPoisoning = FileFunctionLoading;

TEST_F(FileFunctionPoisoning, PoisonedLockKeepsTheCatalogueAndEmptiesTheAnswer) {
    home_.install_fixture_pack();
    load_functions();
    // The poisoned mark lasts for the whole process, so it is tried in a child:
    // a fresh process (other tests' threads are not copied into it) that ends
    // without running destructors.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In this style the child starts the test program anew and runs this test from its beginning,
    // so the four functions are loaded there as well. Expectations failing in the child would not
    // reach the parent, so the block counts failures and hands them over as its exit code; 0 means
    // that all went well.
    EXPECT_EXIT(
        {
            FILE_FUNCTIONS().poison();
            int failures = 0;
            try {
                load_functions();
                // Getting here is the failure: loading must throw on a poisoned lock, not replace
                // the catalogue.
                ++failures;
                std::fprintf(stderr, "load_functions succeeded\n");
            } catch (const dalvern::Error& e) {
                if (std::string(e.what()) != "poisoned lock: another task failed inside") {
                    ++failures;
                    std::fprintf(stderr, "load_functions: %s\n", e.what());
                }
            }
            const Json answer = get_supported_file_functions({"png"});
            if (answer != Json::object()) {
                // A poisoned catalogue is answered with a bare {}, unlike an empty one, whose
                // answer still has items and names.
                ++failures;
                std::fprintf(stderr, "answer: %s\n", to_string(answer).c_str());
            }
            if (FILE_FUNCTIONS().lock()->size() != 4) {
                // The lock still gives access to the content after poisoning, so the four
                // functions loaded before can be counted.
                ++failures;
                std::fprintf(stderr, "catalogue changed\n");
            }
            std::fflush(stdout);
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- matching ---------------------------------------------------------------

class FileFunctionMatching : public ::testing::Test {
protected:
    void SetUp() override { cattest::clear_catalogues(); }
    void TearDown() override { cattest::clear_catalogues(); }

    // Puts records straight into the catalogue without the loader or its admission check, so the
    // rules can hold combinations that no fixture pack has. The extensions go in exactly as
    // written. Clearing first lets each table row start afresh.
    static void fill(const std::vector<std::pair<std::string, std::set<std::string>>>& functions) {
        auto guard = FILE_FUNCTIONS().lock();
        guard->clear();
        for (const auto& [name, extensions] : functions) {
            FileFunction f;
            f.name = name;
            f.func_type = "file";
            f.matches.extensions = extensions;
            f.matches.platforms = {"*"};
            f.worker_file = "/pack/files/" + name + "/worker.js";
            guard->emplace(name, f);
        }
    }
};

// Input beginning with a slash is a marker, the rest are extensions. A function is selected at
// first if every extension is in its rules, or if they hold "*" or "/all"; with no extensions at
// all everything is selected. The markers of the input are then taken in sorted order: a rule with
// the same marker adds the function, the same marker behind "!" removes it, and removal wins
// within one marker.
TEST_F(FileFunctionMatching, ExtensionsNarrowAndMarkersWidenOrExclude) {
    using Catalogue = std::vector<std::pair<std::string, std::set<std::string>>>;
    // Traced for {"txt", "/dir"}: txt leaves only file.b and file.d, then /dir adds file.e through
    // its own rule. For {"png", "/files"}, file.f is selected by png and then removed by its
    // "!/files".
    const Catalogue standard = {{"file.a", {"png"}},  {"file.b", {"*"}},   {"file.c", {"jpg", "png"}},
                                {"file.d", {"/all"}}, {"file.e", {"/dir"}}, {"file.f", {"png", "!/files"}}};
    const Names all = {"file.a", "file.b", "file.c", "file.d", "file.e", "file.f"};
    struct Case {
        const char* label;
        Catalogue catalogue;
        std::set<std::string> input;
        Names expected;
    };
    // The two rows on later markers rest on /file sorting before /paths. With the rules "/file"
    // and "!/paths" the function is added and then removed; with "!/file" and "/paths" it is
    // removed and then added, so it stays. In the last row capital B comes before small a in byte
    // order, and file.a before the longer file.ab.
    const Case cases[] = {
        {"one extension", standard, {"png"}, {"file.a", "file.b", "file.c", "file.d", "file.f"}},
        {"every extension must fit", standard, {"png", "jpg"}, {"file.b", "file.c", "file.d"}},
        {"exclusion by !/files", standard, {"png", "/files"}, {"file.a", "file.b", "file.c", "file.d"}},
        {"marker admits without extension", standard, {"txt", "/dir"}, {"file.b", "file.d", "file.e"}},
        {"marker alone", standard, {"/dir"}, all},
        {"empty input", standard, {}, all},
        {"input is not lower-cased", standard, {"PNG"}, {"file.b", "file.d"}},
        {"unknown marker ignored", standard, {"png", "/other"}, {"file.a", "file.b", "file.c", "file.d", "file.f"}},
        {"empty text is an extension", standard, {""}, {"file.b", "file.d"}},
        {"later marker removes", {{"file.m", {"/file", "!/paths"}}}, {"txt", "/file", "/paths"}, {}},
        {"later marker adds", {{"file.m", {"!/file", "/paths"}}}, {"txt", "/file", "/paths"}, {"file.m"}},
        {"exclusion beats own marker", {{"file.m", {"/dirs", "!/dirs"}}}, {"/dirs"}, {}},
        {"exclusion of an unselected marker", {{"file.m", {"png", "!/dir"}}}, {"png", "/files"}, {"file.m"}},
        {"empty rules, no extension", {{"file.z", {}}}, {"/file"}, {"file.z"}},
        {"empty rules, an extension", {{"file.z", {}}}, {"png"}, {}},
        {"empty catalogue", {}, {"png", "/dir"}, {}},
        {"byte order of names", {{"file.ab", {"*"}}, {"file.a", {"*"}}, {"file.B", {"*"}}}, {}, {"file.B", "file.a", "file.ab"}},
    };
    for (const auto& c : cases) {
        fill(c.catalogue);
        const Json answer = get_supported_file_functions(c.input);
        // Has to stop the test on failure: the answer is const, and reading a missing key of a
        // const object is not allowed.
        ASSERT_TRUE(answer.contains("names") && answer.contains("items")) << c.label;
        EXPECT_EQ(answer["names"].get<Names>(), c.expected) << c.label;
        // Equal size, together with the lookup of each expected name below, means that items holds
        // no function beyond those in names.
        ASSERT_EQ(answer["items"].size(), c.expected.size()) << c.label;
        for (const auto& name : c.expected) {
            EXPECT_EQ(answer["items"][name], catalogue_record(name).to_json()) << c.label << " " << name;
        }
    }
}

TEST_F(FileFunctionMatching, AnswerKeysAreItemsThenNamesAndTheStepsAreLogged) {
    fill({});
    // An empty catalogue still answers both keys, so callers can read them without a check.
    EXPECT_EQ(to_string(get_supported_file_functions({"png"})), R"({"items":{},"names":[]})");

    fill({{"file.a", {"png"}}, {"file.b", {"jpg"}}});
    cattest::LogCapture log;
    // The answer is dropped here, since only the log matters. The set is logged in sorted order,
    // where a slash comes before letters, so "/file" stands ahead of "png" although it was passed
    // second.
    get_supported_file_functions({"png", "/file"});
    const std::string target = "dalvern::functions::file::methods";
    EXPECT_TRUE(log.has("DEBUG", target, R"(get_supported_functions for exts: {"/file", "png"})")) << log.text();
    // file.b takes only jpg and has no rule for /file, so it is missing from the logged result.
    EXPECT_TRUE(log.has("DEBUG", target, R"(supported_function_names: {"file.a"})")) << log.text();
}

}  // namespace
