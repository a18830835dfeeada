// Shared pieces of the database tests: a log recorder on named loggers and small helpers
// over a real database file in the test's temp folder.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "utils/log.h"

namespace quorvane::testing {

struct LogRecord {
  std::string logger;
  spdlog::level::level_enum level;
  std::string message;
};

class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    std::lock_guard guard(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    records_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                        std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> records_;
};

// Records what the named loggers write (DEBUG and up) while it lives. Attach before
// starting threads that log and let it go after they are joined.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> names) : names_(std::move(names)) {
    saved_level_ = utils::root_level();
    utils::set_root_level(spdlog::level::debug);
    for (const auto& name : names_) utils::get_logger(name)->sinks().push_back(sink_);
  }
  ~LogCapture() {
    for (const auto& name : names_) {
      auto& sinks = utils::get_logger(name)->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    utils::set_root_level(saved_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() { return sink_->records(); }
  void clear() { sink_->clear(); }
  // Messages of one logger at one level, in order.
  std::vector<std::string> messages(const std::string& logger, spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.logger == logger && r.level == level) out.push_back(r.message);
    return out;
  }
  std::vector<std::string> messages(const std::string& logger) {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.logger == logger) out.push_back(r.message);
    return out;
  }
  bool contains(const std::string& logger, spdlog::level::level_enum level, const std::string& text) {
    for (const auto& m : messages(logger, level))
      if (m.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::vector<std::string> names_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  spdlog::level::level_enum saved_level_;
};

// Runs the sqlite3 command-line tool on `db` with `sql`; output and status.
inline CommandResult sqlite_cli(const fs::path& db, const std::string& sql) {
  return run_command("sqlite3 " + shell_quote(db.string()) + " " + shell_quote(sql) + " 2>&1");
}

}  // namespace quorvane::testing
