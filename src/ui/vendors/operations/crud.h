// The vendor screen's operations on single vendors: list, look up, add, edit, delete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/vendors/operations/results.h"
#include "ui/vendors/utils/validators.h"
#include "ui/vendors/utils/vendor_fields.h"

namespace quorvane::core::db {
class Database;
}

namespace quorvane::ui::vendors {

// A vendor name as the notices show it: cut with an ellipsis past 80 characters.
std::string shown_vendor_name(std::string_view name);

// Adds to the store: validation before every write, a refusal of a name another vendor
// holds, and the stored form of the bank numbers ("004 " -> "004", "1-23" -> "123").
// Add, edit and delete catch every error and answer it; the reads let errors through.
// Holds no state beyond `db`; safe on every page thread at once.
class VendorCrudOperations {
 public:
  explicit VendorCrudOperations(core::db::Database& db) : db(db) {}

  // One page from the store's query repository, searched, sorted and paged there.
  // Store errors (QueryError "Failed to get vendors: ...") reach the caller.
  [[nodiscard]] std::vector<Json> get_vendors(std::int64_t limit = 100, std::int64_t offset = 0,
                                              const Json& search = nullptr, const Json& sort_by = nullptr,
                                              const Json& sort_dir = nullptr);
  // The vendor record, or nullopt when no vendor has the id. Store errors reach the caller.
  [[nodiscard]] std::optional<Json> get_vendor(const Json& vendor_id);
  // The validation of the vendor screen, unchanged.
  [[nodiscard]] ValidationResult validate_vendor_data(const VendorFields& data) const;

  // A success message names the vendor cut to its first 79 characters and "…" when the
  // name is longer than 80.
  // (true, "Vendor '{name}' added successfully.", id); (false, the validation messages
  // joined with "\n" | "Vendor '{name}' already exists." | "Error adding vendor: {e}", nullopt).
  [[nodiscard]] AddResult add_vendor(const VendorFields& fields);
  // Fields left nullopt keep their stored values; the merged record is validated, only the
  // given fields are written. (true, "Vendor '{name}' updated successfully."); (false,
  // "Vendor with ID {id} not found." | validation messages | "Vendor '{name}' already
  // exists." | "Failed to update vendor." | "Error updating vendor: {e}").
  [[nodiscard]] OperationResult update_vendor(const Json& vendor_id, const VendorFields& fields = {});
  // (true, "Vendor '{stored name}' deleted successfully."); (false, "Vendor with ID {id}
  // not found." | "Failed to delete vendor." | "Error deleting vendor: {e}").
  [[nodiscard]] OperationResult delete_vendor(const Json& vendor_id);

  core::db::Database& db;  // borrowed from the façade's creator, which outlives this part

 private:
  // get_vendor without opening the package: the bank fields hold what the row stores.
  [[nodiscard]] std::optional<Json> stored_row(const Json& vendor_id);
};

}  // namespace quorvane::ui::vendors
