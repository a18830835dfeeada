// What the vendor cache tests share: a signed-in database with sealed vendors made in
// parallel, a gate that holds a load open, and a wait for a load to end.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/db/repositories/vendor/vendor_cache.h"
#include "core/db/repositories/vendor/vendor_cache_testing.h"
#include "core/db/repositories/vendor/vendor_loader.h"
#include "core/db/repositories/vendor/vendor_loader_testing.h"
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
    return changed_.wait_for(lock, std::chrono::seconds(280), [this] { return reached_; });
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

// Holds one thread at a step of the cache until released.
class StepGate {
 public:
  explicit StepGate(std::string step) : step_(std::move(step)) {
    db::VendorCacheTesting::set_step_hook([this](std::string_view at) {
      if (at != step_) return;
      std::unique_lock lock(mutex_);
      reached_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    });
  }
  ~StepGate() {
    release();
    db::VendorCacheTesting::set_step_hook({});
  }
  [[nodiscard]] bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(280), [this] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::string step_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

// One progress report: processed, total, complete.
using Report = std::tuple<std::int64_t, std::int64_t, bool>;

class VendorCacheTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    sign_in();
    db::VendorCache::get_instance().clear();
  }
  void TearDown() override {
    db::VendorLoaderTesting::set_available(true);
    db::VendorCacheTesting::set_step_hook({});
    auto& cache = db::VendorCache::get_instance();
    cache.clear();
    (void)cache.wait_until_idle(std::chrono::seconds(280));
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
  // Every report the cache receives from now on.
  std::shared_ptr<std::vector<Report>> record_reports(db::VendorCache& cache) {
    auto reports = std::make_shared<std::vector<Report>>();
    auto guard = std::make_shared<std::mutex>();
    cache.register_progress_callback([reports, guard](std::int64_t p, std::int64_t t, bool c) {
      std::lock_guard lock(*guard);
      reports->emplace_back(p, t, c);
    });
    return reports;
  }
  // Vendors number `from` ... `to - 1`, each with a copy of the sealed package of vendor
  // number n % `distinct`: a package opens under any name, so a large book needs no more
  // sealing than its first `distinct` vendors, while opening each still costs a derivation.
  void copy_sealed(int from, int to, int distinct) {
    if (from >= to) return;
    database->execute_query(
        "WITH RECURSIVE seq(n) AS (SELECT ? UNION ALL SELECT n + 1 FROM seq WHERE n + 1 < ?) "
        "INSERT INTO vendors (name, email, institution_number, transit_number, account_number, account_salt, "
        "account_user_key, account_support_key, created_at, updated_at) "
        "SELECT printf('Vendor %04d', seq.n), v.email, v.institution_number, v.transit_number, v.account_number, "
        "v.account_salt, v.account_user_key, v.account_support_key, v.created_at, v.updated_at "
        "FROM seq JOIN vendors v ON v.name = printf('Vendor %04d', seq.n % ?) ORDER BY seq.n",
        {from, to, distinct});
  }
  // Vendors without bank details number `from` ... `to - 1`, inserted by one statement.
  void plain_vendors(int from, int to) {
    if (from >= to) return;
    database->execute_query(
        "WITH RECURSIVE seq(n) AS (SELECT ? UNION ALL SELECT n + 1 FROM seq WHERE n + 1 < ?) "
        "INSERT INTO vendors (name, created_at, updated_at) SELECT printf('Vendor %04d', n), 'x', 'x' FROM seq",
        {from, to});
  }
  // A vendor without bank details: no key derivation.
  std::int64_t plain_vendor(const std::string& name) { return database->vendors->insert_vendor({.name = name}); }

  // Points the loader at `cache` with the given workers and batch size, starts a load and
  // waits for it to end.
  void load(db::VendorCache& cache, std::int64_t workers = 8, std::int64_t batch = 100) {
    prepare(cache, workers, batch);
    cache.start_background_loading();
    ASSERT_TRUE(cache.wait_until_idle(std::chrono::seconds(280)));
  }
  void prepare(db::VendorCache& cache, std::int64_t workers = 8, std::int64_t batch = 100) {
    cache.initialize(*database);
    db::VendorLoader::get_instance().initialize(*database, cache, workers, batch);
  }

  // A second Database object on the same file, signed in: the cache never serves its store,
  // so it reads the database.
  std::shared_ptr<db::Database> uncached() {
    auto other = open_database();
    other->set_crypto(kPassword, kMachineId);
    return other;
  }
  // Every vendor as the store reads it from the database, highest id first (opened in
  // parallel, one store read each).
  std::vector<db::Json> book_from_database() {
    auto other = uncached();
    std::vector<std::int64_t> ids;
    for (const auto& row : other->execute_query("SELECT id FROM vendors ORDER BY id DESC").fetchall())
      ids.push_back(row[0].as_int());
    return utils::WorkerPool::shared().map(ids.size(), [&](std::size_t i) { return *other->vendors->get_vendor(ids[i]); });
  }
  // The store, answered by the complete cache, gives every vendor exactly as the database does:
  // by id, by name and in its listing.
  void expect_store_matches_database() {
    ASSERT_TRUE(db::VendorCache::get_instance().is_loading_complete_for(*database));
    const auto book = book_from_database();
    auto listed = database->vendors->get_vendors(1000000);
    std::sort(listed.begin(), listed.end(), [](const db::Json& a, const db::Json& b) { return a["id"] > b["id"]; });
    EXPECT_EQ(listed, book);
    for (const auto& record : book) {
      EXPECT_EQ(database->vendors->get_vendor(record["id"].get<std::int64_t>()), record) << record["id"];
      EXPECT_EQ(database->vendors->get_vendor_by_name(record["name"].get<std::string>()), record) << record["name"];
    }
  }
};

}  // namespace quorvane::testing
