// Long names and paths in the lines the page calls write: each outside value is cut where it
// is put in, and the line keeps its own words, the reason of a failure and its end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "utils/log.h"

namespace quorvane::api {
namespace {

using namespace api::testing;
using quorvane::testing::read_file;
using quorvane::testing::write_file;

// The message part of each line of a log file ("[time] LEVEL name: message").
std::vector<std::string> messages(const fs::path& log) {
  std::vector<std::string> out;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("] ") + 2));
  return out;
}

// The value as a log line shows it when it is longer than 200 characters.
std::string cut(const std::string& value) {
  return value.substr(0, 200) + "... (" + std::to_string(value.size()) + " characters)";
}

class LogLines : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    sign_in();
    utils::add_file_output(log(), spdlog::level::debug);
    level_ = utils::root_level();
    utils::set_root_level(spdlog::level::debug);
  }
  void TearDown() override {
    utils::remove_all_outputs();
    utils::set_root_level(level_);
    ApiFixture::TearDown();
  }
  fs::path log() const { return root() / "lines.log"; }
  // The logged messages that begin with `start`.
  std::vector<std::string> logged(const std::string& start) {
    utils::flush_logs();
    std::vector<std::string> out;
    for (const auto& m : messages(log()))
      if (m.find(start) != std::string::npos) out.push_back(m);
    return out;
  }

 private:
  spdlog::level::level_enum level_ = spdlog::level::info;
};

TEST_F(LogLines, AFailedBackupKeepsItsReasonWhole) {
  // A place that is no regular file, deep in long folder names.
  fs::path deep = root();
  for (int i = 0; i < 3; ++i) deep /= std::string(90, static_cast<char>('p' + i));
  fs::create_directories(deep);
  const fs::path fifo = deep / "backup.db";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string reason = "The target exists and is not a regular file: '" + fifo.string() + "'";
  EXPECT_EQ(call("backup_database", {fifo.string()})["error"], "Error creating database backup: " + reason);
  EXPECT_EQ(logged("Error creating database backup"),
            std::vector<std::string>{"ERROR core.db.base: Error creating database backup: " + reason});
}

TEST_F(LogLines, TheSmtpTestLineCutsEachValueAndKeepsTheRest) {
  // Not a name the SMTP client takes (an unclosed address literal), so nothing is looked up.
  const std::string server = std::string(300, 's') + ":x";
  const Json answer = call("test_smtp", {{{"server", server}, {"port", 2525}, {"username", "ap@example.org"},
                                          {"password", ""}, {"smtp_security", "ssl"}}});
  EXPECT_EQ(answer["success"], false);
  // The test's worker ends on its own thread: the program must not end under it.
  EXPECT_TRUE(quorvane::testing::wait_until([] { return Api::smtp_workers_running() == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(logged("SMTP test requested"),
            std::vector<std::string>{"INFO api: SMTP test requested: {'smtp_server': '" + cut(server) +
                                     "', 'smtp_port': 2525, 'smtp_user': 'ap@example.org', 'smtp_security': 'ssl'}"});
  const auto result = logged("SMTP test result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0], "ERROR api: SMTP test result: success=False, message=SMTP test failed: Invalid SMTP server "
                       "name: '" + cut(server) + "'");
}

// The sign-out clears the exports; a file it cannot remove is named (cut) with the reason.
TEST_F(LogLines, AnExportTheSignOutCannotRemoveIsNamedWithItsReason) {
  const fs::path folder = root() / std::string(150, 'f');
  const fs::path stuck = folder / (std::string(100, 'd') + "_Quorvane.csv");
  fs::create_directories(stuck);
  ASSERT_EQ(call("update_setting", {"export_folder", folder.string()})["success"], true);
  ::testing::internal::CaptureStdout();
  const Json answer = call("logout");
  const std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(said, "Error deleting file " + cut(stuck.string()) + ": [Errno 21] Is a directory: '" + stuck.string() +
                      "'\n");
}

}  // namespace
}  // namespace quorvane::api
