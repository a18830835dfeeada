// The migration check over compiled-in scripts, its bookkeeping rows, the backup before
// a run and the two script runners.
#include "core/db/migration_manager.h"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "core/db/base.h"
#include "core/db/store_bindings.h"
#include "utils/constants.h"
#include "utils/log.h"

namespace quorvane::core::db {

namespace fs = std::filesystem;

namespace {

// The shared_ptr is allocated once and never freed, so the returned reference stays valid even for
// code that logs during process exit.
spdlog::logger& log() {
  static auto* logger = new std::shared_ptr<spdlog::logger>(utils::get_logger("core.db.migration_manager"));
  return **logger;
}

// The kernel ends each argument with a NUL byte, so "app\0--dev\0" yields {"app", "--dev"}. An
// unreadable file yields an empty list, which is_development_mode takes as no flag given.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // Text after the last NUL still counts as an argument.
  if (!current.empty()) args.push_back(current);
  return args;
}

// Keeps the bare message text of every record a data script logs on its own logger.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Returns a copy taken under the base sink's mutex, so the caller can walk it without holding
  // the lock.
  std::vector<std::string> lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 protected:
  // base_sink calls this with mutex_ already held; locking it here again would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is only a view into the logger's buffer, so its text has to be copied to outlive
    // the call.
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;  // in the order logged
};

}  // namespace

// ---- registry ----

MigrationRegistry& MigrationRegistry::builtin() {
  // The product ships no migration script today; one would be added here by name.
  static auto* registry = new MigrationRegistry();
  return *registry;
}

void MigrationRegistry::add(MigrationScript script) {
  std::lock_guard guard(mutex_);
  auto name = script.name;
  scripts_[name] = std::move(script);
}

// Hands out copies in the map's name order. get_pending_migrations relies on that order for
// scripts its sort treats as equal.
std::vector<MigrationScript> MigrationRegistry::scripts() const {
  std::lock_guard guard(mutex_);
  std::vector<MigrationScript> out;
  for (const auto& [name, script] : scripts_) out.push_back(script);
  return out;
}

// The copy lets a script run after the lock is released, even if add replaces the entry meanwhile.
std::optional<MigrationScript> MigrationRegistry::find(const std::string& name) const {
  std::lock_guard guard(mutex_);
  auto it = scripts_.find(name);
  if (it == scripts_.end()) return std::nullopt;
  return it->second;
}

// ---- manager ----

MigrationManager::MigrationManager(Database& database, const MigrationRegistry& registry)
    : db(&database), command_line(process_arguments), registry_(&registry) {}

std::string MigrationManager::get_app_version() const { return utils::constants::APP_VERSION; }

bool MigrationManager::is_development_mode() const {
  // An empty command_line function counts as no arguments, so the mode is off.
  auto args = command_line ? command_line() : std::vector<std::string>{};
  return std::find(args.begin(), args.end(), "--dev") != args.end();
}

// A missing row and a failed read both give default_value, so callers cannot tell them apart
// except by the log. A row that exists wins over the default, whatever opt_text makes of its
// value.
std::optional<std::string> MigrationManager::get_setting(const std::string& key,
                                                         std::optional<std::string> default_value) {
  try {
    auto cursor = db->execute_query("SELECT value FROM settings WHERE key = ?", {key});
    if (auto row = cursor.fetchone()) return (*row)["value"].opt_text();
    return default_value;
  } catch (const std::exception& e) {
    log().error("Error getting setting {}: {}", utils::log_safe(key), utils::log_text(e.what()));
    return default_value;
  }
}

bool MigrationManager::set_setting(const std::string& key, const std::string& value) {
  try {
    (void)db->execute_query("INSERT OR REPLACE INTO settings (key, value, encrypted) VALUES (?, ?, 0)", {key, value});
    return true;
  } catch (const std::exception& e) {
    log().error("Error setting setting {}: {}", utils::log_safe(key), utils::log_text(e.what()));
    return false;
  }
}

// Takes the first match anywhere in the name: "migrate_v2.1_banking" gives 2.1 and
// "migrate_v1.2.3" gives 1.2, while "migrate_banking" gives 0.0 and so sorts ahead of higher
// versions.
double MigrationManager::extract_version_from_filename(std::string_view filename) {
  static const std::regex pattern(R"(v?(\d+\.\d+))");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(filename.begin(), filename.end(), match, pattern)) return 0.0;
  double version = 0.0;
  auto text = match[1].str();
  // from_chars ignores the locale, so the dot is the decimal point everywhere, and it reports an
  // out-of-range number through ec instead of throwing.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
  (void)ptr;
  return ec == std::errc() ? version : 0.0;
}

