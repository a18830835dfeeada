// The program's start: command line, logging, the host object behind its proxy, the
// window icon, the entry page, and one window (the main window or the start-up error
// window) whose GUI loop runs until it closes.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quorvane::app {

inline const std::string MAIN_WINDOW_TITLE = "Quorvane";
inline const std::string ERROR_WINDOW_TITLE = "Quorvane \u2013 Startup Error";
inline constexpr int WINDOW_WIDTH = 1140;
inline constexpr int WINDOW_HEIGHT = 840;
inline constexpr int WINDOW_MIN_WIDTH = 700;
inline constexpr int WINDOW_MIN_HEIGHT = 500;
// Program name and application id under which the desktop groups the window.
inline const std::string APPLICATION_ID = "com.quorvane.app";

// The inline page of the start-up error window.
const std::string& startup_error_html();

// The window icon: the first found of Quorvane.ico (else favicon.ico), Quorvane_icon.png,
// Quorvane_logo_transparent.png (else Quorvane_logo.png). The first, third and fourth
// lookups always run. Any error gives no icon.
using AssetLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> find_window_icon(const AssetLookup& lookup);

// Under the test runner's marker "1" only: a CA file the SMTP client trusts besides the
// system's, so the window tests can send through a local TLS server.
inline const std::string TEST_SMTP_CA_ENV = "QUORVANE_TEST_SMTP_CA_FILE";

// Runs the whole start. Answers the exit status: 0 when the window closed (the error
// window included) or the help was shown, 2 for a command line the parser refuses, 1 when
// start-up failed (logged at CRITICAL, no window).
int start_app(int argc, char** argv);

// Waits a little for page calls still running after the window closed; false when some
// still run (or an SMTP test's worker does), and the process must then end without running
// static destructors.
bool page_calls_finished();

}  // namespace quorvane::app
