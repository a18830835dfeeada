// A store's borrowed Database: one pointer that another thread may re-point while it is read.
#pragma once

#include <atomic>
#include <functional>

namespace quorvane::core::db {

class Database;

// The migration manager's backup hands the attached stores to a rebuilt Database while page
// threads may still be inside them, so the pointer is atomic: a reader sees the old or the
// new Database, never a torn value. Assigning it also re-points the objects built on it (a
// repository's crypto service, the façade's two repositories), so that a store handed to a
// rebuilt Database follows it whole.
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

}  // namespace quorvane::core::db
