// The two faces of the vendor cache that its neighbours use: what the vendor store asks of it
// and what a load hands to it. The store and the loader include this, never the cache itself,
// so the cache may use both without an include that comes back to it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/repositories/base_repository.h"
#include "core/db/repositories/vendor/vendor_crypto_service.h"

namespace quorvane::core::db {

class Database;

// One cached vendor record, shared read-only: a write always stores a fresh record, so a
// record handed out never changes under its reader. Its bank numbers are wiped when the
// last holder lets it go.
using CachedVendor = std::shared_ptr<const Json>;

// What a committed write stored in a vendor's package, so that the cache takes the write in
// without opening the package again.
struct WrittenBanking {
  std::array<Value, 4> parts;          // account_number, account_salt, account_user_key, account_support_key as written
  std::optional<BankNumbers> numbers;  // what `parts` were sealed from; nullopt: not known (a kept package)
};

// What the vendor store asks of the process-wide cache (see VendorCache for each rule).
class VendorStoreCache {
 public:
  // The process-wide cache once it has been made (VendorCache::get_instance), else null:
  // a cache not yet made follows no Database, so the store reads the database.
  [[nodiscard]] static VendorStoreCache* instance() { return made().load(std::memory_order_acquire); }

  [[nodiscard]] virtual bool is_loading_complete_for(const Database& db) const = 0;
  [[nodiscard]] virtual bool is_following(const Database& db) const = 0;
  [[nodiscard]] virtual CachedVendor get_vendor(const Json& vendor_id) = 0;
  [[nodiscard]] virtual CachedVendor get_vendor_by_name(const std::string& name) = 0;
  [[nodiscard]] virtual std::vector<CachedVendor> get_vendors(std::int64_t limit, std::int64_t offset) = 0;
  virtual void refresh_vendor(const Database& db, std::int64_t vendor_id, const WrittenBanking* written) = 0;

 protected:
  ~VendorStoreCache() = default;
  // Set once, by the one instance; that instance is never destroyed.
  static std::atomic<VendorStoreCache*>& made() {
    static std::atomic<VendorStoreCache*> cache{nullptr};
    return cache;
  }
};

// What a load hands to the cache it fills (see VendorCache for each rule).
class VendorLoadTarget {
 public:
  [[nodiscard]] virtual std::uint64_t current_generation() const = 0;
  virtual void add_loaded_vendor(const Json& record, std::uint64_t generation) = 0;
  virtual void add_stored_row(const Json& row, std::uint64_t generation) = 0;
  virtual void notify_load_progress(std::uint64_t generation, std::int64_t processed_count, std::int64_t total_count,
                                    bool is_complete = false) = 0;

 protected:
  ~VendorLoadTarget() = default;
};

}  // namespace quorvane::core::db
