// The common base of the vendor repositories: the borrowed Database they work on (the
// helpers every store shares are in core/db/store.h).
#pragma once

#include "core/db/db_ref.h"
#include "core/db/store.h"

namespace quorvane::core::db {

// The base of VendorRepository and its two repositories: the borrowed Database only.
class BaseRepository {
 public:
  explicit BaseRepository(Database& db) : db(db) {}

  DbRef db;  // the Database the repository works on; never opened, closed or replaced by it
};

}  // namespace quorvane::core::db
