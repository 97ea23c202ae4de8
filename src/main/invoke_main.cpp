// mv-invoke: calls the IPC dispatcher exactly as the UI does, from a terminal.
//
//   mv-invoke config_call <scope> <action> <params>
//   mv-invoke action_call <action> <params>
//   mv-invoke file_function_command_invoke <command> <params>
//
// Prints the answer text on standard output and exits 0, or the rejection text
// on standard error and exits 1. Like the application, it reads the packs of its
// own resources folder and the user's data directory, logs to the data
// directory's logs folder, and loads the catalogues, as the UI does shortly after
// start, when the call first reads one (never for the application actions that
// read none). The user's settings are loaded for config_call only.
#include "config/caller.h"
#include "functions/file/read.h"
#include "functions/tool/read.h"
#include "main/data_dir.h"
#include "main/ipc.h"
#include "main/runtime.h"
#include "main/startup.h"
#include "thelib/log/log.h"

#include <cstdio>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fputs("usage: mv-invoke config_call <scope> <action> <params>\n"
               "       mv-invoke action_call <action> <params>\n"
               "       mv-invoke file_function_command_invoke <command> <params>\n",
               stderr);
    return 2;
}

// The catalogues are loaded as the UI loads them shortly after start, but only
// once the command first reads one: most commands read neither, and reading the
// packs would cost a one-off call more than the call itself.
void load_catalogues_on_first_read() {
    using namespace dalvern;
    functions::tool::read::load_on_first_read([] {
        try {
            functions::tool::read::load_tools();
        } catch (const std::exception& e) {
            DV_ERROR("dalvern", "Failed do action `{}`: {}", "load.tools", e.what());
        }
    });
    functions::file::read::load_on_first_read([] {
        try {
            functions::file::read::load_functions();
        } catch (const std::exception& e) {
            DV_ERROR("dalvern", "Failed do action `{}`: {}", "load.file.functions", e.what());
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    using namespace dalvern;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string command = args[0];

    Json call = Json::object();
    if (command == "config_call" && args.size() == 4) {
        call = {{"scope", args[1]}, {"action", args[2]}, {"params", args[3]}};
    } else if (command == "action_call" && args.size() == 3) {
        call = {{"action", args[1]}, {"params", args[2]}};
    } else if (command == "file_function_command_invoke" && args.size() == 3) {
        call = {{"command", args[1]}, {"params", args[2]}};
    } else {
        return usage();
    }

    startup::setup_logging(/*copy_to_stderr=*/false);
    startup::prepare_data_dir();
    startup::store_app_version();
    // The user's settings are read only by config_call. The other calls leave
    // them alone: a short call would otherwise read both documents, under
    // their locks, and on a first start write them.
    if (command == "config_call") config::caller::load_user_config();
    // The application actions that read no catalogue (and the two that load
    // one themselves) start without them.
    static const std::set<std::string> kNoCatalogue = {"is.dev", "log.info", "log.error", "open.dev_tools",
                                                       "load.tools", "load.file.functions"};
    if (command == "file_function_command_invoke" || (command == "action_call" && !kNoCatalogue.count(args[1])))
        load_catalogues_on_first_read();

    // One call, waited for: its task runs on this thread rather than starting one.
    runtime::run_on_caller();
    std::promise<std::pair<bool, std::string>> done;
    auto answer = done.get_future();
    bool taken = handle_invoke(command, call, [&done](bool ok, const std::string& text) {
        done.set_value({ok, text});
    });
    if (!taken) {
        std::fprintf(stderr, "command %s not found\n", command.c_str());
        return 1;
    }
    auto [ok, text] = answer.get();
    if (ok) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        std::_Exit(0);
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    // The runtime's workers never stop; leave without running static destructors under them.
    std::_Exit(1);
}
