#pragma once
// The application configuration: the fixed record from which the shell opens
// the one window, serves the UI and configures its plug-ins. Built once at start
// into the application context and never changed afterwards.
#include "shell/ui_files.h"
#include "thelib/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dalvern::shell {

struct PackageInfo {
    std::string product_name = "Merrowvane";
    std::string version = MERROWVANE_VERSION;  // "0.7.3"
    std::string description = "A toolbox for files";
    std::string authors = "you";
    std::string code_name = "dalvern";
};

struct WindowConfig {
    std::string label = "main";
    std::string title = "Merrowvane";
    std::string url = "index.html";  // a page of the embedded UI
    int width = 800;                 // inner size, logical pixels
    int height = 600;
    bool dark_theme = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool focus = true;
    bool visible = true;
    bool file_drop = true;
    bool zoom_hotkeys = false;
};

// The scheme under which the shell serves the embedded UI, and the page origin.
inline constexpr const char* kUiScheme = "merrowvane";
inline constexpr const char* kUiOrigin = "merrowvane://localhost";

struct AppConfig {
    std::string identifier = "app.merrowvane.desktop";
    PackageInfo package;
    WindowConfig window;  // the one window, created at start
    // The self-update plug-in's settings: {"active", "dialog", "endpoints", "pubkey"}.
    Json updater = Json::object();
    // Development builds may load the UI from a dev server instead of the table.
    std::optional<std::string> dev_url;
};

struct AppContext {
    AppConfig config;
    const ui_files::Table* ui = nullptr;
    // The default window icon: 32 x 32 pixels, 8-bit RGBA, rows from the top.
    std::vector<std::uint8_t> icon_rgba;
    static constexpr int kIconSize = 32;
};

// The release server's feed address and the update key, as the plug-in reads them.
Json default_updater_settings();

// The 32 x 32 RGBA window icon (4,096 bytes).
std::vector<std::uint8_t> default_window_icon();

// Assembles the context around the UI file table. `dev_url` is honoured only in
// development builds.
AppContext build_app_context(const ui_files::Table& ui, std::optional<std::string> dev_url = std::nullopt);

}  // namespace dalvern::shell
