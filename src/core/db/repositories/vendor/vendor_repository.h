// The vendor store's façade: the one object through which the system reads and writes
// vendors, split between a query and a command repository.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/db/repositories/base_repository.h"
#include "core/db/repositories/vendor/vendor_command_repository.h"
#include "core/db/repositories/vendor/vendor_query_repository.h"

namespace quorvane::core::db {

class Database;

// Adds nothing of its own: each operation is one call, its result and errors unchanged.
// Search, sort and count are reached through `query_repo`. Assigning `db` re-points both
// repositories and their crypto services.
class VendorRepository : public BaseRepository {
 public:
  explicit VendorRepository(Database& db);

  std::int64_t insert_vendor(const VendorData& vendor) { return command_repo.insert_vendor(vendor); }
  bool update_vendor(std::int64_t vendor_id, const VendorData& changes = {}) {
    return command_repo.update_vendor(vendor_id, changes);
  }
  [[nodiscard]] std::optional<Json> get_vendor(std::int64_t vendor_id) const { return query_repo.get_vendor(vendor_id); }
  [[nodiscard]] std::optional<Json> get_vendor_by_name(const std::string& name) const {
    return query_repo.get_vendor_by_name(name);
  }
  // Default order, no search.
  [[nodiscard]] std::vector<Json> get_vendors(std::int64_t limit = 100, std::int64_t offset = 0) const {
    return query_repo.get_vendors(limit, offset);
  }
  bool delete_vendor(std::int64_t vendor_id) { return command_repo.delete_vendor(vendor_id); }

  VendorQueryRepository query_repo;      // reads; built on the same Database
  VendorCommandRepository command_repo;  // writes; built on the same Database
};

}  // namespace quorvane::core::db
