/*
 * Checks how the running version and the environment decide the directories the program uses for
 * its data and its resource packs. The version gives a directory name ("0.7.3" gives "v0.7"), that
 * name is looked for below the data directory, and whether it exists there decides between the
 * downloaded pack and the shipped one. The stored version and the environment belong to the whole
 * process, so the tests change them through scope objects and depend on nothing being left changed
 * behind them. The case without any home needs a user id the system does not know, so it runs in a
 * child process and hands its findings back as text.
 */
#include "app/resource.h"
#include "config/init.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/sys.h"
#include "thelib/unprivileged.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace resource = dalvern::app::resource;
namespace sys = dalvern::thelib::sys;

// Sets the running version for the length of a test.
class VersionScope {
public:
    // The guard lives until the constructor returns, so saving the old version and storing the new
    // one happen under a single lock, and the test body runs without holding it.
    explicit VersionScope(const std::string& v) {
        auto g = dalvern::config::init::APP_STATUS().lock();
        old_ = g->app_version;
        g->app_version = v;
    }
    ~VersionScope() { dalvern::config::init::APP_STATUS().lock()->app_version = old_; }

private:
    std::string old_;
};

// Only the first two dot-separated parts count, with "v" in front, so the suffix of "1.4.2-beta.1"
// drops out with the third part. A text with no dot is used whole, and an empty one leaves just
// "v".
TEST(VersionDirname, FirstTwoParts) {
    const std::pair<const char*, const char*> cases[] = {
        {"0.7.3", "v0.7"}, {"1.4.2-beta.1", "v1.4"}, {"1.2", "v1.2"},    {"10.20.30.40", "v10.20"},
        {"7", "v7"},       {"unknown", "vunknown"},  {"", "v"},
    };
    for (const auto& [version, dirname] : cases) EXPECT_EQ(sys::ver_dirname_of(version), dirname) << version;
}

TEST(AppStatus, UnknownUntilStoredThenRead) {
    // This holds only while no version has been stored in the process, so a test that sets one has
    // to put the old value back.
    EXPECT_EQ(sys::get_app_version(), "unknown");
    EXPECT_EQ(sys::get_app_ver_dirname(), "vunknown");
    VersionScope v("0.7.3");
    EXPECT_EQ(sys::get_app_version(), "0.7.3");
    EXPECT_EQ(sys::get_app_ver_dirname(), "v0.7");
}

TEST(AppStatus, PoisonedStatusAnswersEmptyAfterTheRetryWindow) {
    auto& status = dalvern::config::init::APP_STATUS();
    // Poisoning makes both getters answer as if the version were empty. The status is shared by
    // the whole process, so the poison must be cleared at the end; the checks in between are
    // EXPECT and not ASSERT, so a failed one still reaches that line.
    status.poison();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sys::get_app_version(), "");
    EXPECT_EQ(sys::get_app_ver_dirname(), "v");
    // The lower bound covers both getter calls together and says nothing about how the wait is
    // divided between them.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    status.clear_poison_for_testing();
}

TEST(SystemFacts, PlatformAndExecutable) {
    EXPECT_EQ(sys::get_platform(), "linux");
    EXPECT_EQ(sys::get_arch(), "x86_64");
    fs::path exe_dir = sys::get_exe_dir();
    EXPECT_TRUE(fs::exists(exe_dir / "merrowvane_tests"));
    EXPECT_EQ(sys::get_exe_resources_dir(), exe_dir / "resources");
    // lsb_release -a prints several lines; its text is kept whole.
    std::string version = sys::get_platform_version();
    // The text differs between distributions, so only its presence can be checked.
    EXPECT_FALSE(version.empty());
}

TEST(DataDir, XdgDataHomeOrLocalShare) {
    mvtest::TempDir tmp;
    {
        mvtest::ScopedEnv xdg("XDG_DATA_HOME", tmp.str());
        EXPECT_EQ(resource::get_app_data_dir(), tmp.path() / "Merrowvane");
    }
    {
        // A relative value counts as if the variable were not set, so the answer comes from HOME.
        mvtest::ScopedEnv xdg("XDG_DATA_HOME", "relative/dir");
        mvtest::ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(resource::get_app_data_dir(), fs::path("/home/someone/.local/share/Merrowvane"));
    }
    {
        mvtest::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
        mvtest::ScopedEnv home("HOME", "/home/other");
        EXPECT_EQ(resource::get_app_data_dir(), fs::path("/home/other/.local/share/Merrowvane"));
    }
}

TEST(DataDir, CreatedForTheUserAlone) {
    mvtest::TempDir tmp;
    // Neither "deep" nor "share" is made beforehand, so the call has to create the missing parents
    // as well.
    mvtest::ScopedEnv xdg("XDG_DATA_HOME", (tmp.path() / "deep" / "share").string());
    fs::path dir = resource::ensure_app_data_dir();
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second call finds the directory in place and must answer the same path instead of failing.
    EXPECT_EQ(resource::ensure_app_data_dir(), dir);
}

