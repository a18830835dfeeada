// The logging set-up: line format, console and file levels, the appended log file, the
// failure line when the file cannot be opened, and the verbose switch at run time.
#include "app/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>

#include "support/test_env.h"
#include "utils/data_dir.h"
#include "utils/data_dir_testing.h"
#include "utils/data_dir_fixture.h"
#include "utils/log.h"

namespace quorvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Runs the logging set-up against real outputs and reads back what arrived: standard error through
// the test framework's capture, the log file from the data folder. Outputs and levels belong to
// the whole process, so the fixture resets them before and after each test. Most tests configure
// logging, write one line per level and count what passed on each side. Capture has to begin
// before configure_logging, which may itself print a failure line, and logs are flushed before the
// file is read.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LoggingSetUp : public QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    reset();
  }
  // The reverse of SetUp: the outputs are dropped before the base fixture cleans up.
  void TearDown() override {
    reset();
    QuorvaneTest::TearDown();
  }
  // An output or a debug level left over from one test would change the line counts of the next.
  static void reset() {
    utils::remove_all_outputs();
    utils::set_root_level(spdlog::level::info);
    utils::testing::reset_takeovers();
  }

  fs::path log_file() const { return data_dir() / "logs" / "webui.log"; }
  std::vector<std::string> file_lines() const {
    // Lines may still be buffered, so they are flushed first. A file that does not exist reads as
    // no lines, which lets a matcher report the failure.
    utils::flush_logs();
    return fs::exists(log_file()) ? lines_of(read_file(log_file())) : std::vector<std::string>{};
  }

  // Configures logging and writes one line at each level, returning the console's lines.
  std::vector<std::string> configure_and_write_each_level(bool debug) {
    ::testing::internal::CaptureStderr();
    app::configure_logging(debug);
    write_each_level();
    return lines_of(::testing::internal::GetCapturedStderr());
  }

  // How many of the three lines arrive shows the level in force: normally two on the console and
  // one in the file, with debug three on both.
  static void write_each_level() {
    auto log = utils::get_logger("core.db.connection");
    log->debug("debug line");
    log->info("info line");
    log->warn("warning line");
    utils::flush_logs();
  }
};

TEST_F(LoggingSetUp, LineFormat) {
  app::configure_logging(false);
  // The log stamps lines from the system clock; the line's second lies between these two.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  utils::get_logger("core.db.connection")->warn("disk is {}", "slow");
  const auto after = std::chrono::system_clock::now();

  const auto lines = file_lines();
  ASSERT_THAT(lines, SizeIs(1));
  std::smatch m;
  // The whole line must match. Only the part up to the second is captured; the milliseconds are
  // checked for shape and then dropped.
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex(R"(\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),\d{3}\] WARNING core\.db\.connection: disk is slow)")))
      << lines[0];
  // Local time, to the second.
  std::tm stamp{};
  strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &stamp);
  // Leaves it to mktime to work out daylight saving time. The zero set above would mean standard
  // time and put summer stamps an hour off.
  stamp.tm_isdst = -1;
  const auto logged_at = std::chrono::system_clock::from_time_t(std::mktime(&stamp));
  // The stamp has lost its milliseconds, so the lower bound is cut to the second as well. A line
  // written at 12:00:05.700 reads back as 12:00:05.000, which is earlier than an uncut bound of
  // 12:00:05.650.
  EXPECT_GE(logged_at, before);
  EXPECT_LE(logged_at, after);
}

TEST_F(LoggingSetUp, NormalLevels) {
  const auto console = configure_and_write_each_level(false);
  EXPECT_THAT(console, ElementsAre(HasSubstr("] INFO core.db.connection: info line"),
                                   HasSubstr("] WARNING core.db.connection: warning line")));
  // The file takes warnings and above, so the info line seen on the console is absent here.
  EXPECT_THAT(file_lines(), ElementsAre(HasSubstr("] WARNING core.db.connection: warning line")));
}

TEST_F(LoggingSetUp, DebugLevels) {
  const auto console = configure_and_write_each_level(true);
  EXPECT_THAT(console, SizeIs(3));
  EXPECT_THAT(console[0], HasSubstr("] DEBUG core.db.connection: debug line"));
  EXPECT_THAT(file_lines(), ElementsAre(HasSubstr("] DEBUG core.db.connection: debug line"),
                                        HasSubstr("] INFO core.db.connection: info line"),
                                        HasSubstr("] WARNING core.db.connection: warning line")));
}

TEST_F(LoggingSetUp, FirstCallPreparesTheDataFolder) {
  app::configure_logging(false);
  EXPECT_EQ(read_file(data_dir() / "version.txt"), "2.07.1");
  // The logs folder is open to its owner alone, with no rights for group or others.
  EXPECT_EQ(mode_of(data_dir() / "logs"), fs::perms::owner_all);
  EXPECT_TRUE(utils::has_file_output());
}