std::vector<MigrationRecord> MigrationManager::get_available_migrations() const {
  log().info("Skipping schema migrations - not needed for banking optimization");
  std::vector<MigrationRecord> records;
  for (const auto& script : registry_->scripts()) {
    // A script registered without this prefix is never discovered and so never runs.
    if (!script.name.starts_with("migrate_")) continue;
    // The key is also the settings row that marks the script as applied, e.g.
    // "db_migration_migrate_v2.1_banking". Renaming a script that has already run makes it pending
    // again.
    records.push_back({"db_migration_" + script.name, script.name, script.type,
                       extract_version_from_filename(script.name)});
  }
  return records;
}

std::optional<std::vector<std::string>> MigrationManager::get_applied_migrations() {
  try {
    // In LIKE an underscore matches any one character, so the list may hold other keys too. They
    // do no harm, because get_pending_migrations compares whole keys.
    auto cursor = db->execute_query("SELECT key FROM settings WHERE key LIKE 'db_migration_%'");
    std::vector<std::string> keys;
    for (const auto& row : cursor.fetchall()) keys.push_back(row["key"].as_text());
    return keys;
  } catch (const std::exception& e) {
    log().error("Error getting applied migrations: {}", utils::log_text(e.what()));
    return std::nullopt;
  }
}

std::optional<std::vector<MigrationRecord>> MigrationManager::get_pending_migrations() {
  auto available = get_available_migrations();
  auto applied = get_applied_migrations();
  if (!applied) return std::nullopt;
  std::vector<MigrationRecord> pending;
  for (auto& record : available)
    if (std::find(applied->begin(), applied->end(), record.key) == applied->end()) pending.push_back(record);
  // Lower versions come first, and within one version schema scripts precede data scripts: 2.1
  // data, 2.1 schema, 2.0 data becomes 2.0 data, 2.1 schema, 2.1 data. Remaining ties keep the
  // registry's name order because the sort is stable.
  std::stable_sort(pending.begin(), pending.end(), [](const MigrationRecord& a, const MigrationRecord& b) {
    if (a.version != b.version) return a.version < b.version;
    return (a.type == "schema") > (b.type == "schema");
  });
  return pending;
}

bool MigrationManager::check_and_run_migrations() {
  log().info("Checking for pending migrations...");
  const auto app_version = get_app_version();
  log().info("Current application version: {}", app_version);
  const auto last_version = get_setting("last_migration_version");
  log().info("Last migration version: {}", last_version ? utils::log_safe(*last_version) : "None");
  // An absent last version never equals the application's, so a first start goes on to the check.
  // Development mode goes on even when the versions match.
  if (last_version == app_version && !is_development_mode()) {
    log().info("Application version unchanged, skipping migration check");
    return false;
  }
  auto pending = get_pending_migrations();
  if (!pending) {
    // Running scripts without knowing which ran before could apply one twice.
    log().error("Applied migrations could not be read; no migration runs");
    return false;
  }
  if (pending->empty()) {
    log().info("No pending migrations found");
    // Recording the version lets the next start of the same version leave at the early return
    // above.
    if (last_version != app_version) set_setting("last_migration_version", app_version);
    return false;
  }
  log().info("Creating database backup before running migrations");
  // On success this also re-points db, so the scripts and the bookkeeping below work on the
  // rebuilt Database. The pending records are plain values and stay valid across the switch.
  if (!backup_database()) {
    log().error("Failed to create database backup, aborting migrations");
    return false;
  }
  log().info("Found {} pending migrations", pending->size());
  bool ok = run_migrations(*pending);
  if (ok) {
    // Written only after the whole run succeeded. After a failure the old value stays, so a later
    // start checks again and picks up what is still pending.
    set_setting("last_migration_version", app_version);
    migrations_run = true;
    log().info("All migrations completed successfully");
  } else {
    log().error("Migrations failed");
  }
  return ok;
}

