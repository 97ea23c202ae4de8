/*
 * Sends calls through handle_invoke and checks whether the name was taken, what the callback was
 * given and what reached the log. Handlers registered here under test. names give each way a call
 * can end, and both action_call and file_function_command_invoke reach them. Small helpers turn
 * the callback into a future with a time limit, so a lost reply fails a test instead of hanging
 * it. The Ipc fixture gives each test its own data folder and log. The tests of params_for_log
 * call it directly and need no fixture.
 */
#include "commands/command_router.h"
#include "main/ipc.h"
#include "main/runtime.h"
#include "support/test_support.h"
#include "thelib/base/error.h"
#include "thelib/log/logger.h"
#include "thelib/log/redact.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

using dalvern::CommandResult;
using dalvern::Json;
namespace logger = dalvern::thelib::logger;

// Handlers that exist only for these tests.
struct Meeting {
    // Guards arrived, which handlers on different threads and the test itself change.
    std::mutex mutex;
    std::condition_variable changed;
    // Handlers only raise this count, so a test that uses test.meet must set it back to 0 first.
    int arrived = 0;
};
// Global because the handler lambdas capture nothing and both calls must see the same object.
Meeting g_meeting;

DV_REGISTER_COMMANDS({
    {"test.echo",
     [](const Json& params) {
         CommandResult r;
         r.content = params;
         return r;
     }},
    {"test.handled_error",
     [](const Json&) {
         CommandResult r;
         r.status = "error";
         r.message = "nothing to do";
         return r;
     }},
    {"test.fails", [](const Json&) -> CommandResult { throw dalvern::Error("it went wrong"); }},
    {"test.fault", [](const Json&) -> CommandResult { throw std::logic_error("unexpected fault"); }},
    // Waits until a second call has come in as well: answers "error" when the
    // other one never arrives while this one runs.
    {"test.meet",
     [](const Json&) {
         std::unique_lock<std::mutex> lock(g_meeting.mutex);
         ++g_meeting.arrived;
         g_meeting.changed.notify_all();
         // Waiting releases the mutex, which lets the second call in. The condition is tested
         // before the first sleep, so the call that raises the count to 2 goes straight on. The 15
         // seconds are shorter than the 20 the helpers wait, so a failed meeting is reported by
         // the message below and not as a timeout.
         const bool met = g_meeting.changed.wait_for(lock, std::chrono::seconds(15), [] { return g_meeting.arrived >= 2; });
         CommandResult r;
         if (!met) {
             r.status = "error";
             r.message = "the other call never ran alongside";
         }
         return r;
     }},
})

struct Outcome {
    // What handle_invoke returned. When it is false, no reply is awaited and text stays empty.
    bool taken;
    bool ok;
    std::string text;
};

// Blocks until the reply is there, so two calls made through it never overlap. Use start() for
// calls that must run side by side.
Outcome invoke(const std::string& command, const Json& args) {
    // Shared with the callback because a late reply may come after this function has timed out and
    // returned. The callback may run once only: a second set_value would throw.
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = done->get_future();
    bool taken = dalvern::handle_invoke(command, args, [done](bool ok, const std::string& text) {
        done->set_value({ok, text});
    });
    // Leave before waiting, since a call that was not taken would use up the full 20 seconds.
    if (!taken) return {false, false, ""};
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {true, false, "(timed out)"};
    auto [ok, text] = future.get();
    return {true, ok, text};
}

// The parameters travel as JSON text inside a string, not as a nested object, so tests can also
// send broken text.
Outcome action(const std::string& name, const std::string& params) {
    return invoke("action_call", {{"action", name}, {"params", params}});
}

// Same shape as action(), but this channel reads the name from the key "command".
Outcome file_command(const std::string& name, const std::string& params) {
    return invoke("file_function_command_invoke", {{"command", name}, {"params", params}});
}

class Ipc : public ::testing::Test {
protected:
    // Must stay declared before xdg, whose initialiser reads its path. Members are destroyed in
    // reverse order, so the variable's guard goes before the folder.
    mvtest::TempDir tmp;
    mvtest::ScopedEnv xdg{"XDG_DATA_HOME", tmp.str()};

