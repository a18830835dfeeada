// The cache's load without the loader (the lookup made to report it unavailable): the
// listing copied into both maps under the lock, a report every 50th vendor, its log lines,
// its failures, writes made while it runs, and a load abandoned by clear().
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "core/db/vendor_cache_fixture.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::account_of;
using quorvane::testing::LogCapture;
using quorvane::testing::Report;
using quorvane::testing::StepGate;
using quorvane::testing::vendor_name;

constexpr const char* kCacheLog = "core.db.repositories.vendor.vendor_cache";
constexpr const char* kLoaderLog = "core.db.repositories.vendor.vendor_loader";
constexpr const char* kUnavailable = "VendorLoader not available, using legacy loading method";

class VendorLegacyLoadTest : public quorvane::testing::VendorCacheTest {
 protected:
  void SetUp() override {
    VendorCacheTest::SetUp();
    VendorLoaderTesting::set_available(false);
  }
  // Starts a load (of the process-wide cache unless told) without waiting for it.
  VendorCache& start(VendorCache& cache = VendorCache::get_instance()) {
    cache.initialize(*database);
    cache.start_background_loading();
    return cache;
  }
};

TEST_F(VendorLegacyLoadTest, EveryFiftiethVendorIsReportedAndTheBookLoadsOpened) {
  struct Case {
    int size;
    std::vector<Report> reports;
  };
  const std::vector<Case> cases = {
      {0, {{0, 0, true}}},
      {50, {{50, 50, false}, {50, 50, true}}},
      {120, {{50, 120, false}, {100, 120, false}, {120, 120, true}}},
  };
  int grown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The first ten are sealed, so the listing must open their packages.
    if (grown == 0 && c.size > 0) (void)seal_vendors(10), grown = 10;
    plain_vendors(grown, c.size);
    grown = std::max(grown, c.size);

    auto& cache = VendorCache::get_instance();
    cache.clear();
    auto reports = record_reports(cache);
    LogCapture capture({kCacheLog, kLoaderLog});
    start();
    ASSERT_TRUE(cache.wait_until_idle(std::chrono::seconds(280)));
    ASSERT_TRUE(cache.is_loading_complete());
    EXPECT_EQ(*reports, c.reports);

    // Once by the start, once by the loading thread; no preload ran.
    EXPECT_EQ(capture.messages(kCacheLog, spdlog::level::warn), (std::vector<std::string>{kUnavailable, kUnavailable}));
    EXPECT_TRUE(capture.messages(kLoaderLog).empty());
    auto info = capture.messages(kCacheLog, spdlog::level::info);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0], "Starting background loading of vendors");
    EXPECT_TRUE(std::regex_match(
        info[1], std::regex("Background loading of " + std::to_string(c.size) +
                            R"( vendors completed in \d+\.\d\d seconds using legacy method)")))
        << info[1];

    // One record under both keys, with an integer id; the store answers from it as the
    // database does.
    const auto all = cache.get_vendors(-1);
    ASSERT_EQ(all.size(), std::size_t(c.size));
    for (const auto& record : all) {
      ASSERT_TRUE(record->at("id").is_number_integer());
      EXPECT_EQ(cache.get_vendor(record->at("id")), record);
      EXPECT_EQ(cache.get_vendor_by_name(record->at("name").get<std::string>()), record);
    }
    if (c.size > 0) {
      EXPECT_EQ(cache.get_vendor_by_name(vendor_name(3))->at("account_number"), account_of(3));
    }
    expect_store_matches_database();
  }
}

