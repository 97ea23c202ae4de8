// Operating-system facts, dialog filter patterns and the detached restart.
#include "shell/dialog_filters.h"
#include "shell/os_facts.h"
#include "shell/relaunch.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <fnmatch.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace dalvern::shell;

// Encoding and modifier are cut off and "_" becomes "-": "de_DE.UTF-8@euro" gives "de-DE". "C",
// "POSIX" and the empty text name no language and give no tag, with or without an encoding.
TEST(OsFacts, LocaleAsLanguageTag) {
    struct Case {
        const char* posix;
        std::optional<std::string> tag;
    } cases[] = {
        {"en_US.UTF-8", "en-US"}, {"de_DE.UTF-8@euro", "de-DE"}, {"zh_CN", "zh-CN"}, {"fr", "fr"},
        {"C", std::nullopt},      {"C.UTF-8", std::nullopt},    {"POSIX", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(os_facts::locale_to_bcp47(c.posix), c.tag) << c.posix;

    mvtest::ScopedEnv all("LC_ALL", std::nullopt);
    mvtest::ScopedEnv messages("LC_MESSAGES", "");
    mvtest::ScopedEnv lang("LANG", "pt_BR.UTF-8");
    // LC_MESSAGES is set but empty, and the answer still comes from LANG: an empty variable does
    // not end the search.
    EXPECT_EQ(os_facts::locale(), std::optional<std::string>("pt-BR"));
    // LC_ALL goes before LANG even when it names no language: "C" gives no tag rather than a fall
    // back to pt-BR. The guards are destroyed in reverse order, so this one goes before the first
    // guard of LC_ALL.
    mvtest::ScopedEnv all2("LC_ALL", "C");
    EXPECT_EQ(os_facts::locale(), std::nullopt);
}

// These are literals for one platform, so a build for another processor fails here. The system
// version differs between machines and is just checked to be there.
TEST(OsFacts, FixedFactsOfThisBuild) {
    EXPECT_EQ(os_facts::platform(), "linux");
    EXPECT_EQ(os_facts::arch(), "x86_64");
    EXPECT_EQ(os_facts::family(), "unix");
    EXPECT_EQ(os_facts::os_type(), "Linux");
    EXPECT_EQ(os_facts::exe_extension(), "");
    EXPECT_FALSE(os_facts::version().empty());
}

// Each letter becomes a set of its two cases, while digits stay as they are. A leading dot is
// dropped, "*" and the empty text pass unchanged, and a bracket is wrapped in a set of its own so
// that it stands for itself.
TEST(DialogFilters, ExtensionsMatchInAnyCase) {
    struct Case {
        const char* extension;
        const char* pattern;
    } cases[] = {
        {"png", "*.[pP][nN][gG]"},
        {".JPG", "*.[jJ][pP][gG]"},
        {"tar.gz", "*.[tT][aA][rR].[gG][zZ]"},
        {"mp3", "*.[mM][pP]3"},
        {"*", "*"},
        {"", ""},
        {"a[1]", "*.[aA][[]1[]]"},
        {"\xc3\xa9t\xc3\xa9", "*.[\xc3\xa9\xc3\x89][tT][\xc3\xa9\xc3\x89]"},
    };
    for (const auto& c : cases) EXPECT_EQ(dialog_filters::pattern_for_extension(c.extension), c.pattern) << c.extension;

    const std::string png = dialog_filters::pattern_for_extension("png");
    // fnmatch answers 0 for a match and compares the whole name: "a.pngx" has a letter too many,
    // "png" lacks the dot.
    for (const char* name : {"a.png", "B.PNG", "c.Png"}) EXPECT_EQ(::fnmatch(png.c_str(), name, 0), 0) << name;
    for (const char* name : {"a.pngx", "png", "a.jpg"}) EXPECT_NE(::fnmatch(png.c_str(), name, 0), 0) << name;
    const std::string odd = dialog_filters::pattern_for_extension("a[1]");
    EXPECT_EQ(::fnmatch(odd.c_str(), "x.A[1]", 0), 0);
    // Left bare, "[1]" would be a set holding the digit 1, and "x.a1" would match.
    EXPECT_NE(::fnmatch(odd.c_str(), "x.a1", 0), 0);
}

TEST(Relaunch, StartsAProcessThatIsNoChildOfOurs) {
    mvtest::TempDir dir;
    const std::string out = (dir.path() / "facts").string();
    // The shell writes its parent, its own pid and its session, which is field 6 of its stat line.
    // The text goes to a .tmp file that is then renamed, so the reader below sees either no file
    // or the whole line.
    pid_t pid = relaunch::spawn_detached("/bin/sh", {"-c", "echo $PPID $$ $(cut -d' ' -f6 /proc/$$/stat) > " + out + ".tmp; mv " + out + ".tmp " + out});
    EXPECT_GT(pid, 0);
    std::string facts;
    // The detached process can't be waited for as a child, so its file is polled, 500 times at 10
    // ms: about five seconds.
    for (int i = 0; i < 500 && facts.empty(); ++i) {
        std::ifstream in(out);
        std::getline(in, facts);
        if (facts.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(facts.empty());
    std::istringstream fields(facts);
    pid_t parent = 0, self = 0, session = 0;
    fields >> parent >> self >> session;
    // The returned pid is that of the program itself, not of a helper process in between.
    EXPECT_EQ(self, pid);
    EXPECT_NE(parent, ::getpid());
    // In a session of its own, not ours.
    EXPECT_GT(session, 0);
    EXPECT_NE(session, ::getsid(0));
}

// The failed start has to reach the caller as an exception, even though the new process would have
// been detached. The text is that of ENOENT, number 2.
TEST(Relaunch, AProgramThatCannotStartIsAnError) {
    try {
        relaunch::spawn_detached("/no/such/program", {});
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
}

}  // namespace
