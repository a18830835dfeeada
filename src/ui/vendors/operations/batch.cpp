// Batch deletion of vendors with one summary message.
#include "ui/vendors/operations/batch.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <vector>

#include "core/db/base.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "utils/page_values.h"

namespace quorvane::ui::vendors {

namespace {

constexpr std::size_t kDigestEntries = 5;

std::string digest(const std::vector<std::string>& errors) {
  std::string out;
  for (std::size_t i = 0; i < errors.size() && i < kDigestEntries; ++i) {
    if (i) out += '\n';
    out += errors[i];
  }
  if (errors.size() > kDigestEntries)
    out += "\n... and " + std::to_string(errors.size() - kDigestEntries) + " more errors.";
  return out;
}

OperationResult nothing_selected() { return {false, "No vendors selected for deletion."}; }

}  // namespace

OperationResult VendorBatchOperations::delete_vendors(const Json& vendor_ids) {
  if (vendor_ids.is_null()) return nothing_selected();
  if (!vendor_ids.is_array())
    throw std::invalid_argument(std::string("Vendor ids must be a list, not ") + vendor_ids.type_name());
  // Flags are no ids: a list of flags alone selects nothing.
  if (std::all_of(vendor_ids.begin(), vendor_ids.end(), [](const Json& id) { return id.is_boolean(); }))
    return nothing_selected();

  std::int64_t success_count = 0;
  std::int64_t error_count = 0;
  std::vector<std::string> errors;
  for (const Json& vendor_id : vendor_ids) {
    if (vendor_id.is_boolean()) continue;  // a flag is no id
    const std::string id_text = utils::page::text_form(vendor_id);
    try {
      if (!db.vendors) throw std::runtime_error("The database has no vendor store");
      const auto row_id = vendor_row_id(vendor_id);
      std::optional<Json> stored;
      if (row_id) stored = db.vendors->get_vendor(*row_id);
      if (!stored) {
        ++error_count;
        errors.push_back("Vendor with ID " + id_text + " not found.");
        continue;
      }
      if (db.vendors->delete_vendor(*row_id)) {
        ++success_count;
      } else {
        ++error_count;
        const auto name = stored->value("name", Json(nullptr));
        errors.push_back("Failed to delete vendor '" + (name.is_string() ? name.get<std::string>() : "None") + "'.");
      }
    } catch (const std::exception& e) {
      ++error_count;
      errors.push_back("Error deleting vendor ID " + id_text + ": " + e.what());
    }
  }

  if (success_count > 0 && error_count == 0)
    return {true, "Successfully deleted " + std::to_string(success_count) + " vendors."};
  if (success_count > 0)
    return {true, "Partially successful: " + std::to_string(success_count) + " vendors deleted, " +
                      std::to_string(error_count) + " failed.\n\nErrors:\n" + digest(errors)};
  return {false, "Failed to delete vendors. Errors:\n" + digest(errors)};
}

}  // namespace quorvane::ui::vendors
