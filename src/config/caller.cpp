/*
 * Serves reads and writes of two settings documents, with JSON text in and out. A request has its
 * scope and action checked and its JSON parsed before the document's lock is taken, so an unknown
 * name or broken JSON fails without waiting. The action then runs under the lock. Loading at start
 * uses the same records but logs an Error instead of passing it on.
 */
#include "config/caller.h"

#include "config/init.h"
#include "thelib/base/error.h"
#include "thelib/json.h"
#include "thelib/log/log.h"
#include "thelib/log/redact.h"

namespace dalvern::config::caller {

namespace {

constexpr const char* kTarget = "dalvern::config::caller";

using structures::AppConfig;
using thelib::sync::Poisonable;

// Whatever is not one of the first three actions runs as set_all, which replaces the whole
// document, so the action must be checked beforehand, as route does.
Json run_action(AppConfig& config, const std::string& action, const Json& params) {
    if (action == "get") return config.get(params);
    if (action == "set") return config.set(params);
    if (action == "get_all") return config.get_all();
    return config.set_all(params);
}

void load_one(Poisonable<AppConfig>& record, const char* name) {
    auto guard = record.lock();
    if (guard.poisoned()) {
        DV_ERROR(kTarget, "Failed to lock {}: {}", name, "poisoned lock: another task failed inside");
        return;
    }
    // An Error from one document stops here, so load_user_config still goes on to the other.
    try {
        guard.run([](AppConfig& config) { config.load_from_file(); });
        DV_INFO(kTarget, "{} loaded", name);
    } catch (const Error& e) {
        DV_ERROR(kTarget, "Failed to load {}: {}", name, e.what());
    }
}

}  // namespace

std::string route(const std::string& scope, const std::string& action, const std::string& params) {
    // The params can carry settings values, so they pass through the redactor before they reach
    // the log.
    DV_DEBUG(kTarget, "config_call: scope: {}, action: {}, args: {}", scope, action, thelib::redact::params_for_log(params));
    Poisonable<AppConfig>* record;
    if (scope == "ui")
        record = &init::USER_UI_CONFIG();
    else if (scope == "file_function")
        record = &init::USER_VANE_CONFIG();
    else
        throw Error(fmt::format("Invalid scope: {}", scope));
    if (action != "get" && action != "set" && action != "get_all" && action != "set_all")
        throw Error(fmt::format("Invalid action: {}", action));

    Json args;
    try {
        args = thelib::json::parse(params);
    } catch (const Error& e) {
        throw Error(fmt::format("Failed to unpack action_params: {}", e.what()));
    }

    auto guard = thelib::sync::lock_with_retry(*record);
    if (!guard) throw Error(fmt::format("Failed to acquire lock {}", scope));
    Json answer;
    try {
        answer = guard->run([&](AppConfig& config) { return run_action(config, action, args); });
    } catch (const Error& e) {
        throw Error(fmt::format("Failed to {} config: {}", action, e.what()));
    }
    // The answer is a value of its own, so the lock is released before the text is built.
    guard.reset();
    return thelib::json::to_string(answer);
}

void load_user_config() {
    load_one(init::USER_UI_CONFIG(), "USER_UI_CONFIG");
    load_one(init::USER_VANE_CONFIG(), "USER_VANE_CONFIG");
}

}  // namespace dalvern::config::caller
