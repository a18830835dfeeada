// What tests may do to the vendor cache beyond its contract: hold a thread at a step, and
// watch records being wiped as they are let go.
#pragma once

#include <functional>
#include <string_view>

#include "core/db/store.h"

namespace quorvane::core::db {

struct VendorCacheTesting {
  // Steps at which a test may hold a thread of the cache: "refresh" (a refresh has marked
  // its vendor as being taken in and is about to read it) and "legacy pass" (the legacy
  // load is about to take the lock for its pass). An empty function removes the hook.
  static void set_step_hook(std::function<void(std::string_view step)> hook);
  // Called with each record the cache made, right after its bank numbers were wiped and
  // before it is freed, on the thread that let it go last. An empty function removes it.
  static void set_wipe_hook(std::function<void(const Json& wiped)> hook);
};

}  // namespace quorvane::core::db
