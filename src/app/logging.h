// Process-wide logging set-up: the console and the data folder's webui.log.
#pragma once

namespace quorvane::app {

void configure_logging(bool debug_enabled);
void set_debug_logging(bool enabled);

}  // namespace quorvane::app
