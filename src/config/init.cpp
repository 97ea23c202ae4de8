/*
 * Builds each shared record once, on its first call, even when several threads race for it.
 */
#include "config/init.h"

namespace dalvern::config::init {

Poisonable<structures::AppStatus>& APP_STATUS() {
    static Poisonable<structures::AppStatus> status;
    return status;
}

Poisonable<structures::AppConfig>& USER_UI_CONFIG() {
    // Kept on disk as settings/user/ui.json in the data directory.
    static Poisonable<structures::AppConfig> config("user", "ui");
    return config;
}

Poisonable<structures::AppConfig>& USER_VANE_CONFIG() {
    static Poisonable<structures::AppConfig> config("user", "file_function");
    return config;
}

}  // namespace dalvern::config::init
