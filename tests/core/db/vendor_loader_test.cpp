// The vendor loader: worker and batch settings, full loads of sealed vendors of many sizes,
// the preload, and loads that fail.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/db/vendor_cache_fixture.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::account_of;
using quorvane::testing::LoadGate;
using quorvane::testing::LogCapture;
using quorvane::testing::transit_of;

constexpr const char* kLoaderLog = "core.db.repositories.vendor.vendor_loader";
constexpr const char* kCacheLog = "core.db.repositories.vendor.vendor_cache";
constexpr const char* kQueryLog = "core.db.repositories.vendor.vendor_query_repository";

using quorvane::testing::Report;

class VendorLoaderTest : public quorvane::testing::VendorCacheTest {
 protected:
  // Each cached record carries the bank numbers its vendor (or its package's source) was
  // sealed with; with `every`, only every `every`-th vendor has any, the others none.
  static void expect_opened(const std::vector<CachedVendor>& records, int distinct = 1 << 30, int every = 1) {
    for (const auto& record : records) {
      const int number = std::stoi(record->at("name").get<std::string>().substr(7));
      if (number % every != 0) {
        for (const char* key : {"account_number", "transit_number", "institution_number"})
          ASSERT_TRUE(record->at(key).is_null()) << record->at("name") << " " << key;
        continue;
      }
      const int n = number % distinct;
      ASSERT_EQ(record->at("account_number"), account_of(n)) << record->at("name");
      ASSERT_EQ(record->at("transit_number"), transit_of(n)) << record->at("name");
      ASSERT_EQ(record->at("institution_number"), "003") << record->at("name");
    }
  }
  // Vendors number `from` ... `to - 1` in number order: every `every`-th sealed with its bank
  // numbers, the others without, so that every batch opens packages while a large book costs
  // few key derivations.
  void sparse_book(int from, int to, int every) {
    for (int n = from; n < to; ++n) {
      if (n % every == 0) (void)seal_vendors(1, n);
      else (void)plain_vendor(quorvane::testing::vendor_name(n));
    }
  }
};

TEST(VendorLoaderWorkers, TheRequestIsCappedToOneLessThanTheProcessorsAndAtLeastOne) {
  struct Case {
    std::optional<std::int64_t> request;
    std::int64_t current, processors, workers;
  };
  for (const Case& c : {Case{{}, 4, 1, 1}, Case{{}, 4, 2, 1}, Case{{}, 4, 3, 2}, Case{{}, 4, 4, 3}, Case{{}, 4, 5, 4},
                        Case{{}, 4, 8, 4}, Case{16, 4, 8, 7}, Case{0, 4, 8, 1}, Case{-3, 4, 8, 1}, Case{{}, 2, 8, 2},
                        Case{{}, 4, 0, 1}})
    EXPECT_EQ(VendorLoader::worker_count(c.request, c.current, c.processors), c.workers)
        << c.request.value_or(-99) << " " << c.current << " " << c.processors;
}

TEST_F(VendorLoaderTest, InitializeKeepsAnEarlierRequestAndRefusesABatchSizeBelowOne) {
  VendorLoader loader;
  VendorCache cache;
  EXPECT_FALSE(loader.is_initialized());
  LogCapture capture({kLoaderLog});
  loader.initialize(*database, cache, 2);
  loader.initialize(*database, cache);
  EXPECT_EQ(loader.max_workers(), std::min<std::int64_t>(2, std::max<unsigned>(1, std::thread::hardware_concurrency() - 1)));
  for (std::int64_t refused : {0, -5}) loader.initialize(*database, cache, std::nullopt, refused);
  EXPECT_EQ(loader.batch_size(), 100);
  loader.initialize(*database, cache, std::nullopt, 50);
  EXPECT_EQ(loader.batch_size(), 50);
  EXPECT_EQ(capture.messages(kLoaderLog, spdlog::level::warn),
            (std::vector<std::string>{"Refusing vendor batch size 0; keeping 100",
                                      "Refusing vendor batch size -5; keeping 100"}));
  EXPECT_EQ(capture.messages(kLoaderLog, spdlog::level::info).back(),
            fmt::format("VendorLoader initialized with {} workers and batch size 50", loader.max_workers()));
}

TEST_F(VendorLoaderTest, ALoaderNotInitialisedReadsNothingAndReportsNothing) {
  VendorLoader loader;
  VendorCache cache;
  auto reports = record_reports(cache);
  LogCapture capture({kLoaderLog});
  const LoadResult result = loader.load_vendors_parallel(cache.current_generation());
  EXPECT_EQ(result.loaded, 0);
  EXPECT_FALSE(result.complete);
  EXPECT_EQ(loader.preload_critical_vendors(20, cache.current_generation()), 0);
  EXPECT_EQ(capture.messages(kLoaderLog, spdlog::level::err),
            (std::vector<std::string>{"VendorLoader not initialized", "VendorLoader not initialized"}));
  EXPECT_TRUE(reports->empty());
}

