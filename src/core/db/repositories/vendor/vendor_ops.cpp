// The store-level vendor wrapper: log, then pass the call on.
#include "core/db/repositories/vendor/vendor_ops.h"

#include "core/db/connection.h"
#include "utils/log.h"
#include "utils/redaction.h"

namespace quorvane::core::db {

namespace {

// Each vendor call writes an info line that names the calling thread, then hands its arguments
// unchanged to the repository this object owns and returns the result as it comes. Nothing is
// caught here, so when the repository throws, the line announcing the call is already in the log
// and the exception goes on to the caller.
spdlog::logger& log() {
  static auto* logger = new std::shared_ptr<spdlog::logger>(utils::get_logger("core.db.vendor_ops"));
  return **logger;
}

}  // namespace

std::int64_t VendorOperations::insert_vendor(const VendorData& vendor) {
  log().info("Inserting vendor in thread {} (via wrapper)", current_thread_id());
  // The bank numbers pass through the mask functions before they reach the log; a field added to
  // this line needs the same treatment.
  log().debug("Inserting vendor banking details (masked): institution={} transit={} account={}",
              utils::mask_institution_number(vendor.institution_number),
              utils::mask_transit_number(vendor.transit_number), utils::mask_account_number(vendor.account_number));
  return repository->insert_vendor(vendor);
}

bool VendorOperations::update_vendor(std::int64_t vendor_id, const VendorData& changes) {
  // The changes themselves stay out of the log, as they may carry bank numbers.
  log().info("Updating vendor in thread {} (via wrapper)", current_thread_id());
  return repository->update_vendor(vendor_id, changes);
}

std::optional<Json> VendorOperations::get_vendor(std::int64_t vendor_id) {
  log().info("Getting vendor in thread {} (via wrapper)", current_thread_id());
  return repository->get_vendor(vendor_id);
}

std::optional<Json> VendorOperations::get_vendor_by_name(const std::string& name) {
  log().info("Getting vendor by name in thread {} (via wrapper)", current_thread_id());
  return repository->get_vendor_by_name(name);
}

std::vector<Json> VendorOperations::get_vendors(std::int64_t limit, std::int64_t offset) {
  log().info("Getting vendors in thread {} (via wrapper)", current_thread_id());
  return repository->get_vendors(limit, offset);
}

bool VendorOperations::delete_vendor(std::int64_t vendor_id) {
  log().info("Deleting vendor in thread {} (via wrapper)", current_thread_id());
  return repository->delete_vendor(vendor_id);
}

}  // namespace quorvane::core::db
