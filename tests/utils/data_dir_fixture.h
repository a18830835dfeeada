// Shared pieces of the data-folder and logging tests: a captured log, captured standard
// output, real SQLite files, and ways to make the file system refuse work even as root.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/db/file_check.h"
#include "support/test_env.h"
#include "utils/data_dir.h"
#include "utils/data_dir_testing.h"
#include "utils/log.h"

namespace quorvane::testing {

// Every log line of the test goes to capture.log at DEBUG; the takeovers may run again.
class DataDirTest : public QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    facts = install_fake_system();
    utils::remove_all_outputs();
    utils::set_root_level(spdlog::level::debug);
    utils::add_file_output(log_path(), spdlog::level::trace);
    utils::testing::reset_takeovers();
    core::db::install_database_file_check();
  }

  void TearDown() override {
    utils::remove_all_outputs();
    utils::set_root_level(spdlog::level::info);
    utils::testing::reset_takeovers();
    QuorvaneTest::TearDown();
  }

  fs::path log_path() const { return root() / "capture.log"; }

  std::vector<std::string> log_lines() const {
    utils::flush_logs();
    std::vector<std::string> lines;
    if (!fs::exists(log_path())) return lines;
    std::istringstream in(read_file(log_path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The log lines that contain `fragment`.
  std::vector<std::string> logged(const std::string& fragment) const {
    std::vector<std::string> hits;
    for (const auto& line : log_lines()) {
      if (line.find(fragment) != std::string::npos) hits.push_back(line);
    }
    return hits;
  }

  // A Windows system whose roaming folder is root()/AppData/Roaming.
  fs::path use_windows() {
    facts->windows = true;
    fs::path roaming = root() / "AppData" / "Roaming";
    fs::create_directories(roaming);
    facts->environment["APPDATA"] = roaming.string();
    return roaming;
  }

  std::shared_ptr<FakeSystemFacts> facts;
};

// Collects what is written to std::cout while it lives.
class StdoutCapture {
 public:
  StdoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~StdoutCapture() { std::cout.rdbuf(previous_); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;  // std::cout's own buffer, put back at the end
};

// A real SQLite database file (rollback journal, so one file) holding `note`, padded to at
// least `min_bytes`.
inline void make_database(const fs::path& path, const std::string& note, std::size_t min_bytes = 0) {
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot create test database");
  std::string sql = "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('" + note + "');";
  if (min_bytes > 0) {
    sql += "CREATE TABLE padding(b BLOB); INSERT INTO padding VALUES(zeroblob(" + std::to_string(min_bytes) + "));";
  }
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("cannot fill test database");
}

// The note stored by make_database, read back through SQLite.
inline std::string database_note(const fs::path& path) {
  sqlite3* db = nullptr;
  std::string note;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT text FROM notes", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      note = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return note;
}

inline fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// Entry names of a folder in the order the system lists them (the order the code sees).
inline std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Takes away, for the calling thread, root's power to ignore file permissions, so a
// folder without read or write permission refuses work as it would for the user.
class PermissionsEnforced {
 public:
  PermissionsEnforced() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget failed");
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    if (syscall(SYS_capset, &header_, reduced) != 0) throw std::runtime_error("capset failed");
  }
  ~PermissionsEnforced() { syscall(SYS_capset, &header_, saved_); }
  PermissionsEnforced(const PermissionsEnforced&) = delete;
  PermissionsEnforced& operator=(const PermissionsEnforced&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};  // the thread's capabilities before, restored at the end
};

// Files written by this process may not grow beyond `bytes` while it lives: the file
// system behaves as if the disk were full.
class DiskFull {
 public:
  explicit DiskFull(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~DiskFull() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  DiskFull(const DiskFull&) = delete;
  DiskFull& operator=(const DiskFull&) = delete;

 private:
  rlimit saved_{};                  // the limit before, restored at the end
  void (*previous_handler_)(int);   // SIGXFSZ's handler before
};

}  // namespace quorvane::testing
