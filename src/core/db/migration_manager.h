// The migration check: compiled-in migration scripts not yet applied run in version
// order after a backup, with their bookkeeping kept as rows of the settings table.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core::db {

class Database;

// One compiled-in migration script. Nothing is loaded from files as code.
struct MigrationScript {
  std::string name;           // like a script's file stem: "migrate_v2.1_banking"; starts with "migrate_"
  std::string type = "data";  // "schema" runs `sql`; anything else is a data script
  std::string sql{};          // a schema script's SQL text
  // A data script: `load` stands for its top-level code (run on every run, may be empty);
  // `migrate_banking_data(db_path, password)` is its entry point (empty: it has none) and
  // reports failure by throwing. Lines it logs on the logger named `name` are reported.
  std::function<void()> load{};
  std::function<void(const std::string& db_path, const std::string& password)> migrate_banking_data{};
};

// Scripts by name. builtin() is the product's list (empty today); tests make their own.
class MigrationRegistry {
 public:
  static MigrationRegistry& builtin();
  void add(MigrationScript script);  // replaces a script of the same name
  [[nodiscard]] std::vector<MigrationScript> scripts() const;  // ordered by name
  [[nodiscard]] std::optional<MigrationScript> find(const std::string& name) const;

 private:
  mutable std::mutex mutex_;                        // guards scripts_
  std::map<std::string, MigrationScript> scripts_;  // by name
};

// One discovered script.
struct MigrationRecord {
  std::string key;     // "db_migration_" + name
  std::string file;    // the script's name in the registry
  std::string type;    // the script's type
  double version = 0;  // from the name ("v?(\d+\.\d+)"), 0.0 without one
};

class MigrationManager {
 public:
  explicit MigrationManager(Database& db, const MigrationRegistry& registry = MigrationRegistry::builtin());
  MigrationManager(const MigrationManager&) = delete;
  MigrationManager& operator=(const MigrationManager&) = delete;

  // The whole check; true only when pending scripts ran and all of them succeeded.
  bool check_and_run_migrations();

  [[nodiscard]] std::string get_app_version() const;
  // True when one of the process's arguments (program name included) is exactly "--dev".
  [[nodiscard]] bool is_development_mode() const;
  std::optional<std::string> get_setting(const std::string& key, std::optional<std::string> default_value = std::nullopt);
  bool set_setting(const std::string& key, const std::string& value);
  [[nodiscard]] std::vector<MigrationRecord> get_available_migrations() const;
  [[nodiscard]] static double extract_version_from_filename(std::string_view filename);
  // nullopt when the applied list cannot be read: then nothing may run.
  std::optional<std::vector<std::string>> get_applied_migrations();
  std::optional<std::vector<MigrationRecord>> get_pending_migrations();
  // Closes, copies the file consistently beside it, rebuilds a Database on the same path
  // and moves the stores onto it. False (logged) on any failure.
  bool backup_database();
  bool run_migrations(const std::vector<MigrationRecord>& migrations);
  bool run_schema_migration(const MigrationRecord& migration);
  bool run_data_migration(const MigrationRecord& migration);

  Database* db;                // the Database worked on: the given one, or the rebuilt one after a backup
  bool migrations_run = false; // true once a run of pending scripts completed
  // The process's arguments; reads /proc/self/cmdline unless a test replaces it.
  std::function<std::vector<std::string>()> command_line;

 private:
  const MigrationRegistry* registry_;   // the scripts; outlives the manager
  std::shared_ptr<Database> rebuilt_;   // owns the Database made by the last backup (refers back without owning)
};

}  // namespace quorvane::core::db