// One book grown step by step; one vendor in 25 is sealed, so each batch of a hundred opens
// four packages and the batch sizes, not the derivations, make the book large.
TEST_F(VendorLoaderTest, EverySizeLoadsInBatchesOfAHundredAndEveryRecordIsOpened) {
  constexpr int kEvery = 25;
  int grown = 0;
  for (const int size : {0, 1, 100, 101, 250}) {
    SCOPED_TRACE(size);
    sparse_book(grown, size, kEvery);
    grown = size;
    VendorCache cache;
    auto reports = record_reports(cache);
    LogCapture capture({kLoaderLog});
    load(cache, 14, 100);
    ASSERT_TRUE(cache.is_loading_complete());

    const int batches = (size + 99) / 100;
    std::int64_t summed = 0;
    int batch_lines = 0;
    const std::regex line(R"(Loaded batch of (\d+) vendors \((\d+)/(\d+)\))");
    for (const auto& message : capture.messages(kLoaderLog, spdlog::level::debug)) {
      std::smatch m;
      if (!std::regex_match(message, m, line)) continue;
      ++batch_lines;
      summed += std::stoll(m[1]);
      EXPECT_EQ(std::stoll(m[2]), summed);
      EXPECT_EQ(std::stoll(m[3]), size);
    }
    EXPECT_EQ(batch_lines, batches);
    EXPECT_EQ(summed, size);
    ASSERT_GE(reports->size(), 2u);
    EXPECT_EQ(reports->back(), Report(size, size, true));
    EXPECT_EQ(cache.get_loading_progress(), std::make_pair(std::int64_t{size}, std::int64_t{size}));

    const auto all = cache.get_vendors(-1);
    ASSERT_EQ(all.size(), std::size_t(size));
    expect_opened(all, 1 << 30, kEvery);
    if (size > 0) {
      EXPECT_EQ(cache.get_vendor(all.back()->at("id")), all.back());
      EXPECT_EQ(cache.get_vendor_by_name("Vendor 0000")->at("account_number"), account_of(0));
    }
  }
}

// Twenty batches over every worker; one vendor in a hundred is sealed (copies of one package,
// each still opened with its own derivation), one in each batch.
TEST_F(VendorLoaderTest, TwoThousandVendorsLoadCompletelyOnEveryWorker) {
  constexpr int kEvery = 100, kSize = 2000;
  (void)seal_vendors(1);
  plain_vendors(1, kSize);
  database->execute_query(
      "UPDATE vendors SET account_number = s.account_number, account_salt = s.account_salt, account_user_key = "
      "s.account_user_key, account_support_key = s.account_support_key FROM (SELECT * FROM vendors WHERE name = "
      "'Vendor 0000') AS s WHERE (CAST(substr(vendors.name, 8) AS INTEGER) % ?) = 0",
      {kEvery});
  VendorCache cache;
  auto reports = record_reports(cache);
  load(cache, std::max<std::int64_t>(1, std::thread::hardware_concurrency() - 1), 100);
  ASSERT_TRUE(cache.is_loading_complete());
  EXPECT_EQ(reports->back(), Report(kSize, kSize, true));
  const auto all = cache.get_vendors(-1);
  ASSERT_EQ(all.size(), std::size_t(kSize));
  expect_opened(all, 1, kEvery);
  EXPECT_EQ(cache.get_vendor_by_name("Vendor 1900")->at("account_number"), account_of(0));
  EXPECT_TRUE(cache.get_vendor_by_name("Vendor 1999")->at("account_number").is_null());
}

TEST_F(VendorLoaderTest, PreloadedRowsAreNeverHandedOutAndTheLoadOpensThemAll) {
  (void)seal_vendors(30);
  VendorCache cache;
  auto gate = LoadGate::on(cache);
  LogCapture capture({kLoaderLog, kCacheLog});
  prepare(cache, 3, 10);
  cache.start_background_loading();
  ASSERT_TRUE(gate->wait_reached());
  // Hold the load until the preload has put its stored rows in.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(280);
       std::chrono::steady_clock::now() < until;) {
    auto info = capture.messages(kLoaderLog, spdlog::level::info);
    if (std::find(info.begin(), info.end(), "Preloaded 20 critical vendors") != info.end()) break;
    std::this_thread::yield();
  }
  EXPECT_TRUE(cache.is_loading());
  gate->release();
  ASSERT_TRUE(cache.wait_until_idle(std::chrono::seconds(280)));
  ASSERT_TRUE(cache.is_loading_complete());
  auto info = capture.messages(kLoaderLog, spdlog::level::info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Preloaded 20 critical vendors"), info.end());

  const auto all = cache.get_vendors(-1);
  ASSERT_EQ(all.size(), 30u);
  expect_opened(all);
  std::vector<Json> cached;
  for (const auto& record : all) cached.push_back(*record);
  EXPECT_EQ(cached, book_from_database());
}

