// Launching a link the desktop has no program for: the failure names the link cut as log
// lines cut a value (only logs read it), with the desktop's reason after it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "platform/shell/launch.h"
#include "support/test_env.h"

namespace quorvane::testing {
namespace {

class ShellLaunch : public QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    // A desktop with no programs and no session bus: nothing can take the link.
    const fs::path empty = tmp() / "desktop";
    fs::create_directories(empty);
    for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"})
      ::setenv(name, empty.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
};

TEST_F(ShellLaunch, AFailedLaunchNamesTheLinkCut) {
  const std::string link = "mailto:" + std::string(300, 'a') + "@example.invalid";
  try {
    platform::shell::open_link(link);
    GTEST_SKIP() << "this desktop opened the link";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    const std::string named = "Cannot open " + link.substr(0, 200) + "... (" + std::to_string(link.size()) + " characters): ";
    EXPECT_EQ(text.rfind(named, 0), 0u) << text;
    EXPECT_GT(text.size(), named.size()) << text;  // the desktop's reason follows
  }
}

}  // namespace
}  // namespace quorvane::testing
