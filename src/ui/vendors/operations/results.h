// The answers of the vendor operations: pairs and triples with named fields.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::ui::vendors {

using Json = nlohmann::ordered_json;

// (success, message) of an edit, a delete, a batch delete and an export.
struct OperationResult {
  bool success = false;
  std::string message;  // the text for the user, on failure as on success
};

// (success, message, vendor id) of an add.
struct AddResult {
  bool success = false;
  std::string message;                     // the text for the user
  std::optional<std::int64_t> vendor_id;  // the new vendor's id on success; nullopt otherwise
};

// The import statistics, made afresh for every import.
struct ImportStats {
  std::int64_t total = 0;            // data records read (blank lines and the header not counted)
  std::int64_t added = 0;            // vendors added
  std::int64_t updated = 0;          // vendors updated
  std::int64_t skipped = 0;          // records that changed nothing
  std::vector<std::string> errors;   // error texts in record order; a stopping error comes last

  // {"total", "added", "updated", "skipped", "errors"} in this order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// (success, message, stats) of an import.
struct ImportResult {
  bool success = false;  // true when at least one vendor was added or updated
  std::string message;   // "Import complete: ..." with the first ten errors, or "Error importing vendors: ..."
  ImportStats stats;
};

// Called with (vendor id, true) after each vendor an import added or updated, on the
// importing thread, in record order. What it throws after an add is that record's error;
// after an update it ends the import.
using VendorCallback = std::function<void(std::int64_t vendor_id, bool changed)>;

}  // namespace quorvane::ui::vendors
