// How the stores are attached to a Database and handed over to a rebuilt one; the list
// itself is defined beside the repositories, which see every store.
#pragma once

#include <memory>
#include <vector>

#include "core/db/base.h"

namespace quorvane::core::db {

// How one store is attached to a Database, and handed over to a rebuilt one (the
// migration manager's backup moves the same store objects onto its new Database).
struct StoreBinding {
  const char* name;                                 // "users", "vendors", "jobs", "settings"
  void (*attach)(Database& db);                     // builds the store over db into db's member
  void (*move_to)(Database& from, Database& to);    // to.member = from.member, re-pointed at `to`
};

// Adding a store: give the class a constructor `explicit Store(Database& db)` and a public
// `DbRef db` member (core/db/db_ref.h), include its header in repositories/store_bindings.cpp and add one line
// to the list in store_bindings(), keeping the order users, vendors, jobs, settings:
//     bind_store<UserOperations, &Database::users>("users"),
template <class Store, std::shared_ptr<Store> Database::*Member>
constexpr StoreBinding bind_store(const char* name) {
  return StoreBinding{
      name,
      [](Database& db) { db.*Member = std::make_shared<Store>(db); },
      [](Database& from, Database& to) {
        to.*Member = from.*Member;
        if (to.*Member) (to.*Member)->db = &to;
      }};
}

// The attached stores, in attachment order (defined in repositories/store_bindings.cpp, where every store is seen).
const std::vector<StoreBinding>& store_bindings();

}  // namespace quorvane::core::db
