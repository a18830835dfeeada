// The data folder and its working folders, the adoption of a database kept beside the
// program, the program's own folders and asset lookup, and the first-run marker.
#include "utils/data_dir.h"
#include "utils/data_dir_testing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "utils/system_facts.h"
#include "utils/constants.h"
#include "utils/data_dir_files.h"
#include "utils/log.h"

namespace quorvane::utils {

namespace fs = std::filesystem;
using namespace data_dir_files;

namespace {

std::mutex takeover_mutex;
std::mutex check_mutex;
DatabaseFileCheck database_check;  // guarded by check_mutex; empty until the database layer installs one
bool takeovers_done = false;  // guarded by takeover_mutex; set once both takeovers ran to the end

fs::path form_data_dir();

// Held across the takeovers, beside the data folder (which a failed full takeover removes
// again): a second copy of the program starting at the same moment waits here instead of
// copying into, or removing, the folder the first one is filling.
class TakeoverLock {
 public:
  TakeoverLock() {
    fs::path file;
    try {
      file = takeover_lock_path();
      make_private_dirs(file.parent_path());
    } catch (const std::exception& e) {
      logger()->warn("Taking over earlier installs without the lock: {}", log_text(e.what()));
      return;
    }
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      logger()->warn("Taking over earlier installs without the lock: cannot open {}", shown(file));
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      logger()->warn("Taking over earlier installs without the lock: cannot lock {}", shown(file));
      break;
    }
  }
  ~TakeoverLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the file releases the lock
  }
  TakeoverLock(const TakeoverLock&) = delete;
  TakeoverLock& operator=(const TakeoverLock&) = delete;

 private:
  int fd_ = -1;  // the open lock file, locked exclusively; -1 when running without it
};

fs::path form_data_dir() {
  auto& facts = utils::system_facts();
  if (facts.is_windows()) {
    auto appdata = facts.env("APPDATA");
    if (!appdata || appdata->empty()) throw std::runtime_error("Cannot form the data folder: APPDATA is not set");
    return fs::path(*appdata) / "quorvane";
  }
  auto home = facts.home_dir();
  // A data folder relative to wherever the program was started would scatter the
  // user's data, so without a home folder there is none.
  if (!home || home->empty()) throw std::runtime_error("Cannot form the data folder: no home folder is known");
  return fs::path(*home) / ".config" / "quorvane";
}

void write_version_file(const fs::path& data_dir) {
  const fs::path version = data_dir / "version.txt";
  if (!entry_exists(version)) write_text_file(version, constants::APP_VERSION);
}

// The older, separate copy: only while the data folder holds no database of its own.
void copy_from_oldest_install(const fs::path& data_dir) {
  const std::string old_data_dir = get_old_data_dir();
  if (!entry_exists(old_data_dir) || is_data_dir_activated(data_dir.string())) return;
  std::cout << "New data directory " << data_dir.string() << " is not activated, attempting to migrate from "
            << old_data_dir << std::endl;
  migrate_data_from_old_dir(old_data_dir, data_dir.string());
}

fs::path program_root() {
  auto& facts = utils::system_facts();
  fs::path program = facts.program_path();
  if (program.is_relative()) program = facts.current_dir() / program;
  return program.parent_path();
}

// One adoption attempt from `legacy_path`; true when the copy at `db_path` is kept.
bool adopt_legacy_database(const fs::path& legacy_path, const fs::path& db_path) {
  auto log = logger();
  try {
    log->info("Found legacy database at {}, migrating to {}", shown(legacy_path), shown(db_path));
    copy_file_replacing(legacy_path, db_path);
    try {
      check_database_file(db_path);
    } catch (const DatabaseFileInvalid& e) {
      log->error("Migrated database is invalid: {}", log_text(e.what()));
      fs::remove(db_path);
      return false;
    }
    log->info("Successfully migrated database to {}", shown(db_path));
    return true;
  } catch (const std::exception& e) {
    log->error("Failed to migrate database: {}", log_text(e.what()));
    return false;
  }
}

}  // namespace

void set_database_file_check(DatabaseFileCheck check) {
  std::lock_guard lock(check_mutex);
  database_check = std::move(check);
}

void check_database_file(const fs::path& path) {
  DatabaseFileCheck check;
  {
    std::lock_guard lock(check_mutex);
    check = database_check;
  }
  if (!check) throw DatabaseFileInvalid("no database check installed");
  check(path);
}