TEST_F(LoggingSetUp, EarlierLogIsAppendedTo) {
  write_file(log_file(), "[2020-01-01 00:00:00,000] WARNING api: earlier run\n");
  app::configure_logging(false);
  utils::get_logger("api")->error("this run");
  const auto lines = file_lines();
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_EQ(lines[0], "[2020-01-01 00:00:00,000] WARNING api: earlier run");
  EXPECT_THAT(lines[1], HasSubstr("] ERROR api: this run"));
}

// If the second call attached its outputs again, the single warning would appear twice on the
// console and twice in the file.
TEST_F(LoggingSetUp, SecondCallAddsNoOutput) {
  ::testing::internal::CaptureStderr();
  app::configure_logging(false);
  app::configure_logging(false);
  utils::get_logger("api")->warn("once");
  utils::flush_logs();
  EXPECT_THAT(lines_of(::testing::internal::GetCapturedStderr()), SizeIs(1));
  EXPECT_THAT(file_lines(), SizeIs(1));
}

TEST_F(LoggingSetUp, UnopenableFileLeavesConsoleLogging) {
  // Opening a folder for writing fails for every user, root included, so this case does not depend
  // on permissions.
  fs::create_directories(log_file());  // a folder where the file belongs
  const auto console = configure_and_write_each_level(false);
  // The failure line comes first, then the info and warning lines at the normal console level.
  ASSERT_THAT(console, SizeIs(3));
  EXPECT_THAT(console[0], HasSubstr("] WARNING __main__: Failed to initialize file logging: "));
  EXPECT_THAT(console[0], HasSubstr(log_file().string()));
  EXPECT_THAT(console[1], HasSubstr("info line"));
  EXPECT_FALSE(utils::has_file_output());
}

TEST_F(LoggingSetUp, ReadOnlyLogsFolderLeavesConsoleLogging) {
  fs::create_directories(data_dir() / "logs");
  write_file(data_dir() / "version.txt", "2.07.1");
  // The owner may list and enter the folder but not create a file in it.
  fs::permissions(data_dir() / "logs", fs::perms(0500));
  std::vector<std::string> console;
  {
    // Root bypasses mode bits, so the folder's mode matters only to a process without that
    // privilege. The object lives for this block alone, and the checks below run after it is gone.
    PermissionsEnforced enforced;
    console = configure_and_write_each_level(false);
  }
  ASSERT_THAT(console, SizeIs(3));
  EXPECT_THAT(console[0], HasSubstr("WARNING __main__: Failed to initialize file logging: "));
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(LoggingSetUp, DataFolderInTheWayLeavesConsoleLogging) {
  // With a plain file at this path, neither the data folder nor the logs folder in it can be made.
  // The file must keep its content.
  write_file(data_dir(), "a file where the data folder belongs");
  const auto console = configure_and_write_each_level(false);
  EXPECT_THAT(console[0], HasSubstr("WARNING __main__: Failed to initialize file logging: "));
  EXPECT_EQ(read_file(data_dir()), "a file where the data folder belongs");
}

TEST_F(LoggingSetUp, DebugSwitchAtRunTime) {
  ::testing::internal::CaptureStderr();
  app::configure_logging(false);
  app::set_debug_logging(true);
  write_each_level();
  app::set_debug_logging(false);
  write_each_level();
  const auto console = lines_of(::testing::internal::GetCapturedStderr());

  // Three lines from the debug round and two from the normal one. Index 3 is therefore the first
  // line after switching back, and it must be info.
  EXPECT_THAT(console, SizeIs(5));
  EXPECT_THAT(console[0], HasSubstr("DEBUG"));
  EXPECT_THAT(console[3], HasSubstr("INFO"));
  const auto file = file_lines();
  // Three lines with debug on, then only the warning once it is off.
  ASSERT_THAT(file, SizeIs(4));
  EXPECT_THAT(file[0], HasSubstr("DEBUG"));
  EXPECT_THAT(file[3], HasSubstr("WARNING"));
}

// With only the console attached, the switch must still raise its level. The captured text also
// holds the failure line, so the debug line is searched for.
TEST_F(LoggingSetUp, DebugSwitchWithoutFileOutput) {
  fs::create_directories(log_file());
  ::testing::internal::CaptureStderr();
  app::configure_logging(false);
  app::set_debug_logging(true);
  utils::get_logger("api")->debug("verbose");
  utils::flush_logs();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("] DEBUG api: verbose"));
}

TEST_F(LoggingSetUp, StartupFailureReachesTheFile) {
  ::testing::internal::CaptureStderr();
  app::configure_logging(false);
  app::log_startup_failure("database cannot be opened\nsecond line");
  const std::string console = ::testing::internal::GetCapturedStderr();
  // The line break in the message is written as a backslash and an n, so one failure stays one
  // line in the file.
  EXPECT_THAT(file_lines(),
              ElementsAre(HasSubstr("] CRITICAL __main__: Start-up failed: database cannot be opened\\nsecond line")));
  EXPECT_THAT(console, HasSubstr("CRITICAL"));
}

}  // namespace
}  // namespace quorvane::testing
