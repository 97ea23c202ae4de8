// The "test:" commands of the bridge, compiled into the test program only.
#include "shell/gtk_app.h"

#ifdef MERROWVANE_TEST_HOOKS
#include "shell/test_hooks.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>

namespace dalvern::shell::detail {

void GtkApp::run_test_hook(const std::string& name, const Json& args, const Respond& respond) {
    if (name == "queue_dialog_answer") {
        test_hooks::queue_dialog_answer(args.is_object() && args.contains("answer") ? args["answer"] : Json(nullptr));
        return respond(true, nullptr);
    }
    if (name == "drop") {
        std::vector<std::string> paths;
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
        std::fflush(stdout);
        respond(true, nullptr);
        if (args.is_object() && args.value("quit", false)) close_window();
        return;
    }
    if (name == "served") return respond(true, served_);
    respond(false, fmt::format("no test hook {}", name));
}

}  // namespace dalvern::shell::detail
#endif
