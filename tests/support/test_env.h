// Test fixture: a private HOME, a private temp folder and a clean QUORVANE_*
// environment for every test, plus a stand-in for the system facts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "utils/system_facts.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

// A folder that is removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;  // made 0700 under the system temp folder; unique per object
};

// Stands in for the real system: every fact is a plain field a test may set.
class FakeSystemFacts final : public utils::SystemFacts {
 public:
  bool windows = false;
  std::map<std::string, std::string> environment;
  std::optional<std::string> home;
  fs::path program;
  std::string argv0_text;
  fs::path cwd;
  std::string node;
  std::string processor;
  std::string platform_text;
  std::optional<std::uint64_t> hw_address;

  bool is_windows() const override { return windows; }
  std::optional<std::string> env(const std::string& name) const override;
  void set_env(const std::string& name, const std::string& value) override { environment[name] = value; }
  std::optional<std::string> home_dir() const override { return home; }
  fs::path program_path() const override { return program; }
  std::string argv0() const override { return argv0_text; }
  fs::path current_dir() const override { return cwd; }
  std::string node_name() const override { return node; }
  std::string processor_description() const override { return processor; }
  std::string platform_description() const override { return platform_text; }
  std::optional<std::uint64_t> hardware_address() const override { return hw_address; }
};

// Base fixture. HOME points at home() (so ~/.config/quorvane is private to the test),
// every QUORVANE_* variable but QUORVANE_TEST_RUNNER is unset, and the real system facts
// are back in place after the test.
class QuorvaneTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const fs::path& root() const { return root_.path(); }
  fs::path home() const { return root() / "home"; }
  fs::path tmp() const { return root() / "tmp"; }
  // ~/.config/quorvane under the test's HOME.
  fs::path data_dir() const { return home() / ".config" / "quorvane"; }

  // Installs a fake system whose defaults match this test's folders.
  std::shared_ptr<FakeSystemFacts> install_fake_system();

 private:
  TempDir root_;
  std::map<std::string, std::optional<std::string>> saved_env_;  // variables to restore
};

// Writes `content` to `path`, creating parent folders.
void write_file(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

// Runs a command line through /bin/sh and returns its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult run_command(const std::string& command);
// The text single-quoted for /bin/sh.
std::string shell_quote(const std::string& text);

// Polls `done` until it holds or `limit` has passed; its last answer.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Runs the current test again in a child process on an X display of its own (xvfb-run -a),
// with the variable `marker` set there. False inside that child, which goes on with the
// test; true in the parent, once it has checked that the child passed.
bool run_on_display(const char* marker);

// Debian's interpreter, where the Python test peers are installed.
inline constexpr const char* kPython = "/usr/bin/python3";

}  // namespace quorvane::testing
