// The start-up sequence.
#include "app/startup.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <vector>

#include "api/api.h"
#include "app/cli.h"
#include "app/logging.h"
#include "app/native_dialogs.h"
#include "app/webui_index.h"
#include "app/webview_api_proxy.h"
#include "platform/shell/launch.h"
#include "platform/smtp/smtp_client.h"
#include "platform/webview/window.h"
#include "utils/crypto.h"
#include "utils/data_dir.h"
#include "utils/log.h"
#include "utils/scratch_files.h"

namespace quorvane::app {

namespace webview = platform::webview;

namespace {

std::shared_ptr<spdlog::logger> logger() { return utils::get_logger("__main__"); }

// Settings shared by the main window and the error window; run_main_window adds the icon and the
// automation switch to its own copy.
webview::WindowOptions window_options(const std::string& title) {
  webview::WindowOptions options;
  options.title = title;
  options.width = WINDOW_WIDTH;
  options.height = WINDOW_HEIGHT;
  options.min_width = WINDOW_MIN_WIDTH;
  options.min_height = WINDOW_MIN_HEIGHT;
  // The callback catches a failed launch itself, so a link that cannot be opened costs a log line
  // and the exception does not reach the window code that called it.
  options.open_external = [](const std::string& uri) {
    try {
      platform::shell::open_link(uri);
    } catch (const std::exception& e) {
      logger()->warn("Could not open {} in the default browser: {}", utils::log_safe(uri), utils::log_text(e.what()));
    }
  };
  return options;
}

// Shows the built-in page with a null proxy, as its text is fixed and has no script that calls
// page methods.
void run_error_window(bool debug) {
  auto window = webview::Window::create(window_options(ERROR_WINDOW_TITLE),
                                        webview::Page::from_html(startup_error_html()), nullptr);
  window->run(debug);
}

void run_main_window(const std::string& index_path, const std::shared_ptr<WebviewApiProxy>& proxy,
                     const std::optional<std::string>& icon_path, bool debug, bool automation) {
  auto options = window_options(MAIN_WINDOW_TITLE);
  options.icon_path = icon_path;
  options.automation = automation;
  auto page = webview::Page::from_file(index_path);
  std::unique_ptr<webview::Window> window;
  try {
    window = webview::Window::create(options, page, proxy);
  } catch (const webview::ArgumentTypeError& e) {
    logger()->debug("Window creation refused the icon ({}); trying without it", e.what());
    // Clears the path in the options only. The icon_path parameter keeps it, so set_icon below
    // still gets a chance after the window was made without an icon.
    options.icon_path.reset();
    window = webview::Window::create(options, page, proxy);
  }
  if (icon_path) {
    try {
      // A failure here is logged at debug level and the window runs without this icon.
      window->set_icon(*icon_path);
    } catch (const std::exception& e) {
      logger()->debug("Window icon not set: {}", e.what());
    }
  }
  window->run(debug);
}

// The test seams of the real program, honoured only under the test runner.
void apply_test_runner_seams(bool under_test_runner) {
  const char* ca_file = std::getenv(TEST_SMTP_CA_ENV.c_str());
  // An unset variable and an empty one both mean that no extra CA was asked for, so neither writes
  // a warning.
  if (ca_file == nullptr || *ca_file == '\0') return;
  if (!under_test_runner) {
    logger()->warn("{} is ignored outside the test runner", TEST_SMTP_CA_ENV);
    return;
  }
  logger()->warn("The SMTP client also trusts the test CA {}", utils::log_safe(ca_file));
  platform::smtp::set_transport_overrides(platform::smtp::TransportOverrides{std::filesystem::path(ca_file), std::nullopt});
}

// Builds the API object, gives it the dialogs and wraps it in the proxy before a window exists, so
// the page finds both in place from its first call. It returns 0 once the window's run ends, even
// when that was the error window; failures leave as exceptions.
int run_app(bool debug, bool automation) {
  auto host = std::make_shared<api::Api>(debug);
  host->set_file_dialogs(native_file_dialogs());
  auto proxy = std::make_shared<WebviewApiProxy>(host);
  try {
    webview::set_application_identity(APPLICATION_ID, MAIN_WINDOW_TITLE);
  } catch (...) {
    // The identity only groups windows; start-up goes on without it.
  }
  std::optional<std::string> icon_path = find_window_icon(utils::get_asset_path);
  // Without an index page the main window is not created. The icon found above is then unused,
  // because the error window takes none.
  std::optional<std::string> index_path = resolve_webui_index_path();
  if (!index_path) {
    run_error_window(debug);
    return 0;
  }
  run_main_window(*index_path, proxy, icon_path, debug, automation);
  return 0;
}

}  // namespace

const std::string& startup_error_html() {
  // Built on the first call and kept, so the returned reference stays valid after the function
  // returns.
  static const std::string html = R"HTML(<!DOCTYPE html>
<html>
<head>
  <meta charset="utf-8">
  <title>Quorvane – Missing UI</title>
  <style>
    body { font-family: Arial, sans-serif; margin: 24px; line-height: 1.4; }
    code, pre { background: #f5f5f5; padding: 2px 4px; border-radius: 4px; }
    pre { padding: 12px; overflow-x: auto; }
  </style>
</head>
<body>
  <h1>Missing Web UI assets</h1>
  <p>Quorvane could not find <code>webui/index.html</code>.</p>
  <p>This usually means the build did not include the <code>source/webui</code> folder. Package that folder as data files so that it lands in the program's folder as <code>webui</code>, for example with <code>cmake -E copy_directory source/webui &lt;program folder&gt;/webui</code>.</p>
  <p>Check the log file in the app data directory for the full list of paths tried.</p>
</body>
</html>
)HTML";
  return html;
}

// Prefers an .ico file to a PNG, and the PNG icon to the logos. With only favicon.ico and
// Quorvane_icon.png present, the answer is favicon.ico. An exception from a lookup counts as no
// icon, so a missing picture does not stop start-up.
std::optional<std::string> find_window_icon(const AssetLookup& lookup) {
  try {
    auto icon_file = lookup("Quorvane.ico");
    if (!icon_file) icon_file = lookup("favicon.ico");
    auto png_icon = lookup("Quorvane_icon.png");
    auto png_logo = lookup("Quorvane_logo_transparent.png");
    // The plain logo is looked up only when the transparent one is absent.
    if (!png_logo) png_logo = lookup("Quorvane_logo.png");
    if (icon_file) return icon_file;
    if (png_icon) return png_icon;
    return png_logo;
  } catch (...) {
    return std::nullopt;
  }
}

// Returns the process's exit status: the parser's own 0 or 2, run_app's result, or 1 when an
// exception ended the run.
int start_app(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Keeps the file name alone for the usage text: "/opt/tools/quorvane" becomes "quorvane". An
  // empty argument vector has no argv[0] to read, hence the fixed name.
  std::string prog = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "quorvane";
  const char* marker = std::getenv(api::TEST_RUNNER_ENV.c_str());
  const bool under_test_runner = marker != nullptr && std::string(marker) == "1";
  // Must run before parse_args, which does not know this word. Without the marker "1" it stays in
  // args and parsing ends with status 2 as an unrecognized argument.
  bool automation = take_automation_flag(args, marker ? std::optional<std::string>(marker) : std::nullopt, std::cerr);
  ParseOutcome parsed = parse_args(args, prog, std::cout, std::cerr);
  // Returning before logging is configured means that a help request or a refused word does not
  // prepare the data folder.
  if (parsed.exit_status) return *parsed.exit_status;
  bool debug = parsed.options.debug;
  configure_logging(debug);
  (void)utils::warn_if_support_key_replaced();
  // Staging copies of exports and backups, uploads and views a killed run left, in every
  // folder this program ever made one in (export folders since changed included).
  (void)utils::remove_abandoned_scratch_files();
  try {
    // Has to precede run_app, so that the SMTP override is in place before the page can ask for a
    // mail to be sent.
    apply_test_runner_seams(under_test_runner);
    return run_app(debug, automation);
  } catch (const std::exception& e) {
    log_startup_failure(e.what());
  } catch (...) {
    log_startup_failure("unknown error");
  }
  return 1;
}

bool page_calls_finished() {
  // The worker count is read only after the wait has answered true, so page calls that outlast the
  // three seconds give false at once. True needs both: finished page calls and no SMTP worker left
  // running.
  return webview::wait_for_page_calls(std::chrono::seconds(3)) && api::Api::smtp_workers_running() == 0;
}

}  // namespace quorvane::app
