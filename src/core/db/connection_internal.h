// What the connection module's own files share: the open-file count, the opening lock,
// engine error helpers and file tests. Not for use outside src/core/db/connection*.cpp.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/db/connection.h"

namespace quorvane::core::db {

namespace connection_detail {

spdlog::logger& log();

// An operating-system failure on a path, worded as the platform reports it.
std::runtime_error os_error(int err, const std::string& path);

// The process-wide count of open connections per file (device, inode).
struct OpenFiles {
  std::mutex mutex;
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> counts;  // file -> open connections; entries > 0
};
OpenFiles& open_files();

// Openings hold it shared; a quarantine holds it alone, so no opening is half-way
// through the file (holding the old file while naming the new side files) as it moves.
std::shared_mutex& opening_lock();

// Device and inode of the file, or nullopt when it cannot be read.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_key(const std::string& path);
// True when anything (a link included) has that name.
bool exists(const std::string& path);
// Creates the missing parent folders of a database path.
void make_parent_folder(const std::string& db_path);

[[noreturn]] void throw_engine_error(sqlite3* db);
// Runs a statement text whose rows nobody reads; the engine's error is thrown.
void exec_simple(sqlite3* db, const char* sql);

}  // namespace connection_detail

// The friend of Connection that opens without counting and keeps the open-file count.
struct ConnectionAccess {
  static std::shared_ptr<Connection> open_uncounted(const std::string& path);
  static void count(Connection& c);
  static void uncount(Connection& c);
};

}  // namespace quorvane::core::db
