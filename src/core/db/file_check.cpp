// SQLite's reading of an adopted database copy, installed as the data folder's check.
#include "core/db/file_check.h"

#include <sqlite3.h>

#include <memory>
#include <string>

#include "utils/data_dir.h"

namespace quorvane::core::db {

// Proves that a file is a readable SQLite database by opening it and querying its schema, and
// offers that test to the data folder as a callback.
void check_database_file_readable(const std::filesystem::path& path) {
  using utils::DatabaseFileInvalid;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Owned before the result is checked, since SQLite usually returns a handle even when opening
  // fails.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
  if (rc != SQLITE_OK) {
    throw DatabaseFileInvalid(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  }
  char* message = nullptr;
  rc = sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw DatabaseFileInvalid(text);
  }
  // Released from the guard so that close runs once and its result can be checked.
  if (sqlite3_close(db.release()) != SQLITE_OK) throw DatabaseFileInvalid("cannot close the database");
}

void install_database_file_check() { utils::set_database_file_check(check_database_file_readable); }

}  // namespace quorvane::core::db
