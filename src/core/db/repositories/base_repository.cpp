// The borrowed Database of a repository, re-pointed with the objects built on it.
#include "core/db/repositories/base_repository.h"

namespace quorvane::core::db {

DbRef& DbRef::operator=(Database* db) {
  ptr_.store(db);
  if (follow_) follow_(db);
  return *this;
}

}  // namespace quorvane::core::db
