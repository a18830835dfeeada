// The common base of the vendor repositories: the borrowed Database they work on (the
// helpers every store shares are in core/db/store.h).
#pragma once

#include <atomic>
#include <functional>

#include "core/db/store.h"

namespace quorvane::core::db {

class Database;

// A store's borrowed Database. Assigning it re-points the objects built on it as well
// (a repository's crypto service, the façade's two repositories), so that a store handed
// to a rebuilt Database follows it whole. Reads are safe while another thread re-points.
class DbRef {
 public:
  explicit DbRef(Database& db) : ptr_(&db) {}
  DbRef(const DbRef&) = delete;
  DbRef& operator=(const DbRef&) = delete;

  DbRef& operator=(Database* db);
  [[nodiscard]] Database* get() const { return ptr_.load(); }
  Database* operator->() const { return get(); }
  Database& operator*() const { return *get(); }
  operator Database*() const { return get(); }  // NOLINT: reads like the plain pointer it stands for

  // Called with the new Database after each assignment; set once, by the owner.
  void on_repoint(std::function<void(Database*)> follow) { follow_ = std::move(follow); }

 private:
  std::atomic<Database*> ptr_;              // the Database worked on; never null in the product
  std::function<void(Database*)> follow_;   // re-points the owner's inner objects; may be empty
};

// The base of VendorRepository and its two repositories: the borrowed Database only.
class BaseRepository {
 public:
  explicit BaseRepository(Database& db) : db(db) {}

  DbRef db;  // the Database the repository works on; never opened, closed or replaced by it
};

}  // namespace quorvane::core::db
