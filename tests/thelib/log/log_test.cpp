#include "thelib/log/log.h"
#include "thelib/log/logger.h"

#include "support/test_support.h"
#include "thelib/base/error.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace logger = dalvern::thelib::logger;
using dalvern::log::Level;
using logger::TimePoint;
using namespace std::chrono;

TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

// ---------------------------------------------------------------------------
// Line forms

struct LineCase {
    const char* name;
    TimePoint time;
    long offset;
    Level level;
    const char* target;
    const char* message;
    const char* expected;
};

TEST(LogFormat, FileLine) {
    const LineCase cases[] = {
        {"micro fraction, east offset", utc(2024, 10, 11, 2, 21, 41, 123'456'000), 8 * 3600, Level::Info, "dalvern",
         "main start", "2024-10-11 10:21:41.123456 +08:00 INFO dalvern: main start"},
        {"no fraction, zero offset", utc(2024, 10, 11, 2, 21, 41), 0, Level::Info, "dalvern", "x",
         "2024-10-11 02:21:41 +00:00 INFO dalvern: x"},
        {"milli fraction", utc(2024, 10, 11, 2, 21, 41, 120'000'000), 0, Level::Error, "dalvern::app", "m",
         "2024-10-11 02:21:41.120 +00:00 ERROR dalvern::app: m"},
        {"nano fraction", utc(2024, 10, 11, 2, 21, 41, 1), 0, Level::Warn, "t", "m",
         "2024-10-11 02:21:41.000000001 +00:00 WARN t: m"},
        {"nano fraction, all digits", utc(2024, 10, 11, 2, 21, 41, 123'456'789), 0, Level::Debug, "t", "m",
         "2024-10-11 02:21:41.123456789 +00:00 DEBUG t: m"},
        {"west offset crosses the year", utc(2024, 1, 1, 3, 0, 0), -5 * 3600, Level::Trace, "t", "m",
         "2023-12-31 22:00:00 -05:00 TRACE t: m"},
        {"half-hour offset", utc(2024, 3, 1, 0, 0, 0), 5 * 3600 + 30 * 60, Level::Info, "t", "m",
         "2024-03-01 05:30:00 +05:30 INFO t: m"},
        {"offset with seconds", utc(1900, 1, 1, 0, 0, 0), 5 * 3600 + 53 * 60 + 28, Level::Info, "t", "m",
         "1900-01-01 05:53:28 +05:53:28 INFO t: m"},
        {"negative offset with seconds", utc(1910, 6, 1, 12, 0, 0), -(25 * 60 + 21), Level::Info, "t", "m",
         "1910-06-01 11:34:39 -00:25:21 INFO t: m"},
        {"message kept unchanged, several lines", utc(2024, 10, 11, 2, 21, 41), 0, Level::Info, "dalvern",
         "14.5\n, Architecture: x86_64", "2024-10-11 02:21:41 +00:00 INFO dalvern: 14.5\n, Architecture: x86_64"},
        {"empty target", utc(2024, 10, 11, 2, 21, 41), 0, Level::Info, "", "m", "2024-10-11 02:21:41 +00:00 INFO : m"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(logger::format_log_line(c.time, c.offset, c.level, c.target, c.message), c.expected) << c.name;
}

TEST(LogFormat, StderrLine) {
    EXPECT_EQ(logger::format_stderr_line(Level::Info, "dalvern", "main start", false), "INFO [dalvern] main start");
    EXPECT_EQ(logger::format_stderr_line(Level::Error, "dalvern::app", "boom", false), "ERROR [dalvern::app] boom");
    EXPECT_EQ(logger::format_stderr_line(Level::Trace, "", "m", false), "TRACE [<unnamed>] m");

    // Coloured: the level word and the message are each wrapped in one colour
    // sequence and a reset; the target stays plain.
    const std::string coloured = logger::format_stderr_line(Level::Warn, "dalvern", "careful", true);
    const auto start = coloured.substr(0, coloured.find('m') + 1);
    ASSERT_TRUE(start.starts_with("\x1b[")) << coloured;
    EXPECT_EQ(coloured, start + "WARN\x1b[0m [dalvern] " + start + "careful\x1b[0m");
    // Levels are told apart by colour.
    std::set<std::string> colours;
    for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
        const std::string s = logger::format_stderr_line(l, "t", "m", true);
        colours.insert(s.substr(0, s.find('m') + 1));
    }
    EXPECT_EQ(colours.size(), 5u);
}

// ---------------------------------------------------------------------------
// Level specification

struct SpecCase {
    const char* spec;
    Level level;
    const char* target;
    bool passes;
};

TEST(LogLevelSpec, Decisions) {
    const SpecCase cases[] = {
        {"info", Level::Info, "dalvern", true},
        {"info", Level::Warn, "glib", true},
        {"info", Level::Debug, "dalvern", false},
        {"trace", Level::Trace, "anything", true},
        {"error", Level::Warn, "dalvern", false},
        {"error", Level::Error, "dalvern", true},
        {"DEBUG", Level::Debug, "dalvern", true},
        {"off", Level::Error, "dalvern", false},
        {"", Level::Error, "dalvern", false},
        // Module entries alone: every other target is off.
        {"dalvern=debug", Level::Debug, "dalvern", true},
        {"dalvern=debug", Level::Debug, "dalvern::app::actions", true},
        {"dalvern=debug", Level::Trace, "dalvern", false},
        {"dalvern=debug", Level::Error, "glib", false},
        {"dalvern=debug", Level::Error, "", false},
        // Whole segments only.
        {"dalvern=debug", Level::Error, "dalvernx", false},
        {"dalvern::app=info", Level::Error, "dalvern::application", false},
        {"dalvern::app=info", Level::Info, "dalvern::app::actions", true},
        // The longest matching module decides, whatever the order of entries.
        {"dalvern::app=trace,dalvern=error", Level::Trace, "dalvern::app::actions", true},
        {"dalvern=error,dalvern::app=trace", Level::Trace, "dalvern::app::actions", true},
        {"dalvern=error,dalvern::app=trace", Level::Warn, "dalvern::config", false},
        {"dalvern::app=off,dalvern=trace", Level::Error, "dalvern::app", false},
        // A default beside modules applies to the others.
        {"warn,dalvern=trace", Level::Warn, "glib", true},
        {"warn,dalvern=trace", Level::Info, "glib", false},
        {"info,dalvern=off", Level::Error, "dalvern::thelib::sys", false},
        {"info,dalvern=off", Level::Info, "Gtk", true},
        // A module path alone means trace for it.
        {"dalvern", Level::Trace, "dalvern::x", true},
        {"dalvern", Level::Error, "glib", false},
        // Later entries override earlier ones; blanks and empty entries are ignored.
        {"dalvern=debug,dalvern=error", Level::Warn, "dalvern", false},
        {"debug,error", Level::Warn, "x", false},
        {" dalvern = debug , warn ,", Level::Debug, "dalvern", true},
        {" dalvern = debug , warn ,", Level::Warn, "x", true},
        {"GLib-GIO=debug", Level::Debug, "GLib-GIO", true},
    };
    for (const auto& c : cases) {
        const auto spec = logger::LevelSpec::parse(c.spec);
        ASSERT_TRUE(spec.has_value()) << c.spec;
        EXPECT_EQ(spec->allows(c.level, c.target), c.passes)
            << "spec \"" << c.spec << "\", target \"" << c.target << "\", level " << static_cast<int>(c.level);
    }
}

TEST(LogLevelSpec, UnparsableTexts) {
    for (const char* text : {"dalvern=verbose", "=info", "dalvern=", "a=b=c", "dalvern::=info",
                             "::dalvern=info", "dal vern=info", "dalvern:x=info", "info/start", "info,dalvern=loud"}) {
        EXPECT_FALSE(logger::LevelSpec::parse(text).has_value()) << text;
    }
}

TEST(LogLevelSpec, EmptySpecificationLetsNothingThrough) {
    const logger::LevelSpec empty;
    for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
        EXPECT_FALSE(empty.allows(l, "dalvern"));
}

// ---------------------------------------------------------------------------
// The installed logger

// A clock the test moves by hand.
struct FakeClock {
    std::atomic<system_clock::rep> ticks{0};
    void set(TimePoint t) { ticks = time_point_cast<system_clock::duration>(t).time_since_epoch().count(); }
    std::function<system_clock::time_point()> fn() {
        return [this] { return system_clock::time_point(system_clock::duration(ticks.load())); };
    }
};

std::string read_fd(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::vector<std::string> log_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (logger::is_log_file_name(e.path().filename().string())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger::reset_for_testing();
        // Local time eight hours east of UTC for the length of the test.
        tz_.emplace("TZ", "CST-8");
        ::tzset();
        // The copy meant for standard error goes to a file of the test.
        err_write_ = ::open((dir_.path() / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ASSERT_GE(err_write_, 0);
        clock_.set(utc(2024, 10, 11, 2, 21, 41, 123'456'000));
    }
    void TearDown() override {
        logger::reset_for_testing();
        ::close(err_write_);
        tz_.reset();
        ::tzset();
    }

    logger::LoggerConfig config(std::uint64_t max_bytes = 5242880, std::size_t keep = 5) {
        logger::LoggerConfig c;
        c.dir = dir_.path() / "logs";
        c.max_bytes = max_bytes;
        c.keep = keep;
        c.stderr_fd = err_write_;
        c.clock = clock_.fn();
        return c;
    }
    std::string stderr_text() const { return mvtest::read_file(dir_.path() / "stderr.txt"); }
    fs::path logs() const { return dir_.path() / "logs"; }

    mvtest::TempDir dir_;
    std::optional<mvtest::ScopedEnv> tz_;
    FakeClock clock_;
    int err_write_ = -1;
};

TEST_F(LoggerTest, NothingIsEnabledWithoutALogger) {
    for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace})
        EXPECT_FALSE(dalvern::log::enabled(l, "dalvern"));
    EXPECT_FALSE(logger::current_log_file().has_value());
}

TEST_F(LoggerTest, RecordGoesToFileAndStandardError) {
    logger::setup_logger(config(), "info");
    DV_INFO("dalvern", "main start");
    DV_DEBUG("dalvern", "not written {}", 1);
    DV_WARN("", "no target");

    const fs::path file = logs() / "app_r2024-10-11_10-21-41.log";
    ASSERT_EQ(logger::current_log_file(), file);
    EXPECT_EQ(mvtest::read_file(file),
              "2024-10-11 10:21:41.123456 +08:00 INFO dalvern: main start\n"
              "2024-10-11 10:21:41.123456 +08:00 WARN : no target\n");
    EXPECT_EQ(stderr_text(), "INFO [dalvern] main start\nWARN [<unnamed>] no target\n");
    EXPECT_TRUE(dalvern::log::enabled(Level::Info, "glib"));
    EXPECT_FALSE(dalvern::log::enabled(Level::Debug, "dalvern"));
}

TEST(LogUrlSecrets, UserPasswordAndQueryAreMasked) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"no address here", "no address here"},
        {"https://example.org/a/b.zip", "https://example.org/a/b.zip"},
        {"https://user:pa55@example.org/a.zip", "https://***@example.org/a.zip"},
        {"https://user@example.org", "https://***@example.org"},
        {"https://example.org/a.zip?token=s3cret&x=1", "https://example.org/a.zip?***"},
        {"https://example.org/p?token=s3cret#part", "https://example.org/p?***#***"},
        {"https://example.org/p#access_token=s3cret", "https://example.org/p#***"},
        // A password holding characters that end a URL elsewhere.
        {"get http://u:p|w@h/x now", "get http://***@h/x now"},
        {"get http://u:p\"w@h/x now", "get http://***@h/x now"},
        {"get http://u:p\\w@h/x now", "get http://***@h/x now"},
        {R"({"url":"http://u:p\"w@h/x"})", R"({"url":"http://***@h/x"})"},
        // A quote that closes a text ends the user part: the "@" after it is not a URL's.
        {R"({"a":"http://h","b":"u@x"})", R"({"a":"http://h","b":"u@x"})"},
        {"ftp://u:p@host?q", "ftp://***@host?***"},
        // The last "@" of the authority ends the user part; an "@" in the path is no user.
        {"https://a@b:c@host/x", "https://***@host/x"},
        {"https://host/a@b", "https://host/a@b"},
        // Where a URL ends: quotes, blanks, backslashes; more than one in a line.
        {"Downloading file from http://u:p@h/f?k=v to \"/tmp/f?x\"",
         "Downloading file from http://***@h/f?*** to \"/tmp/f?x\""},
        {R"({"url":"https://u:p@h/f?k=v","b":"http://h2?s"})", R"({"url":"https://***@h/f?***","b":"http://h2?***"})"},
        {"String(\"https://h?a=1\")", "String(\"https://h?***\")"},
        {"see https://h?a=1\tand svn+ssh://me@host/r", "see https://h?***\tand svn+ssh://***@host/r"},
        // Not a scheme: nothing before "://", or no letter to begin it.
        {"://u:p@h?q", "://u:p@h?q"},
        {"1://u:p@h?q", "1://u:p@h?q"},
    };
    for (const auto& c : cases) EXPECT_EQ(logger::mask_url_secrets(c.in), c.out) << c.in;
}

TEST(LogUrlSecrets, OneUrlGivenWholeWithOrWithoutScheme) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"https://example.org/a.zip", "https://example.org/a.zip"},
        {"U:P@127.0.0.1:18081/x?token=T", "***@127.0.0.1:18081/x?***"},
        {"127.0.0.1:18081/x#part", "127.0.0.1:18081/x#***"},
        {"http://u:p@h", "http://***@h"},
        {"u:p|\"\\ w@h/x", "***@h/x"},
        {"http://h/a?next=http://u:p@x", "http://h/a?***"},
        {"h/a@b?c#d", "h/a@b?***#***"},
    };
    for (const auto& c : cases) EXPECT_EQ(logger::mask_url(c.in), c.out) << c.in;
}

