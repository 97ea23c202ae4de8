// The core's commands: app, event, window and webview.
#include "shell/gtk_app.h"

#include "thelib/base/error.h"

#include <fmt/format.h>

namespace dalvern::shell::detail {

namespace {

// A null monitor becomes JSON null, so callers can pass on what GDK returned. GDK gives the
// geometry in application pixels: a 3840 x 2160 screen at scale 2 is reported as 1920 x 1080 with
// scaleFactor 2.
Json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return Json{{"name", model ? Json(model) : Json(nullptr)},
                {"position", position_json(geometry.x, geometry.y)},
                {"scaleFactor", scale},
                {"size", size_json(geometry.width, geometry.height)}};
}

}  // namespace

// Each command that is recognised answers and returns at once; a name that no branch matches falls
// through to the refusal at the end, so a request gets one answer. dispatch has already checked
// the permissions and the group.
void GtkApp::run_core(const std::string& group, const std::string& name, const Json& args, const Respond& respond) {
    const PackageInfo& package = context_.config.package;
    if (group == "app") {
        if (name == "name") return respond(true, package.product_name);
        if (name == "version") return respond(true, package.version);
        if (name == "shell_version")
            return respond(true, fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                             webkit_get_micro_version()));
    } else if (group == "event") {
        // Throws when the name is missing or empty, and on_script_message turns the exception into
        // a rejected reply. Once it has returned, args is known to be an object, which the emit
        // branch relies on when it looks up the target and payload.
        auto event_name = [&]() -> std::string {
            if (!args.is_object() || !args.contains("event") || !args["event"].is_string() ||
                args["event"].get<std::string>().empty())
                throw Error("invalid args `event`: expected a non-empty string");
            return args["event"].get<std::string>();
        };
        if (name == "listen") {
            // Called for its check alone; the name is not stored. No table of listeners is kept
            // here, as emit hands events to the page's own dispatch.
            event_name();
            // fetch_add returns the value before the increment, so no two listen calls share a
            // number, even from different threads.
            return respond(true, next_listener_.fetch_add(1));
        }
        if (name == "unlisten") {
            event_name();
            return respond(true, nullptr);
        }
        if (name == "emit" || name == "emit_to") {
            std::string event = event_name();
            if (name == "emit_to") {
                std::string target = args.contains("target") && args["target"].is_string()
                                         ? args["target"].get<std::string>()
                                         : std::string();
                // There is one window, so an event for another label, or without a target, has no
                // receiver. It is answered as a success and nothing is sent.
                if (target != context_.config.window.label) return respond(true, nullptr);
            }
            // emit hands the script over to run on the main thread, so a successful answer does
            // not mean that a listener has run.
            emit(event, args.contains("payload") ? args["payload"] : Json(nullptr));
            return respond(true, nullptr);
        }
    } else if (group == "window") {
        return run_window_command(name, respond);
    } else if (group == "webview") {
        // The commands below read the view's allocation or its inspector, so a closed window is
        // refused first.
        if (!view_) return respond(false, "the window is closed");
        if (name == "list")
            return respond(true, Json::array({Json{{"label", context_.config.window.label},
                                                   {"windowLabel", context_.config.window.label}}}));
        GtkAllocation a{};
        gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
        if (name == "position") return respond(true, position_json(a.x, a.y));
        if (name == "size") return respond(true, size_json(a.width, a.height));
        if (name == "toggle_devtools") {
#ifdef MERROWVANE_DEBUG
            WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
            // The inspector has a view of its own only while it is open, so a null here means it
            // is to be shown. Builds without MERROWVANE_DEBUG answer success and do nothing.
            if (webkit_web_inspector_get_web_view(inspector))
                webkit_web_inspector_close(inspector);
            else
                webkit_web_inspector_show(inspector);
#endif
            return respond(true, nullptr);
        }
    }
    respond(false, fmt::format("Command {}:{} is not available in this shell", group, name));
}

