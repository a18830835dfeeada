// The per-thread Database factory: each thread gets its own Database with the stores
// attached, built on its first call and released when the thread ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/base.h"
#include "core/db/store_bindings.h"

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

}  // namespace quorvane::core::db
