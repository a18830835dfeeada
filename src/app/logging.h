// The process-wide logging set-up: console and the log file "webui.log" in the data
// folder's logs folder, and the run-time switch between normal and verbose levels.
#pragma once

#include <string>

namespace quorvane::app {

// Console at INFO (DEBUG when `debug_enabled`), "webui.log" at WARNING (DEBUG), appended.
// The first call prepares the data folder (and so runs the takeovers of earlier installs)
// before the file is opened. When the file cannot be set up, "Failed to initialize file
// logging: {error}" goes to the console and start-up goes on. Calling it again adds no
// second output; it only applies the levels of its flag.
void configure_logging(bool debug_enabled);

// Verbose on: every logger and output at DEBUG. Off: loggers and console at INFO, the
// file at WARNING. Outputs that do not exist are simply not touched.
void set_debug_logging(bool enabled);

// Logs a start-up failure that ends the process at CRITICAL on the logger "__main__",
// through every output that is set up (the log file included), and flushes them.
void log_startup_failure(const std::string& cause);

}  // namespace quorvane::app