TEST_F(VendorLoaderTest, AFailedBatchLeavesTheCacheIdleAndTheStoreReadingTheDatabase) {
  for (int i = 0; i < 250; ++i) plain_vendor(quorvane::testing::vendor_name(i));
  // A damaged row in the second batch (ids 150 down to 51): its name is no text.
  database->execute_query("UPDATE vendors SET name = X'00FF' WHERE id = 100");
  auto& cache = VendorCache::get_instance();
  auto reports = record_reports(cache);
  LogCapture capture({kLoaderLog, kCacheLog, kQueryLog});
  load(cache, 3, 100);
  EXPECT_FALSE(cache.is_loading());
  EXPECT_FALSE(cache.is_loading_complete());
  EXPECT_EQ(capture.messages(kLoaderLog, spdlog::level::err),
            std::vector<std::string>{"Error loading vendor batch (offset=100, limit=100): vendor name is not text"});
  EXPECT_EQ(capture.messages(kCacheLog, spdlog::level::err),
            std::vector<std::string>{"Error loading vendors in background: a batch of vendors could not be loaded"});
  EXPECT_EQ(reports->back(), Report(0, 0, true));

  // The store reads the database: a row changed behind its back is seen at once.
  database->execute_query("UPDATE vendors SET notes = 'fresh' WHERE id = 200");
  capture.clear();
  EXPECT_EQ((*database->vendors->get_vendor(200))["notes"], "fresh");
  EXPECT_EQ(database->vendors->get_vendors(300).size(), 250u);
  for (const auto& message : capture.messages(kQueryLog))
    EXPECT_EQ(message.find("Using cache"), std::string::npos) << message;
  EXPECT_TRUE(cache.get_vendors(-1).size() == 250u);  // also read from the database

  // A failing count: nothing is loaded either.
  database->execute_query("DROP TABLE vendors");
  capture.clear();
  load(cache, 3, 100);
  EXPECT_FALSE(cache.is_loading_complete());
  int overall = 0;
  for (const auto& message : capture.messages(kLoaderLog, spdlog::level::err))
    overall += message.rfind("Error in parallel vendor loading: Failed to execute query: ", 0) == 0;
  EXPECT_EQ(overall, 1);
  EXPECT_EQ(reports->back(), Report(0, 0, true));
}

// Sign-out clears the cache while a load runs: the load stops opening packages at once (its
// workers would otherwise open the rest of the book for nobody) and reports nothing more; the
// next load's listeners hear only that load, and its progress never goes backwards.
TEST_F(VendorLoaderTest, AnAbandonedLoadStopsOpeningPackagesAndIsNeverHeardAgain) {
  constexpr int kSize = 120;
  constexpr int kBatch = 10;
  (void)seal_vendors(1);
  copy_sealed(1, kSize, 1);
  auto& cache = VendorCache::get_instance();
  auto reports = record_reports(cache);
  auto gate = LoadGate::on(cache);
  prepare(cache, 1, kBatch);
  cache.start_background_loading();
  ASSERT_TRUE(gate->wait_reached());
  cache.clear();
  const std::size_t heard_before_clear = reports->size();
  sign_out();
  LogCapture capture({"core.db.repositories.vendor.vendor_crypto_service"});
  gate->release();
  ASSERT_TRUE(cache.wait_until_idle(std::chrono::seconds(280)));
  // At most the packages of the batch the worker was opening when the cache was cleared: its
  // lane groups that had already begun may each meet the signed-out key, no later one does.
  EXPECT_LE(capture.messages("core.db.repositories.vendor.vendor_crypto_service", spdlog::level::warn).size(),
            std::size_t(kBatch));
  EXPECT_EQ(reports->size(), heard_before_clear);
  EXPECT_FALSE(cache.is_loading_complete());

  sign_in();
  auto fresh = record_reports(cache);
  load(cache, 3, 50);
  ASSERT_TRUE(cache.is_loading_complete());
  ASSERT_FALSE(fresh->empty());
  EXPECT_EQ(fresh->back(), Report(kSize, kSize, true));
  for (std::size_t i = 1; i < fresh->size(); ++i)
    EXPECT_LE(std::get<0>((*fresh)[i - 1]), std::get<0>((*fresh)[i])) << i;
}

TEST_F(VendorLoaderTest, AnEmptyBookCompletesWithOneReport) {
  VendorCache cache;
  auto reports = record_reports(cache);
  LogCapture capture({kLoaderLog, kCacheLog});
  load(cache);
  EXPECT_TRUE(cache.is_loading_complete());
  EXPECT_EQ(*reports, (std::vector<Report>{{0, 0, true}, {0, 0, true}}));  // the loader's, then the cache's
  auto info = capture.messages(kLoaderLog, spdlog::level::info);
  EXPECT_NE(std::find(info.begin(), info.end(), "No vendors to load"), info.end());
  auto cache_info = capture.messages(kCacheLog, spdlog::level::info);
  ASSERT_FALSE(cache_info.empty());
  EXPECT_TRUE(std::regex_match(cache_info.back(), std::regex(R"(Background loading of 0 vendors completed in \d+\.\d\d seconds using parallel loader)")))
      << cache_info.back();
}

}  // namespace
}  // namespace quorvane::core::db
