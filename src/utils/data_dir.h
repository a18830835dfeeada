// Where the program keeps its per-user state (the data folder with db, logs and
// assets) and where it finds its own read-only files; the takeover of earlier installs.
#pragma once

#include <optional>
#include <string>

namespace quorvane::utils {

// The data folder, created when missing (0700). On the first call of the process the
// takeovers of earlier installs run first, once, under a lock.
std::string get_data_dir();
// `filename` inside the data folder's db folder (created when missing).
std::string get_db_path(const std::string& filename);
std::string get_logs_dir();
void initialize_data_dir();
// The first of the program's asset folders that holds `name`, or nullopt (with a warning).
std::optional<std::string> get_asset_path(const std::string& name);
std::string get_base_path();
std::string get_exe_dir();

}  // namespace quorvane::utils
