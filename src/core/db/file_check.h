// The check that an adopted database copy is a database SQLite can read, for the data folder.
#pragma once

#include <filesystem>

namespace quorvane::core::db {

// Opens `path` with SQLite's defaults and reads its schema; throws utils::DatabaseFileInvalid
// with SQLite's reason when it cannot. A bare "SELECT 1" would pass on any file, since it reads
// no page.
void check_database_file_readable(const std::filesystem::path& path);

// Installs check_database_file_readable as the data folder's database check. Called before
// the first database path is asked for.
void install_database_file_check();

}  // namespace quorvane::core::db
