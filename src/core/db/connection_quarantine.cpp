// Recovery from damaged database files: telling corruption from other failures and
// moving a damaged file and its side files aside under a free name.
#include "core/db/connection.h"

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <ctime>

#include "core/db/connection_internal.h"
#include "utils/clock.h"
#include "utils/log.h"
#include "utils/text.h"

namespace quorvane::core::db {

using namespace connection_detail;

namespace connection {

std::string local_timestamp() { return utils::text::format_local_time(utils::clock::now_seconds(), "%Y%m%d_%H%M%S"); }

bool looks_like_corruption(const std::exception& exc) {
  std::string text;
  try {
    text = exc.what();
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  } catch (...) {
    return false;
  }
  for (auto signature : CORRUPTION_SIGNATURES)
    if (text.find(signature) != std::string::npos) return true;
  return false;
}

std::optional<std::string> quarantine_corrupt_db(const std::string& db_path, const std::exception& exc) {
  if (db_path.empty() || !exists(db_path)) return std::nullopt;
  const std::string base = db_path + ".corrupt." + local_timestamp();
  // Never over an earlier quarantined set (two quarantines within one second).
  std::string target = base;
  for (int n = 1; exists(target) || exists(target + "-wal") || exists(target + "-shm"); ++n)
    target = base + "_" + std::to_string(n);
  try {
    std::unique_lock alone(opening_lock());
    // On Linux a rename under open connections would leave them writing to the moved file
    // while new ones write to a fresh one: the data would split in two.
    if (int held = open_count(db_path); held > 0)
      throw std::runtime_error("the file is still open in " + std::to_string(held) +
                               " other connection(s) of this process");
    if (std::rename(db_path.c_str(), target.c_str()) != 0) throw os_error(errno, db_path);
    for (const char* suffix : {"-wal", "-shm"}) {
      std::string side = db_path + suffix;
      if (!exists(side)) continue;
      if (std::rename(side.c_str(), (target + suffix).c_str()) != 0) throw os_error(errno, side);
    }
    log().error("Quarantined corrupted database {} -> {} (error: {})", utils::log_safe(db_path),
                utils::log_safe(target), utils::log_text(exc.what()));
    return target;
  } catch (const std::exception& e) {
    log().error("Failed to quarantine corrupted DB {}: {}", utils::log_safe(db_path), utils::log_text(e.what()));
    return std::nullopt;
  }
}

std::shared_ptr<Connection> open_connection_with_recovery(const std::string& db_path) {
  try {
    return open_connection(db_path);
  } catch (const SqliteError& first) {
    if (!looks_like_corruption(first)) throw;
    std::lock_guard guard(corrupt_db_lock());
    // Another thread may have moved the damaged file aside while this one waited: the
    // file at the path is then the fresh one and must not be moved as well.
    try {
      return open_connection(db_path);
    } catch (const SqliteError& again) {
      if (!looks_like_corruption(again)) throw;
    }
    std::optional<std::string> moved;
    if (exists(db_path)) moved = quarantine_corrupt_db(db_path, first);
    if (!moved) throw;
    return open_connection(db_path);
  }
}

}  // namespace connection
}  // namespace quorvane::core::db
