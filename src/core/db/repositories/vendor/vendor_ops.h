// The store-level vendor wrapper beside the other stores: a façade of its own with one
// log line per call. Nothing in the product builds it; new code uses `Database::vendors`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/repositories/vendor/vendor_repository.h"

namespace quorvane::core::db {

class Database;

// Errors of the store reach the caller unchanged.
class VendorOperations {
 public:
  explicit VendorOperations(Database& db) : db(&db), repository(std::make_unique<VendorRepository>(db)) {}

  std::int64_t insert_vendor(const VendorData& vendor);
  bool update_vendor(std::int64_t vendor_id, const VendorData& changes = {});
  [[nodiscard]] std::optional<Json> get_vendor(std::int64_t vendor_id);
  [[nodiscard]] std::optional<Json> get_vendor_by_name(const std::string& name);
  [[nodiscard]] std::vector<Json> get_vendors(std::int64_t limit = 100, std::int64_t offset = 0);
  bool delete_vendor(std::int64_t vendor_id);

  Database* db;                                // borrowed
  std::unique_ptr<VendorRepository> repository;  // a façade of its own, not the Database's `vendors`
};

}  // namespace quorvane::core::db
