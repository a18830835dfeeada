// Where the program keeps its per-user state (the data folder with db, logs and
// assets) and where it finds its own read-only files; the takeover of earlier installs.
//
// Data folder: %APPDATA%\quorvane on Windows, ~/.config/quorvane elsewhere. Folders this
// module creates get mode 0700; folders that already exist are left as they are.
//
// Program folders: this build is never packaged as a self-extracting bundle, so
// get_base_path() and get_exe_dir() both answer the program root folder, which is the
// folder of the running executable (made absolute, links as the system reports them).
// webui/ and assets/ sit beside the executable, in the build tree and in an installed copy.
//
// All platform facts (system kind, environment, home, program path) come from
// utils::system_facts(), so the Windows branches can be exercised anywhere.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvane::utils {

// The data folder, created when missing. The first call of the process (at start-up,
// before any database connection) runs the takeover of earlier installs and the copy from
// the oldest install folder, once, under a process-wide lock and the lock file of
// takeover_lock_path() (another copy of the program waits there); later calls only form the
// path, make sure the folder exists and write "version.txt" when it is missing.
// Throws when the folder cannot be formed or created.
std::string get_data_dir();

// `filename` inside the data folder's db folder (created when missing). While no file of
// that name exists there and `legacy_check` is set, a database of that name beside the
// program is copied in and kept only when the installed database check passes it.
std::string get_db_path(const std::string& filename, bool legacy_check = true);

// The data folder's logs folder, created when missing.
std::string get_logs_dir();

// Prepares the data folder with its logs and db folders; answers the data folder.
std::string initialize_data_dir();

// The first of the program's asset folders that holds `asset_name` (assets/, webui/assets/),
// or nullopt with the warning "Asset not found: {asset_name}".
std::optional<std::string> get_asset_path(const std::string& asset_name);
std::string get_base_path();
std::string get_exe_dir();

// The user's Desktop folder ("~/Desktop"); neither tested nor created.
std::string get_export_dir();
// Keeps the five newest "*.log" files of the logs folder and removes the others.
void clean_temp_files();
// True while the data folder holds no ".first_run_completed" marker.
bool check_first_run();
void mark_first_run_completed();

// Takeover of an earlier install found beside the data folder under the roaming
// application-data folder; true when this call completed one. A current database that
// the takeover replaces is kept under a unique name with its -wal/-shm files.
bool migrate_old_data_directory();

// The oldest install folder (%APPDATA%\Velmor, or ~/.config/velmor); not tested for existence.
std::string get_old_data_dir();
// True when `data_dir`/db lists a name ending in ".db". Throws when db cannot be listed.
bool is_data_dir_activated(const std::string& data_dir);
// Copies the oldest folder's databases and asset files into `new_data_dir`, reporting on
// standard output; false only when `old_data_dir` does not exist. Throws when a folder
// cannot be created or listed.
bool migrate_data_from_old_dir(const std::string& old_data_dir, const std::string& new_data_dir);

// The lock file (flock) that the takeovers hold across processes: beside the data folder,
// ".quorvane-takeover.lock". Throws when the data folder cannot be formed.
std::string takeover_lock_path();

// An adopted database copy that the database engine cannot read; the text is the engine's.
class DatabaseFileInvalid : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads an adopted copy's schema; throws DatabaseFileInvalid when the engine cannot. The
// database layer installs it (core::db::install_database_file_check) before the first
// get_db_path(), since this layer does not open databases itself. None installed: every
// adopted copy is refused as "no database check installed", never kept unchecked.
using DatabaseFileCheck = std::function<void(const std::filesystem::path&)>;
void set_database_file_check(DatabaseFileCheck check);
void check_database_file(const std::filesystem::path& path);

}  // namespace quorvane::utils
