// The window: its creation from the window configuration and its events.
#include "shell/gtk_app.h"

namespace dalvern::shell::detail {

void GtkApp::create_window() {
    const WindowConfig& w = context_.config.window;
    // The window stays hidden until run() shows it, so the settings below apply before it first
    // appears.
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, w.title.c_str());
    gtk_window_set_default_size(window_, w.width, w.height);
    gtk_window_set_resizable(window_, w.resizable);
    gtk_window_set_decorated(window_, w.decorations);
    gtk_window_set_deletable(window_, w.closable);
    gtk_window_set_focus_on_map(window_, w.focus);
    gtk_window_set_role(window_, w.label.c_str());
    // Four bytes per pixel: a side of 32 would need 32 * 32 * 4 = 4096 bytes. With any other
    // length the icon is left unset, so the pixbuf never reads past the data.
    if (context_.icon_rgba.size() == static_cast<size_t>(AppContext::kIconSize * AppContext::kIconSize * 4)) {
        GBytes* bytes = g_bytes_new(context_.icon_rgba.data(), context_.icon_rgba.size());
        GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, AppContext::kIconSize,
                                                    AppContext::kIconSize, AppContext::kIconSize * 4);
        gtk_window_set_icon(window_, icon);
        // The window holds its own reference to the icon, and the icon one to the bytes, so only
        // the local references end here.
        g_object_unref(icon);
        g_bytes_unref(bytes);
    }
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkApp::on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkApp::on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkApp::on_window_state), this);
}

gboolean GtkApp::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (self->window_event_) self->window_event_(self->context_.config.window.label, WindowEvent::CloseRequested);
    // FALSE lets GTK go on to destroy the window, which leads to on_destroy; the handler is told
    // but can't stop it. close_window destroys the window directly and so skips this event.
    return FALSE;
}

void GtkApp::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (self->window_event_) self->window_event_(self->context_.config.window.label, WindowEvent::Destroyed);
    // Cleared after the handler has run, so a close_window task still queued finds null and does
    // nothing.
    self->window_ = nullptr;
    self->view_ = nullptr;
    // The one window is gone: the application ends.
    gtk_main_quit();
}

gboolean GtkApp::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // The event carries the full new state, so the flag is set afresh each time.
    static_cast<GtkApp*>(data)->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

}  // namespace dalvern::shell::detail
