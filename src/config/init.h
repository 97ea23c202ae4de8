#pragma once
// The process-wide records, each created on first use behind its own mutex.
#include "config/structures.h"
#include "thelib/base/sync.h"

namespace dalvern::config::init {

using thelib::sync::Poisonable;

Poisonable<structures::AppStatus>& APP_STATUS();
Poisonable<structures::AppConfig>& USER_UI_CONFIG();
Poisonable<structures::AppConfig>& USER_VANE_CONFIG();

}  // namespace dalvern::config::init
