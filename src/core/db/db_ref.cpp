// The borrowed Database of a store, re-pointed with the objects built on it.
#include "core/db/db_ref.h"

namespace quorvane::core::db {

DbRef& DbRef::operator=(Database* db) {
  ptr_.store(db);
  if (follow_) follow_(db);
  return *this;
}

}  // namespace quorvane::core::db