    void SetUp() override {
        logger::LoggerConfig config;
        config.dir = tmp.path() / "logs";
        config.stderr_fd = -1;
        // At level info the debug lines are left out. The test that needs them sets the logger up
        // again.
        logger::setup_logger(config, "info");
    }
    void TearDown() override { logger::reset_for_testing(); }

    // Needs a logger that is set up, because the result of current_log_file() is dereferenced
    // unchecked.
    std::string log_text() { return mvtest::read_file(*logger::current_log_file()); }
};

TEST_F(Ipc, UnknownIpcNamesAreNotTaken) {
    // One letter more than config_call: the name has to match as a whole, not just by its
    // beginning.
    EXPECT_FALSE(invoke("config_calls", Json::object()).taken);
    EXPECT_FALSE(invoke("", Json::object()).taken);
    EXPECT_EQ(log_text().find("CALL"), std::string::npos);
}

TEST_F(Ipc, MissingArgumentsAreRejectedWithoutRunning) {
    auto o = invoke("config_call", {{"scope", "ui"}, {"action", "get_all"}});
    EXPECT_FALSE(o.ok);
    // A call that was not taken would also give ok == false, but with an empty text. Finding the
    // key's name in the text proves that a reply was sent.
    EXPECT_NE(o.text.find("`params`"), std::string::npos) << o.text;
    // The key is present but holds a number, and is rejected by name just like a missing one.
    o = invoke("action_call", {{"action", 5}, {"params", "{}"}});
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.text.find("`action`"), std::string::npos) << o.text;
    EXPECT_EQ(log_text().find("CALL ACTION"), std::string::npos);
}

TEST_F(Ipc, ApplicationActionsAnswerBareValues) {
    // The answers are bare values without the content/status object of routed commands. Names are
    // case-sensitive, as IS.DEV shows, and broken parameters give the parser's message behind a
    // fixed prefix.
    struct Case {
        const char *action, *params;
        bool ok;
        const char* text;
    } cases[] = {
        {"is.dev", "{}", true, "false"},
        {"log.info", "[1,2]", true, "{}"},
        {"log.error", "null", true, "{}"},
        {"open.dev_tools", "{}", true, "{}"},
        {"is.dev", "{", false, "Failed to unpack action_params: EOF while parsing an object at line 1 column 1"},
        {"IS.DEV", "{}", false, "Unknown command: IS.DEV"},
        {"nope", "{}", false, "Unknown command: nope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        auto o = action(c.action, c.params);
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_EQ(o.text, c.text);
    }
    std::string log = log_text();
    EXPECT_NE(log.find(" INFO dalvern::app::actions: log.info: Array [Number(1), Number(2)]\n"), std::string::npos);
    EXPECT_NE(log.find(" ERROR dalvern::app::actions: log.error: Null\n"), std::string::npos);
    EXPECT_NE(log.find(" INFO dalvern: CALL ACTION: action: is.dev, params: {}\n"), std::string::npos);
    // One failed action leaves two error lines, this one from the channel and the next from the
    // action layer.
    EXPECT_NE(log.find(" ERROR dalvern: Failed to call action: nope, params: {}, error: Unknown command: nope\n"),
              std::string::npos);
    EXPECT_NE(log.find(" ERROR dalvern::app::actions: Failed do action `nope`: Unknown command: nope\n"),
              std::string::npos);
}

TEST_F(Ipc, RoutedCommandsAnswerTheResultObject) {
    // The keys go in as b, a and come out as a, b: the answer is serialised anew with sorted keys,
    // not copied from the input text.
    EXPECT_EQ(action("test.echo", R"({"b":1,"a":[]})").text,
              R"({"content":{"a":[],"b":1},"message":"","output_paths":[],"status":"ok"})");
    // A params text of null reaches the handler as null.
    EXPECT_EQ(file_command("test.echo", "null").text,
              R"({"content":null,"message":"","output_paths":[],"status":"ok"})");
    // A handled negative outcome is an answer, not a rejection.
    auto o = action("test.handled_error", "{}");
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.text, R"({"content":null,"message":"nothing to do","output_paths":[],"status":"error"})");
    // Since the call itself succeeded, status "error" must not produce a failure line in the log
    // either.
    EXPECT_EQ(log_text().find("Failed to call action: test.handled_error"), std::string::npos);
}