std::string get_data_dir() {
  std::unique_lock lock(takeover_mutex);
  if (!takeovers_done) {
    fs::path data_dir;
    {
      TakeoverLock across_processes;
      migrate_old_data_directory();
      data_dir = form_data_dir();
      make_private_dirs(data_dir);
      copy_from_oldest_install(data_dir);
    }
    takeovers_done = true;
    lock.unlock();
    write_version_file(data_dir);
    return data_dir.string();
  }
  lock.unlock();
  const fs::path data_dir = form_data_dir();
  make_private_dirs(data_dir);
  write_version_file(data_dir);
  return data_dir.string();
}

std::string takeover_lock_path() { return (form_data_dir().parent_path() / ".quorvane-takeover.lock").string(); }

std::string get_db_path(const std::string& filename, bool legacy_check) {
  const fs::path db_dir = fs::path(get_data_dir()) / "db";
  make_private_dirs(db_dir);
  const fs::path db_path = db_dir / filename;
  if (!legacy_check || entry_exists(db_path)) return db_path.string();

  // Both folders are the program's folder in this build, so the same file may be tried twice.
  const std::vector<fs::path> candidates = {fs::path(get_exe_dir()) / filename, fs::path(get_base_path()) / filename};
  for (const auto& legacy_path : candidates) {
    if (!entry_exists(legacy_path)) continue;
    if (adopt_legacy_database(legacy_path, db_path)) break;
  }
  return db_path.string();
}

std::string get_logs_dir() {
  const fs::path logs_dir = fs::path(get_data_dir()) / "logs";
  make_private_dirs(logs_dir);
  return logs_dir.string();
}

std::string initialize_data_dir() {
  const fs::path data_dir = get_data_dir();
  logger()->info("Initializing data directory: {}", shown(data_dir));
  make_private_dirs(data_dir / "logs");
  make_private_dirs(data_dir / "db");
  return data_dir.string();
}

std::string get_base_path() { return program_root().string(); }

std::string get_exe_dir() { return program_root().string(); }

std::optional<std::string> get_asset_path(const std::string& asset_name) {
  const fs::path base = get_base_path();
  for (const auto& candidate : {base / "assets" / asset_name, base / "webui" / "assets" / asset_name}) {
    if (entry_exists(candidate)) return candidate.string();
  }
  const fs::path exe = get_exe_dir();
  for (const auto& candidate : {exe / "assets" / asset_name, exe / "webui" / "assets" / asset_name}) {
    if (entry_exists(candidate)) return candidate.string();
  }
  logger()->warn("Asset not found: {}", log_safe(asset_name));
  return std::nullopt;
}

std::string get_export_dir() { return under_home("Desktop"); }

void clean_temp_files() {
  const fs::path logs_dir = fs::path(get_data_dir()) / "logs";
  if (!entry_exists(logs_dir)) return;
  struct LogFile {
    std::string name;
    fs::file_time_type modified;
  };
  std::vector<LogFile> files;
  for (const auto& name : list_names(logs_dir)) {
    if (ends_with(name, ".log")) files.push_back({name, fs::last_write_time(logs_dir / name)});
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const LogFile& a, const LogFile& b) { return a.modified > b.modified; });
  constexpr std::size_t kKept = 5;
  for (std::size_t i = kKept; i < files.size(); ++i) {
    const std::string& log_file = files[i].name;
    try {
      // Only files: an empty folder named "x.log" is not a log to remove.
      if (::unlink((logs_dir / log_file).c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), (logs_dir / log_file).string());
      }
      logger()->debug("Removed old log file: {}", log_safe(log_file));
    } catch (const std::exception& e) {
      logger()->error("Failed to remove old log file {}: {}", log_safe(log_file), log_text(e.what()));
    }
  }
}

bool check_first_run() { return !entry_exists(fs::path(get_data_dir()) / ".first_run_completed"); }

void mark_first_run_completed() {
  write_text_file(fs::path(get_data_dir()) / ".first_run_completed", "First run completed at " + iso_timestamp_now());
}

namespace testing {

void reset_takeovers() {
  std::lock_guard lock(takeover_mutex);
  takeovers_done = false;
}

}  // namespace testing

}  // namespace quorvane::utils
