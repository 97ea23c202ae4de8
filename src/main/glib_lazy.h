#pragma once
// GLib for mv-invoke, loaded when it is first called (see glib_lazy.cpp).

namespace dalvern::glib_lazy {

// Loads GLib now, if it is not loaded yet, and installs the log writer handed
// to g_log_set_writer_func before. Whatever loads a library that brings GLib
// with it (GIO) calls this first, so that GLib's messages reach our log from
// the start.
void load();

}  // namespace dalvern::glib_lazy
