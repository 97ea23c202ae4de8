// The "test:" commands of the bridge, compiled into the test program only.
#include "shell/gtk_app.h"

#ifdef MERROWVANE_TEST_HOOKS
#include "shell/test_hooks.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace dalvern::shell {

namespace test_hooks {
namespace {

// One mutex guards both members. An action's answers enter `waiting` only while its name is in
// `actions`, and a release takes both away under one lock, so no answer is parked after the
// release that should have sent it.
struct HeldAnswers {
    std::mutex mutex;
    std::set<std::string> actions;
    std::map<std::string, std::vector<std::function<void()>>> waiting;
};

HeldAnswers& held() {
    static HeldAnswers h;
    return h;
}

// Gives an empty string when there is no usable action, which the callers treat as none named.
std::string action_arg(const Json& args) {
    if (!args.is_object()) return {};
    auto it = args.find("action");
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void hold_answers(const std::string& action) {
    std::lock_guard<std::mutex> lock(held().mutex);
    held().actions.insert(action);
}

// The answers are moved out under the lock and sent after it is dropped: the mutex is not
// recursive, so a responder that came back into these functions would deadlock. They go in the
// order they arrived. With two answers parked, the first release returns 2 and a second one
// returns 0.
std::size_t release_answers(const std::string& action) {
    std::vector<std::function<void()>> answers;
    {
        std::lock_guard<std::mutex> lock(held().mutex);
        held().actions.erase(action);
        auto it = held().waiting.find(action);
        if (it != held().waiting.end()) {
            answers = std::move(it->second);
            held().waiting.erase(it);
        }
    }
    for (auto& send : answers) send();
    return answers.size();
}

std::size_t held_answers(const std::string& action) {
    std::lock_guard<std::mutex> lock(held().mutex);
    auto it = held().waiting.find(action);
    return it == held().waiting.end() ? 0 : it->second.size();
}

// Wraps the responder of an action_call that names an action; any other command gets its own
// responder back unchanged.
Respond reply_of(const std::string& command, const Json& args, Respond respond) {
    if (command != "action_call") return respond;
    std::string action = action_arg(args);
    if (action.empty()) return respond;
    // Whether the action is held is decided when its answer comes.
    return [action, respond](bool ok, Json value) {
        {
            std::lock_guard<std::mutex> lock(held().mutex);
            if (held().actions.count(action)) {
                // The lookup and the parking share one lock, so a release on another thread comes
                // wholly before or wholly after them. The closure moves its value out when run, so
                // it is good for one call.
                held().waiting[action].push_back(
                    [respond, ok, value = std::move(value)]() mutable { respond(ok, std::move(value)); });
                return;
            }
        }
        respond(ok, std::move(value));
    };
}

}  // namespace test_hooks

namespace detail {

void GtkApp::run_test_hook(const std::string& name, const Json& args, const Respond& respond) {
    if (name == "queue_dialog_answer") {
        test_hooks::queue_dialog_answer(args.is_object() && args.contains("answer") ? args["answer"] : Json(nullptr));
        return respond(true, nullptr);
    }
    if (name == "drop") {
        std::vector<std::string> paths;
        // Entries that are not strings are left out, and a missing list still delivers a drop,
        // with no paths.
        if (args.is_object() && args.contains("paths") && args["paths"].is_array())
            for (const auto& p : args["paths"])
                if (p.is_string()) paths.push_back(p.get<std::string>());
        int x = args.value("x", 0), y = args.value("y", 0);
        deliver_drop(paths, x, y);
        return respond(true, nullptr);
    }
    if (name == "pid") return respond(true, static_cast<long>(::getpid()));
    if (name == "report") {
        // One line "report <JSON>" on standard output; {"quit": true} then closes the window.
        const Json value = args.is_object() && args.contains("value") ? args["value"] : Json(nullptr);
        std::printf("report %s\n", thelib::json::to_string(value).c_str());
        // Standard output to a pipe is buffered in blocks, so without the flush a reader would not
        // see the line until later.
        std::fflush(stdout);
        respond(true, nullptr);
        // The page is answered before the window is told to close, so that its promise is settled
        // while the page is still there.
        if (args.is_object() && args.value("quit", false)) close_window();
        return;
    }
    if (name == "served") return respond(true, served_);
    if (name == "hold_answers" || name == "release_answers" || name == "held_answers") {
        const std::string action = test_hooks::action_arg(args);
        // reply_of never holds an answer without an action name, so a hold on an empty name could
        // catch nothing.
        if (action.empty()) return respond(false, fmt::format("test:{} needs an action", name));
        if (name == "hold_answers") {
            test_hooks::hold_answers(action);
            return respond(true, nullptr);
        }
        // The parked answers are sent before this command's own answer, which carries their
        // number. This answer cannot be held itself, because dispatch passes only commands without
        // a colon through reply_of.
        if (name == "release_answers") return respond(true, test_hooks::release_answers(action));
        return respond(true, test_hooks::held_answers(action));
    }
    respond(false, fmt::format("no test hook {}", name));
}

}  // namespace detail
}  // namespace dalvern::shell
#endif
