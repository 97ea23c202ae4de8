// The shell's plug-ins: process control, operating-system facts, the clipboard,
// native file dialogs and self-update.
#include "main/runtime.h"
#include "shell/dialog_filters.h"
#include "shell/os_facts.h"
#include "shell/relaunch.h"
#include "shell/shell.h"
#include "shell/test_hooks.h"
#include "shell/updater.h"
#include "thelib/base/error.h"
#include "thelib/log/log.h"
#include "thelib/shell.h"

#include <gtk/gtk.h>

#include <fmt/format.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

namespace dalvern::shell {

namespace {

constexpr const char* kTarget = "dalvern::shell";

// Answer for a command that reached its plug-in but has no branch there. The text is turned into a
// JSON string, the form in which Respond carries errors: ("os", "uptime") gives "Command os:uptime
// is not available in this shell".
Json not_available(const std::string& group, const std::string& name) {
    return fmt::format("Command {}:{} is not available in this shell", group, name);
}

// Answers the fallback when the arguments are no object, the key is absent or its value is not a
// string. A wrong type is thus treated like a missing argument and not reported, while an empty
// string that was sent is kept as it is.
std::string string_arg(const Json& args, const char* key, const std::string& fallback = "") {
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return fallback;
}

// True only for a JSON `true`. The string "true", the number 1 and a missing key all read as
// false.
bool bool_arg(const Json& args, const char* key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

#ifdef MERROWVANE_TEST_HOOKS
namespace test_hooks {
namespace {
// Guards `answers`. Both functions below hold it for their whole body, so no answer is handed to
// two dialogs.
std::mutex answers_mutex;
std::deque<Json> answers;
}  // namespace

void queue_dialog_answer(Json answer) {
    std::lock_guard<std::mutex> lock(answers_mutex);
    answers.push_back(std::move(answer));
}

// An empty queue gives nullopt, on which show_dialog goes on to open a real dialog.
std::optional<Json> take_dialog_answer() {
    std::lock_guard<std::mutex> lock(answers_mutex);
    if (answers.empty()) return std::nullopt;
    Json a = std::move(answers.front());
    answers.pop_front();
    return a;
}
}  // namespace test_hooks
#endif

// ---------------------------------------------------------------------------

Plugin process_plugin() {
    return Plugin{"process", [](App& app, const std::string& name, const Json&, Respond respond) {
                      if (name == "restart") {
                          try {
                              // The new process is started before anything is closed, so a failed
                              // start leaves the window open and the page gets the error text. For
                              // a short time the old and the new process can both be running.
                              pid_t pid = relaunch::spawn_detached(app.exe_path(), app.relaunch_args());
                              DV_INFO(kTarget, "restarting: started {} as process {}", app.exe_path(), pid);
                          } catch (const std::exception& e) {
                              return respond(false, fmt::format("Failed to restart: {}", e.what()));
                          }
                          // Answer before closing: once the shutdown has begun, the page may no
                          // longer be there to receive it.
                          respond(true, nullptr);
                          app.close_window();
                          return;
                      }
                      if (name == "exit") {
                          respond(true, nullptr);
                          app.close_window();
                          return;
                      }
                      respond(false, not_available("process", name));
                  }};
}

Plugin os_plugin() {
    return Plugin{"os", [](App&, const std::string& name, const Json&, Respond respond) {
                      if (name == "platform") return respond(true, os_facts::platform());
                      if (name == "arch") return respond(true, os_facts::arch());
                      if (name == "family") return respond(true, os_facts::family());
                      if (name == "os_type") return respond(true, os_facts::os_type());
                      if (name == "version") return respond(true, os_facts::version());
                      if (name == "exe_extension") return respond(true, os_facts::exe_extension());
                      if (name == "hostname") return respond(true, os_facts::hostname());
                      if (name == "locale") {
                          // An undetermined locale is no failure; the page gets ok with null.
                          auto locale = os_facts::locale();
                          return respond(true, locale ? Json(*locale) : Json(nullptr));
                      }
                      respond(false, not_available("os", name));
                  }};
}

Plugin clipboard_plugin() {
    return Plugin{"clipboard", [](App&, const std::string& name, const Json& args, Respond respond) {
                      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
                      if (name == "read_text") {
                          // GTK delivers the text later through a C callback that takes a single
                          // pointer, so the responder moves to the heap. The callback owns it and
                          // deletes it after answering; without the delete each read would leak
                          // one. `respond` must not be used here after the move, hence the plain
                          // return below.
                          auto* pending = new Respond(std::move(respond));
                          gtk_clipboard_request_text(
                              clipboard,
                              [](GtkClipboard*, const gchar* text, gpointer data) {
                                  // GTK passes a null text when the clipboard holds none or the
                                  // read fails. Both reach the page as ok with null.
                                  auto* r = static_cast<Respond*>(data);
                                  (*r)(true, text ? Json(thelib::shell::to_utf8_lossy(text)) : Json(nullptr));
                                  delete r;
                              },
                              pending);
                          return;
                      }
                      if (name == "write_text") {
                          // A missing or non-string "text" becomes an empty string and the command
                          // still succeeds.
                          std::string text = string_arg(args, "text");
                          // The length is in bytes, not characters ("é" in UTF-8 counts as 2). GTK
                          // makes its own copy, so the local string may end with this call.
                          gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
                          return respond(true, nullptr);
                      }
                      if (name == "clear") {
                          gtk_clipboard_clear(clipboard);
                          return respond(true, nullptr);
                      }
                      respond(false, not_available("clipboard", name));
                  }};
}

// ---------------------------------------------------------------------------
// File dialogs

namespace {

// What must outlive show_dialog until the user answers. It is allocated there, holds the one
// reference to the dialog, and is released together with it in on_dialog_response. `multiple` is
// kept because it decides the shape of the answer: an array of paths or a single path.
struct DialogRequest {
    GtkFileChooserNative* dialog;
    Respond respond;
    bool multiple;
};

// Turns args.filters, a list of {name, extensions}, into chooser filters. Malformed parts are
// skipped one by one, so one bad extension does not cost the filter its good ones. The contains
// check has to come first, since operator[] on a const Json must not be given an absent key.
void add_filters(GtkFileChooser* chooser, const Json& args) {
    if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
    for (const Json& f : args["filters"]) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        std::string name = string_arg(f, "name");
        gtk_file_filter_set_name(filter, name.c_str());
        // Records whether at least one pattern was added. A filter without patterns would match no
        // file and show the user an empty list.
        bool any = false;
        if (f.contains("extensions") && f["extensions"].is_array()) {
            for (const Json& e : f["extensions"]) {
                if (!e.is_string()) continue;
                std::string pattern = dialog_filters::pattern_for_extension(e.get<std::string>());
                if (pattern.empty()) continue;
                gtk_file_filter_add_pattern(filter, pattern.c_str());
                any = true;
            }
        }
        if (!any) {
            // A new filter carries only a floating reference that nobody owns yet. Sinking it
            // makes that reference ours and the unref then frees the filter.
            g_object_unref(g_object_ref_sink(filter));
            continue;
        }
        // The chooser sinks the floating reference and owns the filter from here on.
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

// Points the chooser at `path`, which may be a folder, an existing file or a name yet to be
// created. With /data/out/a.txt, where /data/out exists, the chooser starts in /data/out; a save
// dialog then proposes "a.txt", and an open dialog selects the file if it is there. When nothing
// of the path exists, an open dialog keeps GTK's own starting folder.
void set_default_path(GtkFileChooser* chooser, const std::string& path, bool save) {
    if (path.empty()) return;
    // The overloads taking an error code report an unreadable or missing path as false instead of
    // throwing, so a bad default path cannot stop the dialog.
    std::error_code ec;
    std::filesystem::path p(path);
    if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
        return;
    }
    if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    // A save dialog takes the name even if no such file exists, since it is only a proposal.
    // set_filename, used for opening, selects an entry and so needs an existing file.
    if (save && p.has_filename()) {
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (std::filesystem::exists(p, ec)) {
        gtk_file_chooser_set_filename(chooser, p.c_str());
    }
}

// Runs on the main thread when the user closes the dialog, and ends the request's life. Any
// response but ACCEPT, such as Cancel, leaves the answer null and still reports ok, so the page
// tells a cancelled dialog by the null and not by an error.
void on_dialog_response(GtkNativeDialog*, gint response, gpointer data) {
    auto* request = static_cast<DialogRequest*>(data);
    Json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(request->dialog);
        if (request->multiple) {
            // With `multiple` the answer is an array even for a single chosen file. GTK hands over
            // both the list and its strings, so each string is freed in the loop and the list
            // nodes after it.
            answer = Json::array();
            GSList* names = gtk_file_chooser_get_filenames(chooser);
            for (GSList* n = names; n; n = n->next) {
                // File names as the system has them, UTF-8 or not.
                answer.push_back(std::string(static_cast<char*>(n->data)));
                g_free(n->data);
            }
            g_slist_free(names);
        } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            answer = std::string(name);
            g_free(name);
        }
    }
    // The answer goes out first, then the dialog's reference is dropped and the request deleted.
    // The delete must be last, because both lines before it read the request.
    request->respond(true, answer);
    g_object_unref(request->dialog);
    delete request;
}

// Sets up a native chooser, shows it and returns at once; the answer comes later through
// on_dialog_response. "directory" and "multiple" are ignored for saving, which always asks for one
// file.
void show_dialog(App& app, bool save, const Json& args, Respond respond) {
    const bool directory = !save && bool_arg(args, "directory");
    const bool multiple = !save && bool_arg(args, "multiple");
#ifdef MERROWVANE_TEST_HOOKS
    // A queued answer replaces the dialog entirely and is passed on as it is, with no check
    // against `multiple` or `directory`.
    if (auto queued = test_hooks::take_dialog_answer()) return respond(true, *queued);
#endif
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    std::string title = string_arg(args, "title", save ? "Save File" : (directory ? "Open Folder" : "Open File"));
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), GTK_WINDOW(app.native_window()), action, save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    // Limits the choice to local files, which have a path; the response handler reads paths, not
    // URIs.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // File patterns have no use when folders are being picked, so "filters" is ignored then.
    if (!directory) add_filters(chooser, args);
    set_default_path(chooser, string_arg(args, "defaultPath"), save);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // From here the request owns the responder, and the signal handler is what frees the request.
    // It is connected before the dialog is shown, so no response can be missed.
    auto* request = new DialogRequest{dialog, std::move(respond), multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

Plugin dialog_plugin() {
    return Plugin{"dialog", [](App& app, const std::string& name, const Json& args, Respond respond) {
                      if (name == "open") return show_dialog(app, false, args, std::move(respond));
                      if (name == "save") return show_dialog(app, true, args, std::move(respond));
                      respond(false, not_available("dialog", name));
                  }};
}

// ---------------------------------------------------------------------------
// Self-update

namespace {

// Shared by the updater plug-in's handler and its background tasks, which hold it through a
// shared_ptr. `updater` and `current` are set while the plug-in is built and only read afterwards,
// so they need no lock.
struct UpdaterState {
    updater::Updater updater;
    updater::SemVer current;
    // Guards next_id, releases and packages. It is held only for short map operations, not during
    // a network check, a download or an install, because the main thread takes it too in
    // release().
    std::mutex mutex;
    int next_id = 1;
    // Releases found by "check", by the id given to the page. Entries are not removed, so an id
    // stays usable as long as the state lives.
    std::map<int, updater::Release> releases;
    std::map<int, std::string> packages;  // verified downloads
    // Held for a whole install, so that two installs do not write to the same folder at once. It
    // is separate from `mutex` to keep lookups from waiting for an install.
    std::mutex install_mutex;

    // Answers a copy, so the caller can go on using the release after the lock is gone.
    std::optional<updater::Release> release(int id) {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = releases.find(id);
        if (it == releases.end()) return std::nullopt;
        return it->second;
    }
};

// Ids start at 1, so the -1 for a missing or non-integer id matches no release and ends as "no
// update with id -1". A number written as 1.0 is not an integer here either.
int id_arg(const Json& args) {
    if (args.is_object() && args.contains("id") && args["id"].is_number_integer()) return args["id"].get<int>();
    return -1;
}

// The folder of the running program: /opt/app/prog gives /opt/app. In the test build a non-empty
// environment variable takes precedence.
std::filesystem::path install_dir_of(const App& app) {
#ifdef MERROWVANE_TEST_HOOKS
    if (const char* dir = std::getenv("MERROWVANE_UPDATE_INSTALL_DIR"); dir && *dir) return dir;
#endif
    return std::filesystem::path(app.exe_path()).parent_path();
}

}  // namespace

// Registration and the version check happen here rather than in the handler, so a bad
// configuration or version throws while the plug-in is being built.
Plugin updater_plugin(const AppContext& context) {
    auto state = std::make_shared<UpdaterState>();
    state->updater = updater::register_updater(context.config.updater);
    auto current = updater::parse_semver(context.config.package.version);
    if (!current) throw Error(fmt::format("invalid application version {}", context.config.package.version));
    state->current = *current;

    return Plugin{"updater", [state](App& app, const std::string& name, const Json& args, Respond respond) {
        if (name == "check") {
            // The check runs in the background to keep the main thread free. The task holds copies
            // of `state` and `respond`, since it outlives this call.
            runtime::spawn([state, respond] {
                try {
                    auto found = updater::check(state->updater, state->current);
                    if (!found) return respond(true, nullptr);
                    int id;
                    {
                        std::lock_guard<std::mutex> lock(state->mutex);
                        // Every successful find gets a new id, even for a version found before:
                        // two checks that find the same release give ids 1 and 2. The inner block
                        // releases the lock before the page is answered.
                        id = state->next_id++;
                        state->releases[id] = *found;
                    }
                    respond(true, Json{{"body", found->notes ? Json(*found->notes) : Json(nullptr)},
                                       {"current_version", updater::to_string(state->current)},
                                       {"date", found->pub_date ? Json(*found->pub_date) : Json(nullptr)},
                                       {"id", id},
                                       {"version", found->version_text}});
                } catch (const std::exception& e) {
                    respond(false, std::string(e.what()));
                }
            });
            return;
        }
        if (name == "download" || name == "install" || name == "download_and_install") {
            int id = id_arg(args);
            // The id is resolved before any work is started, so an unknown one is refused at once,
            // for all three commands.
            auto release = state->release(id);
            if (!release) return respond(false, fmt::format("no update with id {}", id));
            // Read from `app` here, on the main thread; the task gets only copies and does not
            // touch App.
            std::filesystem::path install_dir = install_dir_of(app);
            std::string program = std::filesystem::path(app.exe_path()).filename().string();
            runtime::spawn([state, respond, name, id, release = *release, install_dir, program] {
                try {
                    std::string package;
                    // The three commands share this task. "download" fetches, stores the package
                    // and returns; "install" skips the fetch and takes the stored package;
                    // "download_and_install" fetches and goes straight to the install, without
                    // touching `packages`.
                    if (name != "install") {
                        package = updater::download(state->updater, release);
                        DV_INFO(kTarget, "update {} downloaded and verified ({} bytes)", release.version_text,
                                package.size());
                    }
                    if (name == "download") {
                        std::lock_guard<std::mutex> lock(state->mutex);
                        // A second download of the same id replaces the stored package.
                        state->packages[id] = std::move(package);
                        return respond(true, nullptr);
                    }
                    if (name == "install") {
                        std::lock_guard<std::mutex> lock(state->mutex);
                        auto it = state->packages.find(id);
                        if (it == state->packages.end())
                            return respond(false, fmt::format("the update {} is not downloaded", release.version_text));
                        package = std::move(it->second);
                        // The package leaves the map before the install is tried, so no two
                        // installs can use the same copy. After a failed install, or on a second
                        // "install" of that id, the page has to download again.
                        state->packages.erase(it);
                    }
                    // `mutex` was released at the end of the block above, so the two locks are
                    // never held together and cannot deadlock.
                    std::lock_guard<std::mutex> lock(state->install_mutex);
                    updater::install(package, install_dir, program);
                    DV_INFO(kTarget, "update {} installed", release.version_text);
                    respond(true, nullptr);
                } catch (const std::exception& e) {
                    DV_ERROR(kTarget, "update {} failed: {}", release.version_text, e.what());
                    respond(false, std::string(e.what()));
                }
            });
            return;
        }
        respond(false, not_available("updater", name));
    }};
}

}  // namespace dalvern::shell