// Answers questions about the one window from GTK's live state, from the configuration where GTK
// is not asked, and from the shell's own fullscreen flag. Apart from the maximize toggle, the
// commands only read.
void GtkApp::run_window_command(const std::string& name, const Respond& respond) {
    if (!window_) return respond(false, "the window is closed");
    GtkWindow* w = window_;
    // Null until the window is realized. The commands that use it then answer zeros, false or null
    // instead of passing the null to GDK.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    if (name == "list") return respond(true, Json::array({context_.config.window.label}));
    // GTK returns null for a window without a title, which must not reach the std::string
    // constructor.
    if (name == "title") return respond(true, std::string(gtk_window_get_title(w) ? gtk_window_get_title(w) : ""));
    // Reports the configured theme, not the desktop's present one.
    if (name == "theme") return respond(true, context_.config.window.dark_theme ? "dark" : "light");
    if (name == "scale_factor") return respond(true, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
    if (name == "inner_size") {
        // Measures the web view rather than the window, so anything GTK lays out around the page
        // is not counted.
        GtkAllocation a{};
        gtk_widget_get_allocation(GTK_WIDGET(view_), &a);
        return respond(true, size_json(a.width, a.height));
    }
    if (name == "outer_size" || name == "outer_position") {
        // Unlike the inner size, the frame extents take in the window manager's border and title
        // bar where there are any. The rectangle starts at zero, which is the answer when there is
        // no GDK window.
        GdkRectangle frame{};
        if (gdk) gdk_window_get_frame_extents(gdk, &frame);
        return respond(true, name == "outer_size" ? size_json(frame.width, frame.height) : position_json(frame.x, frame.y));
    }
    if (name == "inner_position") {
        int x = 0, y = 0;
        // The origin is that of the window's own area in root coordinates. With a 30 pixel title
        // bar drawn by the window manager and the frame at (100, 100), this gives a y of 130 where
        // outer_position gives 100.
        if (gdk) gdk_window_get_origin(gdk, &x, &y);
        return respond(true, position_json(x, y));
    }
    if (name == "is_fullscreen") return respond(true, fullscreen_);
    if (name == "is_minimized")
        return respond(true, gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (name == "is_maximized") return respond(true, static_cast<bool>(gtk_window_is_maximized(w)));
    if (name == "is_focused") return respond(true, static_cast<bool>(gtk_window_is_active(w)));
    if (name == "is_decorated") return respond(true, static_cast<bool>(gtk_window_get_decorated(w)));
    if (name == "is_resizable") return respond(true, static_cast<bool>(gtk_window_get_resizable(w)));
    // Both must hold: the configuration allows it and the window can be resized at this moment.
    if (name == "is_maximizable") return respond(true, context_.config.window.maximizable && gtk_window_get_resizable(w));
    if (name == "is_minimizable") return respond(true, context_.config.window.minimizable);
    if (name == "is_closable") return respond(true, static_cast<bool>(gtk_window_get_deletable(w)));
    if (name == "is_visible") return respond(true, static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))));
    if (name == "is_enabled") return respond(true, static_cast<bool>(gtk_widget_is_sensitive(GTK_WIDGET(w))));
    if (name == "current_monitor")
        return respond(true, gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : Json(nullptr));
    // A display may have no primary monitor; monitor_json then answers null.
    if (name == "primary_monitor") return respond(true, monitor_json(gdk_display_get_primary_monitor(display)));
    if (name == "available_monitors") {
        Json list = Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return respond(true, list);
    }
    if (name == "cursor_position") {
        int x = 0, y = 0;
        // The position is in root coordinates, not relative to the window. Without a seat the
        // answer stays (0, 0).
        if (GdkSeat* seat = gdk_display_get_default_seat(display))
            gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        return respond(true, position_json(x, y));
    }
    if (name == "toggle_maximize_internal") {
        // The maximized state is tested before the configuration, so a window that is already
        // maximized can be restored even where maximizing is not allowed.
        if (gtk_window_is_maximized(w))
            gtk_window_unmaximize(w);
        else if (context_.config.window.maximizable)
            gtk_window_maximize(w);
        return respond(true, nullptr);
    }
    respond(false, fmt::format("Command window:{} is not available in this shell", name));
}

}  // namespace dalvern::shell::detail
