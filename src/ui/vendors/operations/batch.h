// Deleting the vendors the user selected together, each id on its own.
#pragma once

#include "ui/vendors/operations/results.h"
#include "ui/vendors/utils/vendor_fields.h"

namespace quorvane::core::db {
class Database;
}

namespace quorvane::ui::vendors {

// A failing id never stops the others and nothing is undone: each deletion commits as it
// happens. Holds no state beyond `db`.
class VendorBatchOperations {
 public:
  explicit VendorBatchOperations(core::db::Database& db) : db(db) {}

  // `vendor_ids` is a JSON list handled in order (an id listed twice is handled twice; a
  // flag is no id and is skipped). Null, an empty list or a list of flags alone: (false, "No
  // vendors selected for deletion."). Otherwise (true, "Successfully deleted {n} vendors."), (true, "Partially
  // successful: {n} vendors deleted, {m} failed.\n\nErrors:\n{digest}") or (false, "Failed
  // to delete vendors. Errors:\n{digest}"), the digest holding the first five failures and
  // "\n... and {k} more errors." A list longer than store::MAX_IDS_PER_CALL: (false, "Too
  // many vendor IDs: at most 10000 in one call."), deleting nothing. The ids are looked up
  // together, so ids that name no vendor cost one log line in all. Throws
  // std::invalid_argument, deleting nothing, when `vendor_ids` is neither null nor a list.
  [[nodiscard]] OperationResult delete_vendors(const Json& vendor_ids);

  core::db::Database& db;  // borrowed from the façade's creator, which outlives this part
};

}  // namespace quorvane::ui::vendors