TEST_F(VendorLegacyLoadTest, ProgressGoesOutWithTheLockGivenUp) {
  plain_vendors(0, 100);
  VendorCache cache;  // its callbacks end with it
  auto answered = std::make_shared<std::vector<bool>>();
  cache.register_progress_callback([&cache, answered](std::int64_t, std::int64_t, bool complete) {
    if (complete) return;
    // Another thread reaches the cache while the pass waits on this report. Detached, so a
    // pass that kept the lock fails here instead of hanging.
    auto done = std::make_shared<std::promise<void>>();
    auto reached = done->get_future();
    std::thread([&cache, done] {
      (void)cache.is_loading();
      done->set_value();
    }).detach();
    answered->push_back(reached.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
  });
  start(cache);
  ASSERT_TRUE(cache.wait_until_idle(std::chrono::seconds(280)));
  EXPECT_EQ(*answered, (std::vector<bool>{true, true}));
  EXPECT_TRUE(cache.is_loading_complete());
}

TEST_F(VendorLegacyLoadTest, AFailureLeavesTheCacheIdleAndTheStoreReadingTheDatabase) {
  struct Case {
    const char* what;
    std::function<void()> damage;
    std::vector<std::string> errors;  // each a prefix of the cache's ERROR lines, in order
  };
  const std::vector<Case> cases = {
      {"a record the cache cannot hold",
       [&] {
         plain_vendors(0, 60);
         database->execute_query("UPDATE vendors SET name = X'00FF' WHERE id = 10");
       },
       {"Error adding vendor to cache during background loading: vendor name is not text",
        "Error loading vendors in background: 1 of 60 vendors could not be loaded"}},
      {"more vendors than one listing holds",
       [&] { plain_vendors(0, 10001); },
       {"Error loading vendors in background: more than 10000 vendors: the legacy method cannot load them all"}},
      {"a listing that fails",
       [&] { database->execute_query("DROP TABLE vendors"); },
       {"Error loading vendors in background: Failed to get vendors: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    database->execute_query("DELETE FROM vendors");
    c.damage();
    auto& cache = VendorCache::get_instance();
    cache.clear();
    auto reports = record_reports(cache);
    LogCapture capture({kCacheLog});
    start();
    ASSERT_TRUE(cache.wait_until_idle(std::chrono::seconds(280)));
    EXPECT_FALSE(cache.is_loading());
    EXPECT_FALSE(cache.is_loading_complete());
    const auto errors = capture.messages(kCacheLog, spdlog::level::err);
    ASSERT_EQ(errors.size(), c.errors.size()) << ::testing::PrintToString(errors);
    for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
    ASSERT_FALSE(reports->empty());
    EXPECT_EQ(reports->back(), Report(0, 0, true));
  }
}

TEST_F(VendorLegacyLoadTest, WritesMadeWhileItLoadsWinOverTheListing) {
  const auto sealed = seal_vendors(3);
  plain_vendors(3, 80);
  StepGate gate("legacy pass");
  auto& cache = start();
  ASSERT_TRUE(gate.wait_reached());  // the listing is read; the pass has not begun
  auto& store = *database->vendors;
  ASSERT_TRUE(store.update_vendor(sealed[1], {.name = "Renamed", .account_number = "7654321"}));
  ASSERT_TRUE(store.delete_vendor(sealed[2]));
  const auto added = store.insert_vendor({.name = "Added later"});
  gate.release();
  ASSERT_TRUE(cache.wait_until_idle(std::chrono::seconds(280)));
  ASSERT_TRUE(cache.is_loading_complete());
  EXPECT_EQ((*store.get_vendor(sealed[1]))["account_number"], "7654321");
  EXPECT_EQ(store.get_vendor_by_name(vendor_name(1)), std::nullopt);
  EXPECT_EQ(store.get_vendor(sealed[2]), std::nullopt);
  EXPECT_EQ((*store.get_vendor(added))["name"], "Added later");
  expect_store_matches_database();
}

TEST_F(VendorLegacyLoadTest, ALoadClearedMidwayStopsAndReportsNothingMore) {
  plain_vendors(0, 120);
  auto& cache = VendorCache::get_instance();
  auto reports = record_reports(cache);
  std::optional<StepGate> gate;
  gate.emplace("legacy pass");
  start();
  ASSERT_TRUE(gate->wait_reached());
  cache.clear();
  gate.reset();  // released
  ASSERT_TRUE(cache.wait_until_idle(std::chrono::seconds(280)));
  EXPECT_TRUE(reports->empty());
  EXPECT_FALSE(cache.is_loading_complete());
  EXPECT_TRUE(cache.get_vendors(-1).size() == 120u);  // read from the database: nothing cached
  cache.clear();
  // A new load runs on its own and is the only one heard.
  start();
  ASSERT_TRUE(cache.wait_until_idle(std::chrono::seconds(280)));
  EXPECT_EQ(*reports, (std::vector<Report>{{50, 120, false}, {100, 120, false}, {120, 120, true}}));
}

}  // namespace
}  // namespace quorvane::core::db
