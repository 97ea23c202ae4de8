/*
 * Builds the values the shell starts with: the self-update settings as JSON, a window icon
 * computed pixel by pixel, and the context that carries both. build_app_context calls the other
 * two functions and adds the address of the UI table it is given. An unusable release server
 * address does not stop the build; it travels on inside the settings.
 */
#include "shell/app_config.h"

#include "shell/updater.h"
#include "thelib/release/release_server.h"

#include <cmath>
#include <cstdlib>

namespace dalvern::shell {

Json default_updater_settings() {
    updater::Settings settings;
    std::string endpoint;
    try {
        endpoint = thelib::release_server::url_for(std::string(updater::kFeedPath));
    } catch (const std::exception&) {
        // An unusable override is carried as it is, so that registering the
        // plug-in refuses it with its own message.
        const char* base = std::getenv(thelib::release_server::kBaseUrlVariable);
        // A missing variable counts as an empty base, because a std::string must not be built from
        // a null pointer.
        endpoint = std::string(base ? base : "") + std::string(updater::kFeedPath);
    }
    settings.endpoints.push_back(endpoint);
    settings.pubkey = updater::pubkey_setting_from_key_line(thelib::release_server::update_public_key());
    return updater::settings_to_json(settings);
}

std::vector<std::uint8_t> default_window_icon() {
    // A rounded square in the product's teal-to-indigo gradient with a light wave.
    const int n = AppContext::kIconSize;
    std::vector<std::uint8_t> rgba(static_cast<size_t>(n * n * 4));
    const double r = 6.0;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            // (cx, cy) is the nearest point of the square inset by r, 6 to 25 on each axis, so d
            // grows only near the edges and rounds the corners. Pixel (2, 2) is measured from (6,
            // 6): d is about 5.66, alpha about 0.34, stored as 88.
            double cx = std::min(std::max<double>(x, r), n - 1 - r);
            double cy = std::min(std::max<double>(y, r), n - 1 - r);
            double d = std::hypot(x - cx, y - cy);
            double alpha = d <= r - 1 ? 1.0 : (d >= r ? 0.0 : r - d);
            double t = (x + y) / double(2 * n);
            double red = 20 + 60 * t, green = 160 - 90 * t, blue = 170 + 60 * t;
            double wave = n / 2.0 + 4 * std::sin(x / double(n) * 2 * M_PI * 1.5);
            if (std::abs(y - wave) < 2.0) {
                // The caps keep the sums within a byte, since converting a larger double is
                // undefined. Blue needs it: from t above about 0.42, 170 + 60t + 60 passes 255.
                red = std::min(255.0, red + 150);
                green = std::min(255.0, green + 90);
                blue = std::min(255.0, blue + 60);
            }
            size_t i = static_cast<size_t>((y * n + x) * 4);
            rgba[i] = static_cast<std::uint8_t>(red);
            rgba[i + 1] = static_cast<std::uint8_t>(green);
            rgba[i + 2] = static_cast<std::uint8_t>(blue);
            rgba[i + 3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
        }
    }
    return rgba;
}

AppContext build_app_context(const ui_files::Table& ui, std::optional<std::string> dev_url) {
    AppContext context;
    // Only the address is kept, so the table must outlive the context.
    context.ui = &ui;
    context.config.updater = default_updater_settings();
    context.icon_rgba = default_window_icon();
#ifdef MERROWVANE_DEBUG
    context.config.dev_url = std::move(dev_url);
#else
    (void)dev_url;
#endif
    return context;
}

}  // namespace dalvern::shell
