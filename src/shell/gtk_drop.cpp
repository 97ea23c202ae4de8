// Files dragged onto the window from outside: taken before WebKit sees them and
// handed to the page as one "drag-drop" event.
#include "shell/gtk_app.h"

#include "thelib/log/log.h"

namespace dalvern::shell::detail {

namespace {

constexpr const char* kDragDropEvent = "drag-drop";

}  // namespace

// Tells whether the drop handlers should take a drag. The source widget is known only for drags
// begun in this process, and a drag from elsewhere must also offer a URI list, so plain text from
// another program is left to WebKit.
bool GtkApp::is_external_file_drag(GdkDragContext* ctx) const {
    if (gtk_drag_get_source_widget(ctx) != nullptr) return false;  // a drag inside the page
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    return false;
}

gboolean GtkApp::on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (!self->is_external_file_drag(ctx)) return FALSE;
    // Marks the drag as taken; the copy status tells the source that a drop is possible here, and
    // stopping the signal keeps later handlers from answering differently.
    self->drag_is_ours_ = true;
    gdk_drag_status(ctx, GDK_ACTION_COPY, time);
    g_signal_stop_emission_by_name(widget, "drag-motion");
    return TRUE;
}

void GtkApp::on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    // The flag stays set here, since GTK also sends a leave just before a drop, so a leave doesn't
    // mean the drag was given up.
    if (self->drag_is_ours_ && self->is_external_file_drag(ctx)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean GtkApp::on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (!self->is_external_file_drag(ctx)) return FALSE;
    self->drag_is_ours_ = true;
    // Only asks for the data. It arrives later in on_drag_data_received, which also finishes the
    // drag.
    gtk_drag_get_data(widget, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
    g_signal_stop_emission_by_name(widget, "drag-drop");
    return TRUE;
}

void GtkApp::on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* selection,
                                   guint, guint time, gpointer data) {
    auto* self = static_cast<GtkApp*>(data);
    if (!self->drag_is_ours_ || !self->is_external_file_drag(ctx)) return;
    // Cleared so that one drop is delivered once and later data must be claimed again.
    self->drag_is_ours_ = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        for (gchar** u = uris; *u; ++u) {
            // Null for a URI that is not a local file, which is then left out: one file and one
            // web link give one path.
            if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                paths.emplace_back(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
    }
    // Success means at least one path was read. The FALSE tells the source not to delete its
    // files, as this is a copy.
    gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
    self->deliver_drop(paths, x, y);
}

void GtkApp::deliver_drop(const std::vector<std::string>& paths, int x, int y) {
    Json list = Json::array();
    for (const auto& p : paths) list.push_back(p);  // the names' own bytes
    DV_INFO(kTarget, "files dropped: {}", thelib::json::to_string(list));
    emit(kDragDropEvent, Json{{"paths", list}, {"position", position_json(x, y)}});
}

}  // namespace dalvern::shell::detail
