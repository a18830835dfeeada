// Start-up pieces that need no display: the icon lookup order and the error page.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <set>

namespace quorvane::app {
namespace {

// Each case checks both the icon chosen and the exact sequence of names asked for. Quorvane.ico,
// Quorvane_icon.png and Quorvane_logo_transparent.png are looked up every time. favicon.ico is
// asked for only when Quorvane.ico is missing, and Quorvane_logo.png only when the transparent
// logo is missing, even if a better icon has already been found.
TEST(WindowIcon, FirstFoundWinsAndTheAlwaysLookupsAlwaysRun) {
  struct Case {
    std::set<std::string> present;
    std::optional<std::string> icon;
    std::vector<std::string> asked;
  };
  // This order is also the order of preference.
  const std::vector<std::string> all_five = {"Quorvane.ico", "favicon.ico", "Quorvane_icon.png",
                                             "Quorvane_logo_transparent.png", "Quorvane_logo.png"};
  const std::vector<Case> cases = {
      {{}, std::nullopt, all_five},
      {{"favicon.ico"}, "/assets/favicon.ico", all_five},
      {{"Quorvane.ico", "favicon.ico", "Quorvane_icon.png", "Quorvane_logo_transparent.png"},
       "/assets/Quorvane.ico",
       {"Quorvane.ico", "Quorvane_icon.png", "Quorvane_logo_transparent.png"}},
      {{"Quorvane_icon.png", "Quorvane_logo.png"}, "/assets/Quorvane_icon.png", all_five},
      {{"Quorvane_logo.png"}, "/assets/Quorvane_logo.png", all_five},
      {{"Quorvane_logo_transparent.png", "Quorvane_logo.png"},
       "/assets/Quorvane_logo_transparent.png",
       {"Quorvane.ico", "favicon.ico", "Quorvane_icon.png", "Quorvane_logo_transparent.png"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    auto icon = find_window_icon([&](const std::string& name) -> std::optional<std::string> {
      // Recorded before the answer is known, so misses count as lookups too.
      asked.push_back(name);
      if (c.present.count(name)) return "/assets/" + name;
      return std::nullopt;
    });
    EXPECT_EQ(icon, c.icon);
    EXPECT_EQ(asked, c.asked);
  }
  // A lookup that throws must end as no icon, so that unreadable assets cannot stop start-up.
  EXPECT_EQ(find_window_icon([](const std::string&) -> std::optional<std::string> {
              throw std::runtime_error("assets unreadable");
            }),
            std::nullopt);
}

TEST(StartupErrorPage, HasTheFixedTextsOfTheMissingUiPage) {
  const std::string& html = startup_error_html();
  // Each piece is searched for separately, so their order and the markup between them are not
  // pinned.
  for (const char* piece : {
           "<!DOCTYPE html>",
           "<meta charset=\"utf-8\">",
           "<title>Quorvane \u2013 Missing UI</title>",
           "body { font-family: Arial, sans-serif; margin: 24px; line-height: 1.4; }",
           "code, pre { background: #f5f5f5; padding: 2px 4px; border-radius: 4px; }",
           "pre { padding: 12px; overflow-x: auto; }",
           "<h1>Missing Web UI assets</h1>",
           "<p>Quorvane could not find <code>webui/index.html</code>.</p>",
           "<p>This usually means the build did not include the <code>source/webui</code> folder. ",
           "<p>Check the log file in the app data directory for the full list of paths tried.</p>",
       }) {
    EXPECT_NE(html.find(piece), std::string::npos) << piece;
  }
  // The three bytes are the UTF-8 form of the en dash. The space after them also ends the last hex
  // escape, which would otherwise take in any hex digits that followed.
  EXPECT_EQ(ERROR_WINDOW_TITLE, "Quorvane \xe2\x80\x93 Startup Error");
}

}  // namespace
}  // namespace quorvane::app
