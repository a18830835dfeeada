// What tests may do to the vendor loader beyond its contract: make it unavailable.
#pragma once

namespace quorvane::core::db {

struct VendorLoaderTesting {
  // false: the loader lookup finds no loader, so the cache loads by its legacy method;
  // true (the default) gives it back.
  static void set_available(bool available);
};

}  // namespace quorvane::core::db
