// The per-thread Database factory: each thread gets its own Database with the stores
// attached, built on its first call and released when the thread ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/base.h"

namespace quorvane::core::db {

// The calling thread's Database, built on its first call from `db_path` alone (nullopt:
// DB_PATH), with the stores and a MigrationManager attached; later calls return the same
// object whatever path they pass. A non-empty password also runs set_crypto(password,
// machine_id_str) and, until one check succeeded, the migration check.
// Throws ConnectionError "Failed to get database instance: ...".
[[nodiscard]] std::shared_ptr<Database> get_db_instance(std::optional<std::string> password = std::nullopt,
                                                        std::optional<std::string> machine_id_str = std::nullopt,
                                                        std::optional<std::string> db_path = std::nullopt);
// Closes and forgets the calling thread's Database. Throws ConnectionError.
void close_db_instance();
// Closes every connection of the calling thread and forgets its Database (no compaction).
// Throws ConnectionError.
void close_all_db_instances();

// How one store is attached to a Database, and handed over to a rebuilt one (the
// migration manager's backup moves the same store objects onto its new Database).
struct StoreBinding {
  const char* name;                                 // "users", "vendors", "jobs", "settings"
  void (*attach)(Database& db);                     // builds the store over db into db's member
  void (*move_to)(Database& from, Database& to);    // to.member = from.member, re-pointed at `to`
};

// Adding a store: give the class a constructor `explicit Store(Database& db)` and a public
// non-owning `Database* db` member, include its header in factory.cpp and add one line
// to the list in store_bindings(), keeping the order users, vendors, jobs, settings:
//     bind_store<UserOperations, &Database::users>("users"),
template <class Store, std::shared_ptr<Store> Database::*Member>
constexpr StoreBinding bind_store(const char* name) {
  return StoreBinding{
      name,
      [](Database& db) { db.*Member = std::make_shared<Store>(db); },
      [](Database& from, Database& to) {
        to.*Member = from.*Member;
        if (to.*Member) (to.*Member)->db = &to;
      }};
}

// The attached stores, in attachment order (defined in factory.cpp).
const std::vector<StoreBinding>& store_bindings();

}  // namespace quorvane::core::db
