// The one object through which the desktop API reaches the vendor screen's operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/vendors/operations/batch.h"
#include "ui/vendors/operations/crud.h"
#include "ui/vendors/operations/import_export.h"
#include "ui/vendors/operations/results.h"
#include "ui/vendors/utils/vendor_fields.h"

namespace quorvane::core::db {
class Database;
}

namespace quorvane::ui::vendors {

// Not the store-level core::db::VendorOperations: this one bundles the screen's three parts
// on one Database and adds nothing. Each operation hands its arguments unchanged to its part
// and returns the answer unchanged; what a part lets through comes out as the same error.
// Holds no mutable state, so one object serves every page thread.
class VendorOperations {
 public:
  // Builds crud, batch and import_export, in this order, on `db`.
  explicit VendorOperations(core::db::Database& db) : db(db), crud(db), batch(db), import_export(db) {}

  [[nodiscard]] std::vector<Json> get_vendors(std::int64_t limit = 100, std::int64_t offset = 0,
                                              const Json& search = nullptr, const Json& sort_by = nullptr,
                                              const Json& sort_dir = nullptr) {
    return crud.get_vendors(limit, offset, search, sort_by, sort_dir);
  }
  [[nodiscard]] std::optional<Json> get_vendor(const Json& vendor_id) { return crud.get_vendor(vendor_id); }
  [[nodiscard]] AddResult add_vendor(const VendorFields& fields) { return crud.add_vendor(fields); }
  [[nodiscard]] OperationResult update_vendor(const Json& vendor_id, const VendorFields& fields = {}) {
    return crud.update_vendor(vendor_id, fields);
  }
  [[nodiscard]] OperationResult delete_vendor(const Json& vendor_id) { return crud.delete_vendor(vendor_id); }
  [[nodiscard]] OperationResult delete_vendors(const Json& vendor_ids) { return batch.delete_vendors(vendor_ids); }
  [[nodiscard]] ImportResult import_vendors_from_csv(const std::string& file_path,
                                                     const VendorCallback& vendor_callback = nullptr) {
    return import_export.import_vendors_from_csv(file_path, vendor_callback);
  }
  [[nodiscard]] OperationResult export_vendors_to_csv(const std::string& file_path) {
    return import_export.export_vendors_to_csv(file_path);
  }
  [[nodiscard]] ValidationResult validate_vendor_data(const VendorFields& data) const {
    return crud.validate_vendor_data(data);
  }

  core::db::Database& db;                     // borrowed from the creator (Api), which outlives the façade
  VendorCrudOperations crud;                  // owned; built on db
  VendorBatchOperations batch;                // owned; built on db
  VendorImportExportOperations import_export; // owned; built on db
};

}  // namespace quorvane::ui::vendors