TEST_F(LoggerTest, UrlSecretsNeverReachEitherOutput) {
    logger::setup_logger(config(), "info");
    DV_INFO("dalvern::thelib::download", "Downloading file from {} to {}", "https://me:pw@h/a?sig=1", "\"/tmp/a\"");
    const std::string expected = "Downloading file from https://***@h/a?*** to \"/tmp/a\"\n";
    const std::string file = mvtest::read_file(*logger::current_log_file());
    EXPECT_TRUE(file.ends_with(expected)) << file;
    EXPECT_EQ(stderr_text(), "INFO [dalvern::thelib::download] " + expected);
}

TEST_F(LoggerTest, ModuleSpecificationFiltersBothOutputs) {
    logger::setup_logger(config(), "dalvern=debug");
    DV_DEBUG("dalvern::app::actions", "kept");
    DV_ERROR("glib", "dropped");
    DV_ERROR("dalvernx", "dropped");
    const auto file = mvtest::read_file(*logger::current_log_file());
    EXPECT_EQ(lines_of(file).size(), 1u) << file;
    EXPECT_NE(file.find("DEBUG dalvern::app::actions: kept"), std::string::npos);
    EXPECT_EQ(stderr_text(), "DEBUG [dalvern::app::actions] kept\n");
}

TEST_F(LoggerTest, UnparsableSpecificationInstallsALoggerThatWritesNothing) {
    logger::setup_logger(config(), "dalvern=loud");
    ASSERT_TRUE(logger::current_log_file().has_value());
    DV_ERROR("dalvern", "dropped");
    dalvern::log::write(Level::Error, "dalvern", "dropped too");
    EXPECT_FALSE(dalvern::log::enabled(Level::Error, "dalvern"));
    EXPECT_EQ(mvtest::read_file(*logger::current_log_file()), "");
    EXPECT_EQ(stderr_text(), "");
}

