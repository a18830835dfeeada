// The desktop window: one native window showing one page, with a script bridge
// through which the page calls the host's named operations.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::platform::webview {

using Json = nlohmann::ordered_json;

// What the page may call. The names are read once, when the window is created.
class ScriptApi {
 public:
  virtual ~ScriptApi() = default;
  // The names the page may call; the page gets window.quorvane.api.NAME for each.
  virtual std::vector<std::string> names() const = 0;
  // One page call, run on a worker thread of its own. `args` is the JSON array of the
  // page's arguments. An exception becomes a rejected Promise whose Error carries what().
  virtual Json call(const std::string& name, const Json& args) = 0;
};

// Window creation refused an argument it cannot take (an icon it cannot load); the
// caller may try again without that argument.
class ArgumentTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The page a window shows: the entry page from a file, or inline HTML text.
struct Page {
  static Page from_file(std::filesystem::path path) { return Page{std::move(path), std::nullopt}; }
  static Page from_html(std::string text) { return Page{{}, std::move(text)}; }

  std::filesystem::path path;       // absolute path of the page file when html is empty
  std::optional<std::string> html;  // inline document; then there is no entry page and no bridge
};

struct WindowOptions {
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;   // smallest size the user may shrink the window to
  int min_height = 0;
  std::optional<std::string> icon_path;  // image file; unreadable -> ArgumentTypeError at creation
  // Opens a link the window refuses to show (http, https, mailto) in the default browser.
  // The program hands in the desktop's launcher; without one such a link is only logged.
  std::function<void(const std::string& uri)> open_external;
  // Lets WebKit's WebDriver drive this window (its page, clicks, screenshots). Only the
  // start-up sequence sets it, and only under the test runner; a session's browser name is
  // `title`, and the session ending closes the window.
  bool automation = false;
};

class Window {
 public:
  // Creates the window (shown when run() starts). Main thread only. `api` may be null (no
  // bridge). Throws std::runtime_error when no display can be opened.
  static std::unique_ptr<Window> create(const WindowOptions& options, const Page& page,
                                        std::shared_ptr<ScriptApi> api);
  virtual ~Window() = default;

  // Sets the window icon from an image file; throws std::runtime_error when it cannot be read.
  virtual void set_icon(const std::string& path) = 0;
  // Loads another page in the window (main thread); the bridge answers only the entry page.
  virtual void navigate(const Page& page) = 0;
  // Runs a script in the page's main frame, fire and forget (main thread).
  virtual void evaluate_script(const std::string& script) = 0;
  // Asks the window to close, as the user's close button does. Any thread.
  virtual void close() = 0;
  // Shows the window and runs the GUI loop until the window has closed. `debug` turns on
  // the page's developer tools and copies the page's console messages to the program's
  // own output.
  virtual void run(bool debug) = 0;
};

// Runs `task` on the GUI thread, from any thread; it runs while a window's loop runs.
void dispatch(std::function<void()> task);

// Program name and application id under which the desktop groups the window; before the
// first window. Errors are ignored.
void set_application_identity(const std::string& application_id, const std::string& display_name);

// Page calls still running on their worker threads.
std::size_t page_calls_in_flight();
// Waits until no page call runs, at most `limit`; true when none runs any more.
bool wait_for_page_calls(std::chrono::milliseconds limit);

}  // namespace quorvane::platform::webview
