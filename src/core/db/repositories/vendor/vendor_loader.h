// Fills the vendor cache from the vendors table: the newest rows at once, or every vendor in
// batches opened on worker threads of the loader's own.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace quorvane::core::db {

class Database;
class VendorLoadTarget;

// What a full load achieved: `complete` only when every batch was read and handed over.
struct LoadResult {
  std::int64_t loaded = 0;  // records handed to the cache (page lengths summed)
  bool complete = false;
};

// Thread-safe: initialize and get_instance share one lock; a load works on the values that
// initialize left when the load began.
class VendorLoader {
 public:
  static constexpr std::int64_t kDefaultWorkers = 4;
  static constexpr std::int64_t kDefaultBatchSize = 100;

  // The one loader of the process; made on first use, never destroyed.
  static VendorLoader& get_instance();
  // The loader lookup the cache makes before each load: the one loader, or nullptr when the
  // loader is not available, which only a test makes so (vendor_loader_testing.h; the cache
  // then loads by its legacy method).
  [[nodiscard]] static VendorLoader* lookup();
  VendorLoader() = default;
  VendorLoader(const VendorLoader&) = delete;
  VendorLoader& operator=(const VendorLoader&) = delete;

  // Borrows both; `cache` is the vendor cache the loads fill. Workers: the request (or,
  // without one, the current count) capped to one less than the processors, at least 1. A
  // batch size below 1 is refused with a warning and the current one kept.
  void initialize(Database& db, VendorLoadTarget& cache, std::optional<std::int64_t> max_workers = std::nullopt,
                  std::optional<std::int64_t> batch_size = std::nullopt);

  // Reads every vendor in batches of the batch size on a pool of the worker count made for
  // this run, reporting (loaded, total) to the cache after each batch and (loaded, total, true)
  // at the end. The batches are fixed by the ids present at the start, so a vendor deleted
  // meanwhile never shifts another out of every batch. Not initialised: logs and answers {0, false}.
  // `into`: the cache that started the load (the initialized one when null), so that a load
  // never fills a cache other than its own.
  [[nodiscard]] LoadResult load_vendors_parallel(std::uint64_t generation, VendorLoadTarget* into = nullptr);
  // The `count` newest rows as stored, handed to the cache unopened; their number, 0 on failure.
  std::int64_t preload_critical_vendors(std::int64_t count, std::uint64_t generation, VendorLoadTarget* into = nullptr);

  // max(1, min(request or current, processors - 1)); `processors` below 1 counts as 1.
  [[nodiscard]] static std::int64_t worker_count(std::optional<std::int64_t> request, std::int64_t current,
                                                 std::int64_t processors);

  [[nodiscard]] std::int64_t max_workers() const;
  [[nodiscard]] std::int64_t batch_size() const;
  [[nodiscard]] bool is_initialized() const;

 private:
  struct Run;
  // One batch: the ids from position `offset` on, `limit` of them at most. Its record count,
  // or nullopt when it failed (logged).
  [[nodiscard]] static std::optional<std::int64_t> _load_vendor_batch(const Run& run, std::size_t offset,
                                                                      std::size_t limit);

  mutable std::recursive_mutex lock_;           // guards the fields below
  Database* _db = nullptr;                      // borrowed; set by initialize
  VendorLoadTarget* _cache = nullptr;           // borrowed; set by initialize
  std::int64_t _max_workers = kDefaultWorkers;  // >= 1
  std::int64_t _batch_size = kDefaultBatchSize; // >= 1
  bool _is_initialized = false;                 // set once, by the first initialize
};

}  // namespace quorvane::core::db