TEST_F(LoggerTest, SecondInstallFailsAndKeepsTheFirst) {
    logger::setup_logger(config(), "info");
    const auto first = *logger::current_log_file();
    try {
        logger::setup_logger(config(), "trace");
        FAIL() << "second setup succeeded";
    } catch (const dalvern::Error& e) {
        EXPECT_STREQ(e.what(), "attempted to set a logger after the logging system was already initialized");
    }
    EXPECT_EQ(logger::current_log_file(), first);
    EXPECT_FALSE(dalvern::log::enabled(Level::Trace, "dalvern"));
    EXPECT_EQ(log_files(logs()).size(), 1u);
}

TEST_F(LoggerTest, SetupFailuresInstallNothing) {
    const fs::path file = dir_.write("plain", "data");
    struct Case {
        fs::path dir;
        const char* error;
    };
    const Case cases[] = {
        {file, "Not a directory (os error 20)"},
        {file / "logs", "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        auto cfg = config();
        cfg.dir = c.dir;
        try {
            logger::setup_logger(cfg, "info");
            ADD_FAILURE() << "setup succeeded for " << c.dir;
        } catch (const dalvern::Error& e) {
            EXPECT_STREQ(e.what(), c.error) << c.dir;
        }
        EXPECT_FALSE(logger::current_log_file().has_value());
        EXPECT_FALSE(dalvern::log::enabled(Level::Error, "dalvern"));
    }
    EXPECT_EQ(mvtest::read_file(file), "data");
}

TEST_F(LoggerTest, EveryStartBeginsANewFileEvenWithinTheSameSecond) {
    // A file of another start already holds this second's name.
    fs::create_directories(logs());
    const fs::path taken = logs() / "app_r2024-10-11_10-21-41.log";
    { std::ofstream(taken) << "older start\n"; }

    logger::setup_logger(config(), "info");
    DV_INFO("dalvern", "first");
    const auto first = *logger::current_log_file();
    logger::reset_for_testing();

    clock_.set(utc(2024, 10, 11, 2, 21, 41, 900'000'000));  // same second again
    logger::setup_logger(config(), "info");
    DV_INFO("dalvern", "second");
    const auto second = *logger::current_log_file();

    EXPECT_EQ(first.filename(), "app_r2024-10-11_10-21-42.log");
    EXPECT_EQ(second.filename(), "app_r2024-10-11_10-21-43.log");
    EXPECT_EQ(mvtest::read_file(taken), "older start\n");
    EXPECT_EQ(lines_of(mvtest::read_file(first)).size(), 1u);
    EXPECT_NE(mvtest::read_file(second).find("INFO dalvern: second"), std::string::npos);
    EXPECT_EQ(lines_of(mvtest::read_file(second)).size(), 1u);
}

TEST_F(LoggerTest, RotatesOnlyWhenTheFileHoldsMoreThanTheLimit) {
    const auto line_size = [&](const char* msg) {
        const TimePoint t = utc(2024, 10, 11, 2, 21, 41, 123'456'000);
        return logger::format_log_line(t, 8 * 3600, Level::Info, "dalvern", msg).size() + 1;
    };
    // The limit equals one record: the file holding exactly one record is not over it.
    logger::setup_logger(config(line_size("one")), "info");
    const auto first = *logger::current_log_file();
    DV_INFO("dalvern", "one");
    DV_INFO("dalvern", "two");  // file holds exactly the limit: no rotation yet
    EXPECT_EQ(logger::current_log_file(), first);
    DV_INFO("dalvern", "three");  // file holds more than the limit: a new file takes this record
    const auto second = *logger::current_log_file();

    ASSERT_NE(second, first);
    EXPECT_EQ(second.filename(), "app_r2024-10-11_10-21-42.log");
    const auto first_lines = lines_of(mvtest::read_file(first));
    ASSERT_EQ(first_lines.size(), 2u);
    EXPECT_TRUE(first_lines[1].ends_with("INFO dalvern: two"));
    EXPECT_EQ(mvtest::read_file(second), "2024-10-11 10:21:41.123456 +08:00 INFO dalvern: three\n");
    EXPECT_EQ(stderr_text(), "INFO [dalvern] one\nINFO [dalvern] two\nINFO [dalvern] three\n");
}

TEST_F(LoggerTest, KeepsOnlyTheNewestFilesOfThePattern) {
    fs::create_directories(logs());
    for (const char* old : {"app_r2020-01-01_00-00-00.log", "app_r2020-01-02_00-00-00.log",
                            "app_r2020-01-03_00-00-00.log", "app_r2020-01-04_00-00-00.log",
                            "app_r2020-01-05_00-00-00.log", "app_r2020-01-06_00-00-00.log"})
        std::ofstream(logs() / old) << "old\n";
    // Not of the pattern: never touched.
    const std::vector<std::string> foreign = {"notes.txt", "app_r2019-01-01_00-00-00.log.gz", "app_r2019.log",
                                              "app_r2019-01-01_00-00-0x.log"};
    for (const auto& name : foreign) std::ofstream(logs() / name) << "keep\n";

    logger::setup_logger(config(0, 3), "info");
    // At start: the new file and the two newest old ones.
    EXPECT_EQ(log_files(logs()), (std::vector<std::string>{"app_r2020-01-05_00-00-00.log",
                                                           "app_r2020-01-06_00-00-00.log",
                                                           "app_r2024-10-11_10-21-41.log"}));

    // A limit of 0 rotates before every record after the first of a file.
    for (int i = 0; i < 12; ++i) {
        clock_.set(utc(2024, 10, 11, 3, 0, i));
        DV_INFO("dalvern", "record {}", i);
    }
    const auto files = log_files(logs());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(logs() / files.back(), logger::current_log_file());
    EXPECT_EQ(files.back(), "app_r2024-10-11_11-00-11.log");
    EXPECT_NE(mvtest::read_file(logs() / files.back()).find("INFO dalvern: record 11"), std::string::npos);
    for (const auto& name : foreign) EXPECT_EQ(mvtest::read_file(logs() / name), "keep\n") << name;
}

TEST_F(LoggerTest, ConcurrentRecordsStayWholeAndRotationHoldsItsLimit) {
    constexpr int kThreads = 8;
    constexpr int kRecords = 200;
    constexpr std::uint64_t kLimit = 4000;
    logger::setup_logger(config(kLimit, 1000), "info");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kRecords; ++i) DV_INFO("dalvern::worker", "thread {} record {} {}", t, i, "payload");
        });
    for (auto& th : threads) th.join();

    std::set<std::string> seen;
    const auto files = log_files(logs());
    ASSERT_GT(files.size(), 1u);
    for (const auto& name : files) {
        const std::string text = mvtest::read_file(logs() / name);
        const auto lines = lines_of(text);
        ASSERT_FALSE(lines.empty()) << name;
        // Before its last record the file held no more than the limit.
        EXPECT_LE(text.size() - lines.back().size() - 1, kLimit) << name;
        for (const auto& line : lines) {
            const auto at = line.find(" INFO dalvern::worker: thread ");
            ASSERT_NE(at, std::string::npos) << line;
            ASSERT_TRUE(line.ends_with(" payload")) << line;
            seen.insert(line.substr(at));
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kRecords));
    EXPECT_EQ(lines_of(stderr_text()).size(), static_cast<std::size_t>(kThreads * kRecords));
}