// The steps build on one another: first no pack in the data directory, then one for v0.6, then one
// for v0.7. Moving a step changes what the later lookups find.
TEST(PackDirs, DownloadedCopyTakesPrecedenceOnlyForItsVersion) {
    mvtest::TempDir tmp;
    mvtest::ScopedEnv xdg("XDG_DATA_HOME", tmp.str());
    VersionScope v("0.7.3");
    fs::path data = tmp.path() / "Merrowvane";
    fs::path shipped = sys::get_exe_resources_dir();

    EXPECT_EQ(resource::get_function_dir_using(), shipped / "functions");
    EXPECT_EQ(resource::get_i18n_dir_using(), shipped / "i18n");
    EXPECT_EQ(resource::get_template_dir_using(), shipped / "templates");
    // The lookups in app data name the place for this version whether or not it exists; the
    // lookups above fall back to the shipped copy.
    EXPECT_EQ(resource::get_function_dir_in_app_data(), data / "functions" / "v0.7");
    EXPECT_EQ(resource::get_i18n_dir_in_app_data(), data / "i18n" / "v0.7");

    // A pack left for another version is ignored.
    tmp.mkdir("Merrowvane/functions/v0.6");
    EXPECT_EQ(resource::get_function_dir_using(), shipped / "functions");

    // Existence is all that counts: even a regular file is taken.
    tmp.write("Merrowvane/functions/v0.7", "");
    EXPECT_EQ(resource::get_function_dir_using(), data / "functions" / "v0.7");
    // Each kind of pack is decided by itself, so a downloaded functions pack leaves i18n on the
    // shipped copy.
    EXPECT_EQ(resource::get_i18n_dir_using(), shipped / "i18n");

    // The functions entry is a regular file here, so nothing can exist below it: the category is
    // joined to the chosen directory without a check that the result exists.
    EXPECT_EQ(resource::get_function_category_dir_using({"files"}), data / "functions" / "v0.7" / "files");
    EXPECT_EQ(resource::get_function_category_dir_using({}), data / "functions" / "v0.7");
}

// With HOME empty the home comes from the user database, as for any program.
TEST(DataDir, EmptyHomeFallsBackToTheUserDatabase) {
    const struct passwd* pw = ::getpwuid(::getuid());
    if (!pw || !pw->pw_dir || !*pw->pw_dir) GTEST_SKIP() << "the user database has no home for this user";
    // The record may sit in static storage that a later lookup overwrites, so the home is copied
    // before the tested code runs.
    const fs::path home = pw->pw_dir;
    mvtest::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    mvtest::ScopedEnv empty("HOME", "");
    EXPECT_EQ(resource::get_app_data_dir(), home / ".local" / "share" / "Merrowvane");
}

// Runs `body` in a child process whose user id the user database does not know
// and answers what it gave. Only root can take such an id; nullopt otherwise.
std::optional<std::string> as_unknown_user(const std::function<std::string()>& body) {
    if (::geteuid() != 0) return std::nullopt;
    // The id must be free both as a user and as a group. If 61000 were a user and 61001 a group,
    // 61002 would be taken.
    uid_t id = 61000;
    while (::getpwuid(id) || ::getgrgid(id)) ++id;
    return mvtest::run_as(id, body);
}

// No XDG_DATA_HOME, no HOME and a user the user database does not know: there is
// no data directory, and every path built on it fails with the same text.
TEST(PackDirs, NoHomeMeansNoDataDirectory) {
    using Lookup = std::function<fs::path()>;
    const std::vector<std::pair<const char*, Lookup>> lookups{
        {"data dir", resource::get_app_data_dir},
        {"functions in data", resource::get_function_dir_in_app_data},
        {"i18n in data", resource::get_i18n_dir_in_app_data},
        {"functions using", resource::get_function_dir_using},
        {"i18n using", resource::get_i18n_dir_using},
        {"templates using", resource::get_template_dir_using},
        {"category using", [] { return resource::get_function_category_dir_using({"files"}); }},
    };
    std::string expected;
    // One line per lookup, in table order, in the format the child writes below.
    for (const auto& [name, lookup] : lookups) expected += std::string(name) + ": Cannot get user's data directory\n";

    mvtest::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>("")}) {
        SCOPED_TRACE(home ? "HOME empty" : "HOME unset");
        mvtest::ScopedEnv home_env("HOME", home);
        // A failed expectation inside the child would not reach the parent's test result, so the
        // child only gathers text and the parent compares it.
        const auto out = as_unknown_user([&] {
            std::string text;
            for (const auto& [name, lookup] : lookups) {
                text += std::string(name) + ": ";
                // Errors are caught for each lookup, so the first failure does not hide the rest,
                // and a lookup that wrongly succeeds shows up as "answered" with its path.
                try {
                    text += "answered " + lookup().string();
                } catch (const dalvern::Error& e) {
                    text += e.what();
                }
                text += "\n";
            }
            return text;
        });
        if (!out) GTEST_SKIP() << "only root can become a user the user database does not know";
        EXPECT_EQ(*out, expected);
    }
}

}  // namespace
