// The list of stores a Database gets, in attachment order.
#include "core/db/store_bindings.h"

#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"
#include "core/db/user_ops.h"

namespace quorvane::core::db {

const std::vector<StoreBinding>& store_bindings() {
  // In attachment order: users, vendors, jobs, settings (see store_bindings.h for adding one).
  static const auto* bindings = new std::vector<StoreBinding>{
      bind_store<UserOperations, &Database::users>("users"),
      bind_store<VendorRepository, &Database::vendors>("vendors"),
      bind_store<JobOperations, &Database::jobs>("jobs"),
      bind_store<SettingsOperations, &Database::settings>("settings"),
  };
  return *bindings;
}

}  // namespace quorvane::core::db
