// The per-thread Database factory.
#include "core/db/factory.h"

#include <map>

#include "core/db/migration_manager.h"
#include "utils/log.h"

namespace quorvane::core::db {

namespace {

// Gives each thread its own Database, kept in a thread-local map under one fixed key. The first
// request builds it and attaches the stores and a migration manager; later requests reuse it, and
// one with a password sets the encryption before checking migrations. The closing functions act on
// the calling thread's entry, and failures are logged and rethrown as ConnectionError.
spdlog::logger& log() {
  static auto* logger = new std::shared_ptr<spdlog::logger>(utils::get_logger("core.db.factory"));
  return **logger;
}

// The calling thread's instances; released (not closed) when the thread ends, while the
// connection layer closes the thread's connections.
thread_local std::unique_ptr<std::map<std::string, std::shared_ptr<Database>>> t_instances;

constexpr const char* kInstanceKey = "instance";

}  // namespace

std::shared_ptr<Database> get_db_instance(std::optional<std::string> password,
                                          std::optional<std::string> machine_id_str,
                                          std::optional<std::string> db_path) {
  note_database_layer_loaded();
  const auto tid = current_thread_id();
  log().info("Getting database instance in thread {}", tid);
  try {
    if (!t_instances) t_instances = std::make_unique<std::map<std::string, std::shared_ptr<Database>>>();
    auto& instances = *t_instances;
    if (!instances.count(kInstanceKey)) {
      log().info("Creating new database instance for thread {}", tid);
      auto db = std::make_shared<Database>(db_path);
      for (const auto& binding : store_bindings()) binding.attach(*db);
      db->migration_manager = std::make_shared<MigrationManager>(*db);
      db->migrations_run = false;
      // Stored only once the stores and manager are attached, so a failure while building leaves
      // no entry and the next call starts afresh.
      instances[kInstanceKey] = db;
    }
    auto db = instances.at(kInstanceKey);
    if (password && !password->empty()) {
      log().info("Updating crypto for thread {}", tid);
      // Encryption is set before the migration check, so the check runs with it in place. If the
      // check returns false or throws, migrations_run stays false and the next call with a
      // password tries again.
      db->set_crypto(password, machine_id_str);
      if (db->migration_manager && !db->migrations_run)
        db->migrations_run = db->migration_manager->check_and_run_migrations();
    }
    return db;
  } catch (const std::exception& e) {
    log().error("Error getting database instance: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "get_db_instance", e);
    throw ConnectionError(std::string("Failed to get database instance: ") + e.what());
  }
}

void close_db_instance() {
  log().info("Closing database instance in thread {}", current_thread_id());
  try {
    // A thread that never asked for a Database has no map; closing is then a no-op.
    if (!t_instances) return;
    auto it = t_instances->find(kInstanceKey);
    if (it == t_instances->end()) return;
    it->second->close();  // on failure the entry stays
    // Drops only the map's reference; a caller still holding the shared pointer keeps the closed
    // object alive.
    t_instances->erase(it);
  } catch (const std::exception& e) {
    log().error("Error closing database instance: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "close_db_instance", e);
    throw ConnectionError(std::string("Failed to close database instance: ") + e.what());
  }
}

void close_all_db_instances() {
  log().info("Closing all database instances");
  try {
    // Connections are closed before the map is cleared, so if closing throws, the entry stays.
    Database::close_all();
    if (t_instances) t_instances->clear();
  } catch (const std::exception& e) {
    log().error("Error closing all database instances: {}", utils::log_text(e.what()));
    detail::log_trace(log(), "close_all_db_instances", e);
    throw ConnectionError(std::string("Failed to close all database instances: ") + e.what());
  }
}

}  // namespace quorvane::core::db
