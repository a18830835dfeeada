// The native file chooser over a real window on an X display of its own: it shows while
// the calling thread waits, a screenshot catches it on screen, and closing it is a cancel.
#include "platform/webview/dialogs.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "platform/webview/window.h"
#include "support/test_env.h"

namespace quorvane::platform::webview {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::run_command;
using quorvane::testing::TempDir;

constexpr const char* kChildMarker = "WEBVIEW_DIALOGS_TEST_CHILD";

// The colour of the chooser's place bar in the default theme (the page behind it is white).
constexpr const char* kSidebarColour = "#FBFAFA";

// The colour of one pixel of a screenshot, as ImageMagick names it ("#42A5F5").
std::string pixel(const fs::path& image, int x, int y) {
  auto result = run_command("convert '" + image.string() + "' -crop 1x1+" + std::to_string(x) + "+" +
                            std::to_string(y) + " -depth 8 txt:- | tail -n 1");
  auto hash = result.output.rfind('#');
  return hash == std::string::npos ? "" : result.output.substr(hash, 7);
}

TEST(NativeFileDialog, ShowsOverTheWindowAndClosingItIsACancel) {
  if (quorvane::testing::run_on_display(kChildMarker)) return;
  TempDir dir;
  const fs::path shot = dir.path() / "chooser.png";
  // Before any window runs, nothing takes the request.
  EXPECT_THROW(run_file_dialog({}, std::chrono::milliseconds(300)), NoWindowError);

  WindowOptions options;
  options.title = "Quorvane \u2013 dialog test";
  auto window = Window::create(options, Page::from_html("<html><body><h1>Dialogs</h1></body></html>"), nullptr);
  std::promise<std::optional<std::vector<std::string>>> answer;
  std::promise<bool> shown;
  bool painted = false;
  std::thread page_thread([&] {
    FileDialogOptions request;
    request.kind = FileDialogKind::open_file;
    request.title = "Select File";
    request.filters = {{"Excel files", {"*.xlsx"}}, {"All files", {"*.*"}}};
    try {
      answer.set_value(run_file_dialog(request));
    } catch (...) {
      answer.set_exception(std::current_exception());
    }
  });
  std::thread user([&] {
    bool visible = quorvane::testing::wait_until([] { return file_dialog_showing(); }, std::chrono::seconds(60));
    shown.set_value(visible);
    if (visible) {
      // Photographed again until the chooser's own paint shows: its side bar's colour.
      painted = quorvane::testing::wait_until(
          [&] {
            run_command("import -window root '" + shot.string() + "'");
            return pixel(shot, 60, 300) == kSidebarColour;
          },
          std::chrono::seconds(30));
      cancel_file_dialogs();
    }
    page_thread.join();
    window->close();
  });
  window->run(false);
  user.join();
  ASSERT_TRUE(shown.get_future().get());
  EXPECT_TRUE(painted) << "the chooser never painted";
  EXPECT_EQ(answer.get_future().get(), std::nullopt);
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 1000u);
  if (const char* keep = std::getenv("QUORVANE_KEEP_SCREENSHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace quorvane::platform::webview