TEST_F(LoggerTest, TerminalGetsColouredCopy) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(slave, &tio), 0);
    ::cfmakeraw(&tio);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &tio), 0);

    auto cfg = config();
    cfg.stderr_fd = slave;
    logger::setup_logger(cfg, "info");
    DV_WARN("dalvern", "careful");

    const std::string expected = logger::format_stderr_line(Level::Warn, "dalvern", "careful", true) + "\n";
    std::string got;
    char buf[256];
    while (got.size() < expected.size()) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, expected);
    // The file never gets colour.
    EXPECT_EQ(mvtest::read_file(*logger::current_log_file()).find('\x1b'), std::string::npos);
    logger::reset_for_testing();
    ::close(slave);
    ::close(master);
}

// Captures what the process writes to its real standard error.
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {
        saved_ = ::dup(2);
        ::dup2(::fileno(file_), 2);
    }
    ~StderrCapture() {
        restore();
        std::fclose(file_);
    }
    std::string text() {
        restore();
        std::rewind(file_);
        return read_fd(::fileno(file_));
    }

private:
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::FILE* file_;
    int saved_ = -1;
};

TEST_F(LoggerTest, SetupFromDataDirCreatesPrivateLogFolderAndReadsTheVariable) {
    const fs::path data = dir_.path() / "data" / "merrowvane";
    mvtest::ScopedEnv level(logger::kLevelVariable, "dalvern=debug");
    StderrCapture capture;
    logger::setup_from_data_dir(data);
    DV_DEBUG("dalvern::config", "loaded {}", "ui");
    DV_ERROR("glib", "dropped");
    const std::string err = capture.text();

    const fs::path logs_dir = data / "logs";
    struct stat st{};
    ASSERT_EQ(::stat(logs_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(logger::current_log_file().has_value());
    EXPECT_EQ(logger::current_log_file()->parent_path(), logs_dir);
    const std::string file = mvtest::read_file(*logger::current_log_file());
    EXPECT_TRUE(file.ends_with(" DEBUG dalvern::config: loaded ui\n")) << file;
    EXPECT_EQ(lines_of(file).size(), 1u);
    EXPECT_EQ(err, "DEBUG [dalvern::config] loaded ui\n");
}

TEST_F(LoggerTest, SetupFromDataDirDefaultsToInfo) {
    mvtest::ScopedEnv level(logger::kLevelVariable, std::nullopt);
    StderrCapture capture;
    logger::setup_from_data_dir(dir_.path());
    DV_INFO("dalvern", "main start");
    DV_DEBUG("dalvern", "hidden");
    EXPECT_EQ(capture.text(), "INFO [dalvern] main start\n");
}

// Runs in a child process: the failure line must reach no output at all.
TEST_F(LoggerTest, FailedSetupFromDataDirLeavesNoOutputAnywhere) {
    const fs::path data = dir_.write("not-a-folder", "x");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            logger::setup_from_data_dir(data);
            DV_ERROR("dalvern", "after the failure");
            std::fflush(stdout);
            std::_Exit(logger::current_log_file().has_value() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "^$");
    EXPECT_FALSE(logger::current_log_file().has_value());
    EXPECT_EQ(mvtest::read_file(data), "x");
}

// Runs in a child process: GLib's writer can be installed once per process.
TEST_F(LoggerTest, GlibMessagesGoThroughTheFacade) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto cfg = config();
            cfg.stderr_fd = 2;
            logger::setup_logger(cfg, "info,Quiet=error");
            logger::route_glib_messages();
            logger::route_glib_messages();  // a second call is harmless
            g_log("MyDomain", G_LOG_LEVEL_WARNING, "disk %s", "full");
            g_log("MyDomain", G_LOG_LEVEL_CRITICAL, "assertion failed");
            g_log("MyDomain", G_LOG_LEVEL_MESSAGE, "hello");
            g_log("MyDomain", G_LOG_LEVEL_DEBUG, "hidden debug");
            g_log("Quiet", G_LOG_LEVEL_WARNING, "hidden warning");
            g_log(nullptr, G_LOG_LEVEL_INFO, "no domain");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^WARN \\[MyDomain\\] disk full\nERROR \\[MyDomain\\] assertion failed\nINFO \\[MyDomain\\] hello\n"
        "INFO \\[<unnamed>\\] no domain\n$");
}

}  // namespace
