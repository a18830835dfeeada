// The vendor façade's construction and re-pointing.
#include "core/db/repositories/vendor/vendor_repository.h"

namespace quorvane::core::db {

VendorRepository::VendorRepository(Database& db) : BaseRepository(db), query_repo(db), command_repo(db) {
  this->db.on_repoint([this](Database* to) {
    query_repo.db = to;
    command_repo.db = to;
  });
}

}  // namespace quorvane::core::db
