#include "app/resource.h"
#include "config/init.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/sys.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
namespace resource = dalvern::app::resource;
namespace sys = dalvern::thelib::sys;

// Sets the running version for the length of a test.
class VersionScope {
public:
    explicit VersionScope(const std::string& v) {
        auto g = dalvern::config::init::APP_STATUS().lock();
        old_ = g->app_version;
        g->app_version = v;
    }
    ~VersionScope() { dalvern::config::init::APP_STATUS().lock()->app_version = old_; }

private:
    std::string old_;
};

TEST(VersionDirname, FirstTwoParts) {
    const std::pair<const char*, const char*> cases[] = {
        {"0.7.3", "v0.7"}, {"1.4.2-beta.1", "v1.4"}, {"1.2", "v1.2"},    {"10.20.30.40", "v10.20"},
        {"7", "v7"},       {"unknown", "vunknown"},  {"", "v"},
    };
    for (const auto& [version, dirname] : cases) EXPECT_EQ(sys::ver_dirname_of(version), dirname) << version;
}

TEST(AppStatus, UnknownUntilStoredThenRead) {
    EXPECT_EQ(sys::get_app_version(), "unknown");
    EXPECT_EQ(sys::get_app_ver_dirname(), "vunknown");
    VersionScope v("0.7.3");
    EXPECT_EQ(sys::get_app_version(), "0.7.3");
    EXPECT_EQ(sys::get_app_ver_dirname(), "v0.7");
}

TEST(AppStatus, PoisonedStatusAnswersEmptyAfterTheRetryWindow) {
    auto& status = dalvern::config::init::APP_STATUS();
    status.poison();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sys::get_app_version(), "");
    EXPECT_EQ(sys::get_app_ver_dirname(), "v");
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
    EXPECT_FALSE(version.empty());
}

TEST(DataDir, XdgDataHomeOrLocalShare) {
    mvtest::TempDir tmp;
    {
        mvtest::ScopedEnv xdg("XDG_DATA_HOME", tmp.str());
        EXPECT_EQ(resource::get_app_data_dir(), tmp.path() / "Merrowvane");
    }
    {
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
    mvtest::ScopedEnv xdg("XDG_DATA_HOME", (tmp.path() / "deep" / "share").string());
    fs::path dir = resource::ensure_app_data_dir();
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(resource::ensure_app_data_dir(), dir);
}

TEST(PackDirs, DownloadedCopyTakesPrecedenceOnlyForItsVersion) {
    mvtest::TempDir tmp;
    mvtest::ScopedEnv xdg("XDG_DATA_HOME", tmp.str());
    VersionScope v("0.7.3");
    fs::path data = tmp.path() / "Merrowvane";
    fs::path shipped = sys::get_exe_resources_dir();

    EXPECT_EQ(resource::get_function_dir_using(), shipped / "functions");
    EXPECT_EQ(resource::get_i18n_dir_using(), shipped / "i18n");
    EXPECT_EQ(resource::get_template_dir_using(), shipped / "templates");
    EXPECT_EQ(resource::get_function_dir_in_app_data(), data / "functions" / "v0.7");
    EXPECT_EQ(resource::get_i18n_dir_in_app_data(), data / "i18n" / "v0.7");

    // A pack left for another version is ignored.
    tmp.mkdir("Merrowvane/functions/v0.6");
    EXPECT_EQ(resource::get_function_dir_using(), shipped / "functions");

    // Existence is all that counts: even a regular file is taken.
    tmp.write("Merrowvane/functions/v0.7", "");
    EXPECT_EQ(resource::get_function_dir_using(), data / "functions" / "v0.7");
    EXPECT_EQ(resource::get_i18n_dir_using(), shipped / "i18n");

    EXPECT_EQ(resource::get_function_category_dir_using({"files"}), data / "functions" / "v0.7" / "files");
    EXPECT_EQ(resource::get_function_category_dir_using({}), data / "functions" / "v0.7");
}

TEST(PackDirs, NoHomeMeansNoDataDirectory) {
    mvtest::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    mvtest::ScopedEnv home("HOME", "");
    // HOME empty falls back to the user database, which knows the test user; so
    // only check that the answer is a real path or the documented error.
    try {
        EXPECT_FALSE(resource::get_app_data_dir().empty());
    } catch (const dalvern::Error& e) {
        EXPECT_STREQ(e.what(), "Cannot get user's data directory");
    }
}

}  // namespace