TEST_F(Ipc, HandlerFailuresBecomePlainRejections) {
    auto o = file_command("test.fails", "{}");
    EXPECT_FALSE(o.ok);
    // The rejection text is the exception's message alone, with no JSON around it.
    EXPECT_EQ(o.text, "it went wrong");
    // Not even an unexpected exception escapes the task.
    o = action("test.fault", "{}");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, "unexpected fault");
    std::string log = log_text();
    EXPECT_NE(log.find(" ERROR dalvern::functions::file::command_caller: Failed do file function's command caller: "
                       "test.fails, args: {}, error: it went wrong\n"),
              std::string::npos);
    EXPECT_NE(log.find(" ERROR dalvern: Failed to call command: test.fails, params: {}, error: it went wrong\n"),
              std::string::npos);
}

TEST_F(Ipc, FileFunctionWorkersMayRunNoProgramButXattr) {
    // The rows also fix the order of the checks. An empty name and a refused shell name are
    // reported although their parameters are broken, so the name is judged before the text is
    // parsed. shell.xattr.x is refused, so the exception covers the exact name only. Shell.ls
    // misses the case-sensitive prefix and fails later as an unknown command.
    struct Case {
        const char *command, *params, *text;
    } refused[] = {
        {"", "not json", "file function's command caller name is empty"},
        {"shell.ls", "{}", "shell command is not allowed"},
        {"shell.", "{}", "shell command is not allowed"},
        {"shell.xattr.x", "{", "shell command is not allowed"},
        {"Shell.ls", "{}", "Unknown command: Shell.ls"},
        {"shel", "{}", "Unknown command: shel"},
        {"test.echo", "{", "Failed to unpack command_params: EOF while parsing an object at line 1 column 1"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.command);
        auto o = file_command(c.command, c.params);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.text, c.text);
    }
    // shell.xattr reaches the router and runs the program (which complains about
    // its missing arguments, but is not refused).
    auto o = file_command("shell.xattr", "{}");
    // Only the refusal is ruled out; whether the program succeeds is left open.
    EXPECT_NE(o.text, "shell command is not allowed");
    // Tool workers go through action_call, which filters nothing.
    o = action("shell.true", "{}");
    EXPECT_TRUE(o.ok) << o.text;
}

struct Reply {
    // Filled in inside the callback, so it names the replying thread and not the one that reads
    // the future.
    std::thread::id thread;  // the thread that replied
    bool ok = false;
    std::string text;
};

// Hands one call to the dispatcher and answers at once with the future reply.
std::future<Reply> start(const std::string& command, const Json& args) {
    auto reply = std::make_shared<std::promise<Reply>>();
    auto future = reply->get_future();
    // The expectation does not stop the test. If the call is not taken, no reply comes and await()
    // reports a timeout.
    EXPECT_TRUE(dalvern::handle_invoke(command, args, [reply](bool ok, const std::string& text) {
        reply->set_value({std::this_thread::get_id(), ok, text});
    })) << command;
    return future;
}

