// The bridge: messages from the page, their replies, the dispatch of commands
// to the back end, the core and the plug-ins, and events sent to the page.
#include "shell/gtk_app.h"

#include "shell/permissions.h"
#include "shell/test_hooks.h"
#include "thelib/log/log.h"

#include <fmt/format.h>

#include <memory>

namespace dalvern::shell::detail {

namespace {

// One pending reply to the page. Replies are handed to WebKit on the main
// thread only; a command that ends without answering is rejected when its last
// holder lets go, so that no promise of the page waits for ever.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string command;
    std::atomic<bool> done{false};

    ~PendingReply() {
        WebKitScriptMessageReply* r = reply;
        JSCContext* c = context;
        bool answered = done.load();
        std::string name = command;
        post_to_main([r, c, answered, name] {
            if (!answered) {
                JSCValue* v = jsc_value_new_from_json(
                    c, "{\"error\":\"the command ended without an answer\",\"ok\":false}");
                webkit_script_message_reply_return_value(r, v);
                g_object_unref(v);
                DV_ERROR(kTarget, "command {} ended without an answer", name);
            }
            webkit_script_message_reply_unref(r);
            g_object_unref(c);
        });
    }
};

Respond respond_to_page(WebKitScriptMessageReply* reply, JSCContext* context, std::string command) {
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto pending = std::make_shared<PendingReply>();
    pending->reply = reply;
    pending->context = context;
    pending->command = std::move(command);
    return [pending](bool ok, Json value) {
        if (pending->done.exchange(true)) return;
        std::string text;
        try {
            Json envelope = Json::object();
            envelope["ok"] = ok;
            if (ok) {
                envelope["value"] = std::move(value);
            } else {
                envelope["error"] = value.is_string() ? value : Json(thelib::json::to_string(value));
            }
            text = thelib::json::to_string(envelope);
        } catch (const std::exception& e) {
            Json envelope = Json::object();
            envelope["ok"] = false;
            envelope["error"] = fmt::format("the answer could not be encoded: {}", e.what());
            text = thelib::json::to_string(envelope);
        }
        // The envelope goes as its JSON text, which the page's channel parses:
        // a string crosses to the page for less than the object it spells.
        auto send = [pending, text = std::move(text)] {
            JSCValue* v = jsc_value_new_string(pending->context, text.c_str());
            webkit_script_message_reply_return_value(pending->reply, v);
            g_object_unref(v);
        };
        // An answer given on the main thread (the settings, the shell's own
        // commands) goes at once rather than after another turn of the loop.
        if (g_main_context_is_owner(g_main_context_default()))
            send();
        else
            post_to_main(std::move(send));
    };
}

}  // namespace

gboolean GtkApp::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    std::string command;
    Json args = Json::object();
    bool valid = false;
    if (gchar* json = jsc_value_to_json(value, 0)) {
        try {
            Json message = thelib::json::parse(json);
            if (message.is_object() && message.contains("cmd") && message["cmd"].is_string()) {
                command = message["cmd"].get<std::string>();
                if (message.contains("args") && !message["args"].is_null()) args = message["args"];
                valid = true;
            }
        } catch (const std::exception&) {
        }
        g_free(json);
    }
    Respond respond = respond_to_page(reply, jsc_value_get_context(value), command);
    if (!valid) {
        respond(false, "invalid message: an object {cmd, args} is expected");
        return TRUE;
    }
    try {
        self->dispatch(command, args, respond);
    } catch (const std::exception& e) {
        respond(false, std::string(e.what()));
    }
    return TRUE;
}

void GtkApp::dispatch(const std::string& command, const Json& args, Respond respond) {
    if (command.find(':') == std::string::npos) {
        // The back end's own commands need no grant.
        Respond r = respond;
#ifdef MERROWVANE_TEST_HOOKS
        r = test_hooks::reply_of(command, args, std::move(r));
#endif
        bool taken = invoke_ && invoke_(command, args, [r](bool ok, const std::string& text) { r(ok, Json(text)); });
        if (!taken) respond(false, fmt::format("command {} not found", command));
        return;
    }
#ifdef MERROWVANE_TEST_HOOKS
    if (starts_with(command, "test:")) {
        run_test_hook(command.substr(5), args, respond);
        return;
    }
#endif
    permissions::Caller caller{context_.config.window.label, page_is_local()};
    if (auto refused = permissions::refusal(command, caller)) {
        DV_WARN(kTarget, "{}", *refused);
        respond(false, *refused);
        return;
    }
    size_t colon = command.find(':');
    std::string group = command.substr(0, colon);
    std::string name = command.substr(colon + 1);
    if (group == "app" || group == "event" || group == "window" || group == "webview") {
        run_core(group, name, args, respond);
        return;
    }
    auto plugin = plugins_.find(group);
    if (plugin == plugins_.end() || !plugin->second.handle) {
        respond(false, fmt::format("Command {} is not available in this shell", command));
        return;
    }
    plugin->second.handle(*this, name, args, respond);
}

void GtkApp::emit(const std::string& event, const Json& payload) {
    std::string script = fmt::format("window.__MERROWVANE__&&window.__MERROWVANE__.dispatch({},{});",
                                     thelib::json::to_string(Json(event)), thelib::json::to_string(payload));
    post_to_main([this, script = std::move(script)] {
        if (view_)
            webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
    });
}

}  // namespace dalvern::shell::detail
