// What the vendor cache tests share: a signed-in database with sealed vendors made in
// parallel, a gate that holds a load open, and a wait for a load to end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/db/repositories/vendor/vendor_cache.h"
#include "core/db/repositories/vendor/vendor_loader.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/store_test_support.h"
#include "utils/worker_pool.h"

namespace quorvane::testing {

// The bank numbers vendor number `n` is sealed with.
inline std::string account_of(int n) { return fmt::format("{:07d}", 1000000 + n); }
inline std::string transit_of(int n) { return fmt::format("{:05d}", n % 100000); }
inline std::string vendor_name(int n) { return fmt::format("Vendor {:04d}", n); }
inline constexpr const char* kInstitution = "003";

// Holds the full load's first batch report (processed below total) until released, so that
// a test acts while the cache is loading. Callbacks are never removed, so it is shared.
class LoadGate {
 public:
  static std::shared_ptr<LoadGate> on(db::VendorCache& cache) {
    auto gate = std::make_shared<LoadGate>();
    cache.register_progress_callback([gate](std::int64_t processed, std::int64_t total, bool complete) {
      if (!complete && processed < total) gate->hold();
    });
    return gate;
  }
  [[nodiscard]] bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  ~LoadGate() = default;

 private:
  void hold() {
    std::unique_lock lock(mutex_);
    if (released_) return;
    reached_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

class VendorCacheTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    sign_in();
    db::VendorCache::get_instance().clear();
  }
  void TearDown() override {
    auto& cache = db::VendorCache::get_instance();
    cache.clear();
    (void)cache.wait_until_not_loading(std::chrono::seconds(60));
    StoreTest::TearDown();
  }

  // Vendors number `first` ... `first + count - 1`, each sealed with its three bank numbers,
  // inserted in parallel (one key derivation each). Their ids, in number order.
  std::vector<std::int64_t> seal_vendors(int count, int first = 0) {
    std::vector<std::int64_t> ids(static_cast<std::size_t>(count));
    utils::WorkerPool::shared().parallel_for(ids.size(), [&](std::size_t i) {
      const int n = first + static_cast<int>(i);
      ids[i] = database->vendors->insert_vendor({.name = vendor_name(n), .email = fmt::format("v{}@example.com", n),
                                                 .institution_number = kInstitution, .transit_number = transit_of(n),
                                                 .account_number = account_of(n)});
    });
    return ids;
  }
  // A vendor without bank details: no key derivation.
  std::int64_t plain_vendor(const std::string& name) { return database->vendors->insert_vendor({.name = name}); }

  // Points the loader at `cache` with the given workers and batch size, starts a load and
  // waits for it to end.
  void load(db::VendorCache& cache, std::int64_t workers = 8, std::int64_t batch = 100) {
    prepare(cache, workers, batch);
    cache.start_background_loading();
    ASSERT_TRUE(cache.wait_until_not_loading(std::chrono::seconds(120)));
  }
  void prepare(db::VendorCache& cache, std::int64_t workers = 8, std::int64_t batch = 100) {
    cache.initialize(*database);
    db::VendorLoader::get_instance().initialize(*database, cache, workers, batch);
  }

  // Every vendor as the store reads it from the database: a second Database object on the
  // same file, which the cache does not serve.
  std::vector<db::Json> listing_from_database(std::int64_t limit = 100000, std::int64_t offset = 0) {
    auto other = open_database();
    other->set_crypto(kPassword, kMachineId);
    return other->vendors->get_vendors(limit, offset);
  }
};

}  // namespace quorvane::testing