// get() uses the future up, so each one can be awaited successfully only once.
Reply await(std::future<Reply>& reply) {
    if (reply.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {{}, false, "(timed out)"};
    return reply.get();
}

// Both calls are handed over from this thread, and each waits inside its handler
// for the other: they only both end "ok" when the dispatcher returns at once and
// the runtime runs the two at the same time.
TEST_F(Ipc, AsyncCallsRunAtTheSameTime) {
    {
        std::lock_guard<std::mutex> lock(g_meeting.mutex);
        // Without this a repeated run in the same process would start at 2, and a lone call would
        // pass without meeting anyone.
        g_meeting.arrived = 0;
    }
    auto a = start("action_call", {{"action", "test.meet"}, {"params", "{}"}});
    // The first call raises the count to 1 and waits; this one raises it to 2 and wakes it. Using
    // the other channel shows that calls from both can overlap.
    auto b = start("file_function_command_invoke", {{"command", "test.meet"}, {"params", "{}"}});
    const Reply first = await(a), second = await(b);
    const std::string answer = R"({"content":null,"message":"","output_paths":[],"status":"ok"})";
    EXPECT_EQ(first.text, answer);
    EXPECT_EQ(second.text, answer);
    EXPECT_TRUE(first.ok && second.ok);
}

// The settings call replies before handle_invoke returns, on the thread that
// called it; the two other channels reply later, from a runtime thread.
TEST_F(Ipc, ConfigCallRunsOnTheCallersThread) {
    const std::thread::id here = std::this_thread::get_id();
    struct Case {
        const char* command;
        Json args;
        bool ok;
        const char* text;
    };
    // One accepted and one rejected call, since both kinds of reply have to come on the calling
    // thread.
    const Case config_calls[] = {
        {"config_call", {{"scope", "ui"}, {"action", "set"}, {"params", R"({"lang":"en"})"}}, true, R"({"lang":"en"})"},
        {"config_call", {{"scope", "x"}, {"action", "get"}, {"params", "[]"}}, false, "Invalid scope: x"},
    };
    for (const Case& c : config_calls) {
        SCOPED_TRACE(c.args.dump());
        auto future = start(c.command, c.args);
        // A wait of zero seconds only looks at the state: the reply must already be there when
        // start() returns.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        const Reply reply = future.get();
        EXPECT_EQ(reply.thread, here);
        EXPECT_EQ(reply.ok, c.ok);
        EXPECT_EQ(reply.text, c.text);
    }

    // This local hides the helper function action() for the rest of the test.
    auto action = start("action_call", {{"action", "test.echo"}, {"params", "{}"}});
    auto command = start("file_function_command_invoke", {{"command", "test.echo"}, {"params", "{}"}});
    for (auto* future : {&action, &command}) {
        const Reply reply = await(*future);
        EXPECT_TRUE(reply.ok) << reply.text;
        EXPECT_NE(reply.thread, here);
    }
}

TEST(ParamsForLog, SecretsAndWholeFilesStayOutOfTheLog) {
    using dalvern::thelib::redact::params_for_log;
    // Every header value is masked, X as well as Authorization, while the header names stay
    // readable.
    EXPECT_EQ(params_for_log(R"({"url":"u","headers":{"Authorization":"Bearer x","X":"y"}})"),
              R"({"headers":{"Authorization":"***","X":"***"},"url":"u"})");
    // The real line break becomes a backslash and an n, which keeps the log entry on one line.
    EXPECT_EQ(params_for_log("{\"a\":\n1}"), "{\"a\":\\n1}");
    std::string big = R"({"content":")" + std::string(5000, 'x') + R"("})";
    std::string shown = params_for_log(big);
    EXPECT_LT(shown.size(), 1100u);
    // The text is 12 characters before the x's, 5000 of them and 2 after: 5014. The size given is
    // that of the input, not of the shortened text.
    EXPECT_NE(shown.find("(5014 bytes in all)"), std::string::npos) << shown.substr(1000);
    EXPECT_EQ(params_for_log("{}"), "{}");
}

TEST(ParamsForLog, HeaderValuesAreMaskedHoweverTheKeyIsWritten) {
    using dalvern::thelib::redact::params_for_log;
    struct Case {
        const char* params;
        const char* shown;
    };
    const Case cases[] = {
        {R"({"head\u0065rs":{"Authorization":"Bearer x"}})", R"({"headers":{"Authorization":"***"}})"},
        {R"({"\u0068\u0065aders":{"Cookie":"id=1"},"url":"u"})", R"({"headers":{"Cookie":"***"},"url":"u"})"},
        {R"({"Headers":{"X":"y"}})", R"({"Headers":{"X":"***"}})"},
        {R"([{"a":{"headers":{"X":"y"}}}])", R"([{"a":{"headers":{"X":"***"}}}])"},
        {R"({"headers":"Bearer x"})", R"({"headers":"***"})"},
        {R"({"headers":null})", R"({"headers":null})"},
        // An escape elsewhere is shown decoded, so that no URL hides behind it
        // (the logger masks it in every line); under a URL's key it is masked here.
        {R"({"a":"https:\/\/u:p\u0040h\/f"})", R"({"a":"https://u:p@h/f"})"},
        {R"({"url":"https:\/\/u:p\u0040h\/f"})", R"({"url":"https://***@h/f"})"},
        // A URL without a scheme, as HTTP clients take it, under any key naming a URL.
        {R"({"url":"U:P@127.0.0.1:18081/x?token=T#f"})", R"({"url":"***@127.0.0.1:18081/x?***#***"})"},
        {R"({"Release_URL":"u:p@h"})", R"({"Release_URL":"***@h"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(params_for_log(c.params), c.shown) << c.params;
    // Text that is not JSON is not shown at all.
    const std::string broken = R"({"headers":{"Authorization":"Bearer x")";
    // Both closing braces are missing. Only the length is told: 12 bytes up to the inner brace, 15
    // for the quoted name, 1 for the colon and 10 for the quoted value make 38.
    EXPECT_EQ(params_for_log(broken), "(not valid JSON, 38 bytes)");
    EXPECT_EQ(params_for_log(""), "(not valid JSON, 0 bytes)");
}

TEST_F(Ipc, SecretsStayOutOfEveryCallLine) {
    // SetUp has already started a logger at level info, which would leave out the debug lines
    // checked below.
    logger::reset_for_testing();
    logger::LoggerConfig config;
    config.dir = tmp.path() / "debug-logs";
    config.stderr_fd = -1;
    logger::setup_logger(config, "debug");
    const std::string escaped = R"({"url":"https:\/\/me:pw@h\/f?sig=abc","head\u0065rs":{"Authorization":"Bearer tok"}})";
    EXPECT_TRUE(action("test.echo", escaped).ok);
    EXPECT_TRUE(file_command("test.echo", escaped).ok);
    // The last brace is missing, so this fails at parsing and the handler never runs. The next
    // call has valid text and fails inside the handler, which covers both error paths.
    EXPECT_FALSE(action("test.fails", R"({"headers":{"Authorization":"Bearer tok"})").ok);
    EXPECT_FALSE(file_command("test.fails", R"({"headers":{"Authorization":"Bearer tok"}, "url":"https://me:pw@h?sig=abc"})").ok);
    // The settings call's debug line too, for a valid and a broken parameter text.
    invoke("config_call", {{"scope", "ui"}, {"action", "get"}, {"params", R"({"url":"https://me:pw@h/f?sig=abc"})"}});
    // The replies of the two settings calls are not checked; they are made only for the lines they
    // log.
    invoke("config_call", {{"scope", "ui"}, {"action", "set"}, {"params", R"({"headers":{"Authorization":"Bearer tok")"}});
    const std::string log = log_text();
    EXPECT_NE(log.find(" DEBUG dalvern::config::caller: config_call: scope: ui, action: set, args: (not valid JSON, "),
              std::string::npos) << log;
    // Every line of the calls was written, the router's debug line among them...
    EXPECT_NE(log.find(" INFO dalvern: CALL ACTION: action: test.echo, params: "), std::string::npos);
    EXPECT_NE(log.find(" DEBUG dalvern::commands::command_router: route - command: test.echo, params: "),
              std::string::npos);
    EXPECT_NE(log.find(" DEBUG dalvern::functions::file::command_caller: "), std::string::npos);
    EXPECT_NE(log.find(" ERROR dalvern: Failed to call action: test.fails, params: (not valid JSON, "),
              std::string::npos);
    // Shows that the URL was written in masked form and not simply left out. Without such positive
    // checks an empty log would pass the search for secrets.
    EXPECT_NE(log.find("https://***@h/f?***"), std::string::npos) << log;
    // ...and no secret reached any of them.
    for (const char* secret : {"Bearer", "tok", "me:pw", "sig=abc"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

}  // namespace
