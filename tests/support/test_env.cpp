// Test fixture implementation: temp folders and environment isolation.
#include "support/test_env.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// Gives each test its own folder tree and environment, and supplies the file, shell and polling
// helpers that other fixtures build on. SetUp records a variable before changing it, and TearDown
// replays that record, so the two must stay in step. Child processes inherit the changed
// environment, which is how the private HOME and TMPDIR reach them too.
extern char** environ;

namespace quorvane::testing {

TempDir::TempDir() {
  // mkdtemp replaces the six X's inside this string, so the pattern itself becomes the path.
  std::string pattern = (fs::temp_directory_path() / "quorvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Errors go into error codes throughout, because an exception leaving a destructor would end the
// test program.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; give write access back before removing.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code pec;
    // This happens before increment() descends into the folder, so one that could not be listed
    // can be entered by then.
    if (it->is_directory(pec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, pec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// A variable set to an empty string is returned as such; nullopt means it is not set at all.
std::optional<std::string> FakeSystemFacts::env(const std::string& name) const {
  auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

void QuorvaneTest::SetUp() {
  fs::create_directories(home());
  fs::create_directories(tmp());
  auto save = [this](const std::string& name) {
    // The first value seen is the one to restore, so a later save of the same name must not
    // replace it.
    if (saved_env_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    saved_env_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  };
  save("HOME");
  save("TMPDIR");
  ::setenv("HOME", home().c_str(), 1);
  ::setenv("TMPDIR", tmp().c_str(), 1);
  // Names are gathered first, because unsetenv changes the very array that this loop walks.
  std::vector<std::string> to_unset;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (name.rfind("QUORVANE_", 0) == 0 && name != "QUORVANE_TEST_RUNNER") to_unset.push_back(name);
  }
  for (const auto& name : to_unset) {
    save(name);
    ::unsetenv(name.c_str());
  }
}

void QuorvaneTest::TearDown() {
  utils::set_system_facts(nullptr);
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    // A variable the test itself created has no saved value. Recording it as nullopt makes the
    // loop below unset it, so it cannot leak into the next test.
    if (name.rfind("QUORVANE_", 0) == 0 && name != "QUORVANE_TEST_RUNNER" && !saved_env_.count(name)) {
      saved_env_[name] = std::nullopt;
    }
  }
  for (const auto& [name, value] : saved_env_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  saved_env_.clear();
}

// The node, processor, platform and hardware address facts stay empty until the test sets them.
std::shared_ptr<FakeSystemFacts> QuorvaneTest::install_fake_system() {
  auto facts = std::make_shared<FakeSystemFacts>();
  facts->home = home().string();
  facts->program = root() / "app" / "quorvane";
  facts->argv0_text = facts->program.string();
  facts->cwd = root();
  utils::set_system_facts(facts);
  return facts;
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The status stays -1 when the shell cannot be started or is ended by a signal; "exit 3" gives 3.
// Standard error is not captured unless the command adds 2>&1.
CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so the text is closed, an escaped quote added
  // and the text reopened: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the limit catches a condition that came true during the final sleep, and
  // gives a zero limit one check.
  return done();
}

bool run_on_display(const char* marker) {
  // The child finds the marker and returns here, which keeps it from starting a child of its own.
  // Its presence is enough, whatever the value.
  if (std::getenv(marker) != nullptr) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::ostringstream cmd;
  // The child names the suite's suppression file itself, so its leak check covers only our
  // own code.
  cmd << marker << "=1 LSAN_OPTIONS=suppressions=" << QUORVANE_SOURCE_DIR << "/tests/support/lsan.supp"
      << " timeout 240 xvfb-run -a -s '-screen 0 1280x1024x24' " << self << " --gtest_filter=" << info->test_suite_name()
      << "." << info->name() << " 2>&1";
  const CommandResult result = run_command(cmd.str());
  EXPECT_EQ(result.status, 0) << result.output;
  // A child whose filter matched nothing, or whose test was skipped, can also exit with 0, so the
  // summary must name one passed test.
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
  return true;
}

}  // namespace quorvane::testing

// GTK, GLib, WebKit and D-Bus keep memory until exit by design; the leak checker is told
// so here because a test's environment list cannot carry LSAN_OPTIONS through ctest.
extern "C" const char* __lsan_default_suppressions() {
  // Each line is a leak: pattern, matched against the function, source file and module names in a
  // leak's stack.
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk-4.1\nleak:libjavascriptcoregtk-4.1\n"
         "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libdbus-1\nleak:libfontconfig\n"
         "leak:libpango\nleak:libcairo\nleak:libatk\nleak:libharfbuzz\n";
}
