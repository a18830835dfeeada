// Takeover of an earlier install kept beside the data folder, and the copy from the
// oldest install folder.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/system_facts.h"
#include "utils/data_dir.h"
#include "utils/data_dir_files.h"
#include "utils/log.h"

namespace quorvane::utils {

namespace fs = std::filesystem;
using namespace data_dir_files;

namespace {

// Its size ranks the earlier installs against each other and decides whether the current database
// counts as empty.
const std::string kMainDatabase = "prod-jobs.db";
// Must stay the folder name that form_data_dir() uses on Windows: the search skips this name as a
// source, and the takeover fills the folder of this name.
const std::string kDataFolderName = "quorvane";
// A key file here replaces the built-in escrow key; one planted in an earlier install must
// not become the key of every value sealed after the takeover.
const std::string kSupportKeyFile = "support_public_key.pem";

// An earlier install found under the roaming application-data folder.
struct LegacyCandidate {
  fs::path legacy_root;  // the install's folder
  fs::path legacy_db;    // its "db" folder, which lists at least one "*.db" name
  std::uintmax_t size;   // the main database's size, else the sum of its "*.db" sizes
};

// "%APPDATA%" expanded the Windows way: an unset variable leaves the text as it is.
fs::path roaming_folder() {
  // With APPDATA unset the result is a relative path that normally does not exist. Listing it then
  // fails, find_candidates() answers nothing and no takeover happens.
  auto appdata = utils::system_facts().env("APPDATA");
  return appdata ? fs::path(*appdata) : fs::path("%APPDATA%");
}

// The size serves only for ranking, so a file that cannot be read counts as 0 instead of ending
// the whole search through the catch in find_candidates().
std::uintmax_t size_or_zero(const fs::path& path) {
  try {
    return entry_size(path);
  } catch (const std::exception&) {
    return 0;
  }
}

// Every folder beside the data folder whose "db" folder lists a "*.db" name, in listing
// order. Any failure of the search means no candidate at all.
std::vector<LegacyCandidate> find_candidates(const fs::path& config_base) {
  std::vector<LegacyCandidate> candidates;
  try {
    for (const auto& name : list_names(config_base)) {
      // The current data folder must not be found as a source for itself.
      if (name == kDataFolderName) continue;
      const fs::path legacy_root = config_base / name;
      if (!is_folder(legacy_root)) continue;
      const fs::path legacy_db = legacy_root / "db";
      if (!is_folder(legacy_db)) continue;
      std::vector<std::string> databases;
      for (const auto& entry : list_names(legacy_db)) {
        if (ends_with(entry, ".db")) databases.push_back(entry);
      }
      if (databases.empty()) continue;
      std::uintmax_t size = 0;
      // The main database alone decides when it is there. With a prod-jobs.db of 400 bytes and
      // another database of 900 the size is 400; without prod-jobs.db it is 900.
      if (entry_exists(legacy_db / kMainDatabase)) {
        size = size_or_zero(legacy_db / kMainDatabase);
      } else {
        for (const auto& db : databases) size += size_or_zero(legacy_db / db);
      }
      candidates.push_back({legacy_root, legacy_db, size});
    }
  } catch (const std::exception&) {
    return {};
  }
  return candidates;
}

// The marker stops later calls of migrate_old_data_directory() before they search, so it is
// written only after the copying. A takeover that broke off leaves none, and a later start looks
// again.
void write_marker(const fs::path& marker, const fs::path& old_dir) {
  // write_text_file() writes in binary mode, which translates no line ends, so the Windows form is
  // chosen here.
  const char* line_break = utils::system_facts().is_windows() ? "\r\n" : "\n";
  write_text_file(marker, "Migrated from " + old_dir.string() + " on " + iso_timestamp_now() + line_break);
}

// Only reports the file; each caller has to leave it out of its own copy.
void warn_key_left_behind(const fs::path& key_file) {
  if (entry_exists(key_file)) logger()->warn("Not taking over {}: the support key stays the program's own", shown(key_file));
}

// Needs new_dir to be absent: copy_tree() refuses an existing destination, and the clean-up after
// a failure removes the whole folder.
bool full_takeover(const fs::path& old_dir, const fs::path& new_dir, const fs::path& marker) {
  auto log = logger();
  log->info("Migrating data directory: {} -> {}", shown(old_dir), shown(new_dir));
  warn_key_left_behind(old_dir / "assets" / kSupportKeyFile);
  try {
    copy_tree(old_dir, new_dir, {fs::path("assets") / kSupportKeyFile});
  } catch (...) {
    // The folder did not exist before this call: a half copy must not pass for the data folder.
    std::error_code ec;
    // A failing removal is ignored so that the copy's own error reaches
    // migrate_old_data_directory(), which logs it.
    fs::remove_all(new_dir, ec);
    throw;
  }
  log->info("Data directory migration completed successfully");
  // Outside the try block, so a complete copy is not removed when only the marker cannot be
  // written.
  write_marker(marker, old_dir);
  return true;
}

// Whether the data folder's databases should come from the earlier install.
bool database_takeover_needed(const fs::path& old_db_dir, const fs::path& new_db_dir) {
  // A data folder without any "*.db" name has nothing to lose, so the earlier databases are wanted
  // whatever their size.
  if (!entry_exists(new_db_dir)) return true;
  const auto names = list_names(new_db_dir);
  if (std::none_of(names.begin(), names.end(), [](const std::string& n) { return ends_with(n, ".db"); })) {
    return true;
  }
  const fs::path old_main = old_db_dir / kMainDatabase;
  const fs::path new_main = new_db_dir / kMainDatabase;
  // Without a main database on both sides there is nothing to compare, and the databases already
  // in the data folder stay.
  if (!entry_exists(old_main) || !entry_exists(new_main)) return false;
  // A size that cannot be read throws and so ends the takeover, rather than passing for 0 and
  // making the current database look empty.
  const std::uintmax_t old_size = entry_size(old_main);
  const std::uintmax_t new_size = entry_size(new_main);
  // Replaces a database that was probably just created, but only for an old one above 1000000
  // bytes. With an old size of 50000000 the limit is 500000: a new database of 400000 bytes is
  // replaced, one of 600000 is kept.
  if (old_size > 1000000 && static_cast<double>(new_size) < static_cast<double>(old_size) * 0.01) {
    logger()->info("New database appears empty ({} vs {} bytes)", new_size, old_size);
    return true;
  }
  return false;
}

void carry_item(const fs::path& old_dir, const fs::path& new_dir, const std::string& item) {
  const fs::path src = old_dir / item;
  const fs::path dst = new_dir / item;
  if (!entry_exists(src)) return;
  if (is_folder(src)) {
    if (entry_exists(dst)) {
      if (!is_folder(dst)) throw fs::filesystem_error("cannot replace folder", dst, std::make_error_code(std::errc::not_a_directory));
      // copy_tree() needs a destination that does not exist, so the present folder is replaced,
      // not merged. When the item is a folder and dst is a file, the line above throws instead and
      // the file stays.
      fs::remove_all(dst);
    }
    copy_tree(src, dst);
  } else {
    copy_file_replacing(src, dst);
  }
}

bool database_takeover(const fs::path& old_dir, const fs::path& old_db_dir, const fs::path& new_dir,
                       const fs::path& marker) {
  auto log = logger();
  const fs::path new_db_dir = new_dir / "db";
  // The folder was there during the search but may have gone since.
  if (!entry_exists(old_db_dir)) {
    log->debug("No legacy database directory to migrate");
    return false;
  }
  if (!database_takeover_needed(old_db_dir, new_db_dir)) return false;
  log->info("Migrating databases from {} to {}", shown(old_db_dir), shown(new_db_dir));
  make_private_dirs(new_db_dir);
  for (const auto& db_file : list_names(old_db_dir)) {
    if (!ends_with(db_file, ".db")) continue;
    log->info("Copying {}...", log_safe(db_file));
    // An error here is not caught in this function, so it skips the marker and reaches
    // migrate_old_data_directory(). Databases copied before it stay in place. The "-wal" files
    // need no turn of their own, as copy_database() brings them along.
    copy_database(old_db_dir, db_file, new_db_dir);
  }
  // These extras come after the databases, and a failure costs only a warning. A carried
  // version.txt keeps its old text, because write_version_file() writes only when the file is
  // missing. Assets are not in the list, so the support key stays behind too.
  for (const std::string item : {"logs", "version.txt", ".first_run_completed"}) {
    try {
      carry_item(old_dir, new_dir, item);
    } catch (const std::exception& e) {
      log->warn("Could not copy {}: {}", item, log_text(e.what()));
    }
  }
  write_marker(marker, old_dir);
  log->info("Migration completed successfully");
  return true;
}

void print_line(const std::string& line) { std::cout << line << std::endl; }

// Copies the regular files of `old_asset_dir`; sub-folders stay behind.
void copy_assets(const fs::path& old_asset_dir, const fs::path& new_asset_dir) {
  make_private_dirs(new_asset_dir);
  warn_key_left_behind(old_asset_dir / kSupportKeyFile);
  print_line("Created/ensured new assets directory: " + new_asset_dir.string());
  int asset_files_copied = 0;
  for (const auto& file : list_names(old_asset_dir)) {
    try {
      const fs::path src = old_asset_dir / file;
      std::error_code ec;
      const bool regular = fs::is_regular_file(src, ec);
      // An entry that has vanished or is a dangling link is passed over silently as not regular.
      // Other errors, such as denied access, are reported for this file, and the loop goes on.
      if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("cannot read", src, ec);
      if (!regular || file == kSupportKeyFile) continue;
      // An asset of the same name in the new folder is replaced.
      copy_file_replacing(src, new_asset_dir / file);
      print_line("Copied asset file: " + file);
      ++asset_files_copied;
    } catch (const std::exception& e) {
      print_line("Failed to copy asset file " + file + ": " + e.what());
    }
  }
  if (asset_files_copied > 0) {
    print_line("Successfully copied " + std::to_string(asset_files_copied) + " asset files");
  } else {
    print_line("No asset files found to copy");
  }
}

void copy_databases(const fs::path& old_db_dir, const fs::path& new_db_dir) {
  make_private_dirs(new_db_dir);
  print_line("Created/ensured new db directory: " + new_db_dir.string());
  int db_files_copied = 0;
  for (const auto& file : list_names(old_db_dir)) {
    // A "-wal" name does not end in ".db", so it is skipped here and travels with its database
    // through copy_database().
    if (!ends_with(file, ".db")) continue;
    // Caught per file, unlike in database_takeover(): one failing database is reported and the
    // others are still copied. Failing to create or list a folder lies outside the try and reaches
    // the caller.
    try {
      copy_database(old_db_dir, file, new_db_dir);
      print_line("Copied database file: " + file);
      ++db_files_copied;
    } catch (const std::exception& e) {
      print_line("Failed to copy database file " + file + ": " + e.what());
    }
  }
  if (db_files_copied > 0) {
    print_line("Successfully copied " + std::to_string(db_files_copied) + " database files");
  } else {
    print_line("No database files found to copy");
  }
}

}  // namespace

bool migrate_old_data_directory() {
  const fs::path config_base = roaming_folder();
  const fs::path new_dir = config_base / kDataFolderName;
  const fs::path marker = new_dir / ".migrated_from_legacy";
  // One finished takeover settles the matter for good, even if another earlier install turns up
  // later.
  if (entry_exists(marker)) {
    logger()->debug("Migration already completed (marker exists)");
    return false;
  }
  auto candidates = find_candidates(config_base);
  if (candidates.empty()) return false;
  // Puts the largest install first, and only that one is taken over. Equal sizes keep their
  // listing order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const LegacyCandidate& a, const LegacyCandidate& b) { return a.size > b.size; });
  const LegacyCandidate& chosen = candidates.front();
  try {
    // An absent data folder takes the whole tree, while an existing one gets at most the databases
    // and a few extras. This is why get_data_dir() calls this function before it creates the
    // folder; in the other order the full takeover could not run on Windows.
    if (!entry_exists(new_dir)) return full_takeover(chosen.legacy_root, new_dir, marker);
    return database_takeover(chosen.legacy_root, chosen.legacy_db, new_dir, marker);
  } catch (const std::exception& e) {
    // The error ends here as a log entry and false, so a failed takeover does not keep
    // get_data_dir() from going on with the current folder.
    logger()->error("Failed to migrate data directory: {}", log_text(e.what()));
    return false;
  }
}

std::string get_old_data_dir() {
  auto& facts = utils::system_facts();
  if (facts.is_windows()) {
    auto appdata = facts.env("APPDATA");
    if (!appdata || appdata->empty()) {
      throw std::runtime_error("Cannot form the oldest install folder: APPDATA is not set");
    }
    return (fs::path(*appdata) / "Velmor").string();
  }
  // Unlike the Windows branch this does not throw without a home folder: under_home() then gives
  // the literal text "~/.config", which nothing here expands.
  return (fs::path(under_home(".config")) / "velmor").string();
}

bool is_data_dir_activated(const std::string& data_dir) {
  const fs::path db_dir = fs::path(data_dir) / "db";
  // A missing db folder simply means not activated; only one that exists but cannot be listed
  // throws.
  if (!entry_exists(db_dir)) return false;
  const auto names = list_names(db_dir);
  // Only names count, not content: an empty "x.db" activates the folder, while a leftover
  // "x.db.partial" does not.
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return ends_with(n, ".db"); });
}

bool migrate_data_from_old_dir(const std::string& old_data_dir, const std::string& new_data_dir) {
  if (!entry_exists(old_data_dir)) {
    print_line("Old data directory not found: " + old_data_dir);
    return false;
  }
  make_private_dirs(new_data_dir);
  print_line("Created/ensured new data directory: " + new_data_dir);

  const fs::path old_db_dir = fs::path(old_data_dir) / "db";
  const fs::path new_db_dir = fs::path(new_data_dir) / "db";
  // The db and assets folders are handled independently: if one is missing, that is printed and
  // the other is still copied.
  if (entry_exists(old_db_dir)) {
    copy_databases(old_db_dir, new_db_dir);
  } else {
    print_line("Old db directory not found: " + old_db_dir.string());
  }

  const fs::path old_asset_dir = fs::path(old_data_dir) / "assets";
  const fs::path new_asset_dir = fs::path(new_data_dir) / "assets";
  if (entry_exists(old_asset_dir)) {
    copy_assets(old_asset_dir, new_asset_dir);
  } else {
    print_line("Old assets directory not found: " + old_asset_dir.string());
  }
  // True says that the old folder existed and was worked through, not that a file was copied;
  // failures of single files are only printed.
  return true;
}

}  // namespace quorvane::utils