bool MigrationManager::backup_database() {
  try {
    const std::string db_path = db->get_db_path();
    const auto backup = (fs::path(db_path).parent_path() / connection::backup_file_name(db_path)).string();
    db->close();
    connection::copy_database(db_path, backup);
    log().info("Created database backup: {}", utils::log_safe(backup));
    auto fresh = std::make_shared<Database>(db_path);
    // The new Database gets the same password and machine id as the old one; with no password
    // held, set_crypto is not called.
    db->with_password([&](const std::string* password) {
      if (password && !password->empty()) fresh->set_crypto(*password, db->machine_id_str());
    });
    // Must come before db is re-pointed, since *db is the source the stores move from.
    for (const auto& binding : store_bindings()) binding.move_to(*db, *fresh);
    // The manager owns the rebuilt object, which refers back to it without owning it.
    fresh->migration_manager = std::shared_ptr<MigrationManager>(std::shared_ptr<MigrationManager>(), this);
    fresh->migrations_run = db->migrations_run;
    // The raw pointer is taken before fresh is moved from. On a repeated backup, assigning
    // rebuilt_ may free the previous rebuilt Database, which db must no longer point to by then.
    db = fresh.get();
    rebuilt_ = std::move(fresh);
    return true;
  } catch (const std::exception& e) {
    log().error("Error creating database backup: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "MigrationManager::backup_database", e);
    return false;
  }
}

// Stops at the first failure. With A, B and C pending and B failing, A stays recorded, while B and
// C remain pending for the next check.
bool MigrationManager::run_migrations(const std::vector<MigrationRecord>& migrations) {
  for (const auto& record : migrations) {
    try {
      log().info("Running migration: {}", record.key);
      bool ok = record.type == "schema" ? run_schema_migration(record) : run_data_migration(record);
      if (!ok) {
        log().error("Migration {} failed", record.key);
        return false;
      }
      // Recorded straight after each script rather than at the end, so a later failure does not
      // make this one run again. Only the key's presence matters to get_applied_migrations, not
      // the value.
      set_setting(record.key, "1.0");
      log().info("Migration {} completed successfully", record.key);
    } catch (const std::exception& e) {
      log().error("Error running migration {}: {}", record.key, utils::log_text(e.what()));
      return false;
    }
  }
  return true;
}

bool MigrationManager::run_schema_migration(const MigrationRecord& migration) {
  try {
    auto script = registry_->find(migration.file);
    // Caught below like an SQL failure, so an unknown name is logged and returned as false.
    if (!script) throw std::runtime_error("No migration script named '" + migration.file + "'");
    (void)db->execute_script(script->sql);
    return true;
  } catch (const std::exception& e) {
    log().error("Error running schema migration: {}", utils::log_text(e.what()));
    return false;
  }
}

bool MigrationManager::run_data_migration(const MigrationRecord& migration) {
  std::shared_ptr<spdlog::logger> script_logger;
  std::shared_ptr<CaptureSink> capture;
  // Does nothing until both the logger and the sink exist, so the catch block can call it however
  // early the failure came. It removes this run's sink only and leaves the logger's others in
  // place.
  auto detach = [&] {
    if (!script_logger || !capture) return;
    auto& sinks = script_logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), capture), sinks.end());
  };
  try {
    const std::string db_path = db->get_db_path();
    auto script = registry_->find(migration.file);
    if (!script) throw std::runtime_error("No module named '" + migration.file + "'");
    // Runs before the capture sink is attached, so lines logged by load are not repeated as
    // migration output.
    if (script->load) script->load();
    capture = std::make_shared<CaptureSink>();
    script_logger = utils::get_logger(migration.file);
    script_logger->sinks().push_back(capture);
    // The signed-in password is lent to the script for its run only.
    const bool ran = db->with_password([&](const std::string* password) {
      // False means nothing ran, for want of an entry point or a password. A script that fails
      // throws instead, which ends in the catch block.
      if (!script->migrate_banking_data || !password || password->empty()) return false;
      script->migrate_banking_data(db_path, *password);
      return true;
    });
    if (ran) {
      // Detached first, so the collected lines are final before they are repeated on this logger.
      detach();
      for (const auto& line : capture->lines()) log().info("Migration output: {}", utils::log_text(line));
      return true;
    }
    detach();
    log().error("Migration module does not have migrate_banking_data function or password is not available");
    return false;
  } catch (const std::exception& e) {
    // The sink must come off on this path too, or the script's logger would keep feeding it after
    // the run. The lines captured before the throw are not repeated.
    detach();
    log().error("Error running data migration: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "MigrationManager::run_data_migration", e);
    return false;
  }
}

}  // namespace quorvane::core::db
