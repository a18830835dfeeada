// The vendor store with the process-wide cache: reads before, during and after a load, writes
// made while it loads, and forgetting at sign-out.
#include <gtest/gtest.h>

#include <thread>

#include "core/db/vendor_cache_fixture.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::account_of;
using quorvane::testing::LoadGate;
using quorvane::testing::StepGate;
using quorvane::testing::LogCapture;
using quorvane::testing::vendor_name;

constexpr const char* kQueryLog = "core.db.repositories.vendor.vendor_query_repository";
constexpr const char* kCommandLog = "core.db.repositories.vendor.vendor_command_repository";

class VendorCacheStoreTest : public quorvane::testing::VendorCacheTest {
 protected:
  VendorCache& cache = VendorCache::get_instance();
  VendorRepository& store() { return *database->vendors; }

  // True when the store's last reads went to the cache.
  static bool used_cache(LogCapture& capture) {
    for (const auto& message : capture.messages(kQueryLog))
      if (message.rfind("Using cache", 0) == 0) return true;
    return false;
  }
};

TEST_F(VendorCacheStoreTest, TheStoreReadsTheDatabaseUntilTheLoadCompletesAndTheCacheAfter) {
  const auto ids = seal_vendors(40);
  auto gate = LoadGate::on(cache);
  LogCapture capture({kQueryLog});
  prepare(cache, 6, 5);

  EXPECT_EQ((*store().get_vendor(ids[3]))["account_number"], account_of(3));
  EXPECT_FALSE(used_cache(capture));

  cache.start_background_loading();
  ASSERT_TRUE(gate->wait_reached());
  EXPECT_TRUE(cache.is_loading());
  EXPECT_EQ((*store().get_vendor(ids[39]))["account_number"], account_of(39));
  EXPECT_EQ((*store().get_vendor_by_name(vendor_name(0)))["id"], ids[0]);
  EXPECT_EQ(store().get_vendors(5, 0).size(), 5u);
  EXPECT_FALSE(used_cache(capture));

  gate->release();
  ASSERT_TRUE(cache.wait_until_idle(std::chrono::seconds(280)));
  ASSERT_TRUE(cache.is_loading_complete());
  capture.clear();
  // A change behind the store's back is not seen: the answers come from the cache.
  database->execute_query("UPDATE vendors SET notes = 'behind' WHERE id = ?", {ids[5]});
  auto record = store().get_vendor(ids[5]);
  ASSERT_TRUE(record);
  EXPECT_TRUE((*record)["notes"].is_null());
  EXPECT_EQ((*record)["account_number"], account_of(5));
  EXPECT_EQ((*store().get_vendor_by_name(vendor_name(7)))["account_number"], account_of(7));
  EXPECT_EQ(store().get_vendor(999999), std::nullopt);
  EXPECT_TRUE(used_cache(capture));
  database->execute_query("UPDATE vendors SET notes = NULL WHERE id = ?", {ids[5]});
  expect_store_matches_database();
  // Page by page the store lists as it does from the database: vendors awaiting bank details first.
  for (int i = 0; i < 4; ++i) (void)store().update_vendor(ids[std::size_t(i * 9)], {.account_number = ""});
  auto reader = uncached();
  for (std::int64_t offset : {0, 15, 30})
    EXPECT_EQ(store().get_vendors(15, offset), reader->vendors->get_vendors(15, offset)) << offset;

  // A store over another Database on the same file never reads this cache.
  auto other = open_database();
  other->set_crypto(quorvane::testing::kPassword, quorvane::testing::kMachineId);
  database->execute_query("UPDATE vendors SET notes = 'other' WHERE id = ?", {ids[5]});
  EXPECT_EQ((*other->vendors->get_vendor(ids[5]))["notes"], "other");
}

TEST_F(VendorCacheStoreTest, WritesMadeWhileItLoadsAreAllThereWhenItCompletes) {
  // Most vendors plain, so the writes land while sealed batches are still being opened.
  const auto ids = seal_vendors(60);
  std::vector<std::int64_t> plain;
  for (int i = 0; i < 40; ++i) plain.push_back(plain_vendor("Plain " + std::to_string(i)));
  auto gate = LoadGate::on(cache);
  LogCapture capture({kCommandLog});
  prepare(cache, 2, 10);
  cache.start_background_loading();
  ASSERT_TRUE(gate->wait_reached());
  ASSERT_TRUE(cache.is_loading());

  const auto added = store().insert_vendor({.name = "Added", .institution_number = "010", .transit_number = "22222",
                                            .account_number = "9999999"});
  ASSERT_TRUE(store().update_vendor(ids[1], {.account_number = "1231231", .notes = "new notes"}));
  ASSERT_TRUE(store().update_vendor(ids[2], {.name = "Renamed Two"}));
  ASSERT_TRUE(store().update_vendor(plain[3], {.name = "Renamed Plain"}));
  ASSERT_TRUE(store().delete_vendor(ids[4]));
  ASSERT_TRUE(store().delete_vendor(plain[0]));  // the newest: in the first page the load read
  // A name freed by a rename taken by another vendor.
  ASSERT_TRUE(store().update_vendor(ids[5], {.name = vendor_name(2)}));
  auto written = capture.messages(kCommandLog, spdlog::level::info);
  EXPECT_NE(std::find(written.begin(), written.end(), "Updating cache with new vendor " + std::to_string(added)),
            written.end());
  EXPECT_NE(std::find(written.begin(), written.end(), "Removing vendor " + std::to_string(ids[4]) + " from cache"),
            written.end());

  gate->release();
  ASSERT_TRUE(cache.wait_until_idle(std::chrono::seconds(280)));
  ASSERT_TRUE(cache.is_loading_complete());
  EXPECT_EQ((*store().get_vendor(added))["account_number"], "9999999");
  EXPECT_EQ((*store().get_vendor(ids[1]))["account_number"], "1231231");
  EXPECT_EQ((*store().get_vendor(ids[1]))["transit_number"], quorvane::testing::transit_of(1));
  EXPECT_EQ((*store().get_vendor_by_name("Renamed Two"))["id"], ids[2]);
  EXPECT_EQ((*store().get_vendor_by_name(vendor_name(2)))["id"], ids[5]);
  EXPECT_EQ(store().get_vendor_by_name(vendor_name(5)), std::nullopt);
  EXPECT_EQ(store().get_vendor_by_name("Plain 3"), std::nullopt);
  EXPECT_EQ(store().get_vendor(ids[4]), std::nullopt);
  EXPECT_EQ(store().get_vendor(plain[0]), std::nullopt);
  expect_store_matches_database();

  // Once complete, writes keep the cache in step as well.
  ASSERT_TRUE(store().update_vendor(added, {.name = "Added Again", .transit_number = "33333"}));
  ASSERT_TRUE(store().delete_vendor(ids[6]));
  (void)store().insert_vendor({.name = "Late"});
  EXPECT_EQ(store().get_vendor_by_name("Added"), std::nullopt);
  EXPECT_EQ((*store().get_vendor_by_name("Added Again"))["transit_number"], "33333");
  expect_store_matches_database();
}

// A write reaches the complete cache by a second read of the vendor; until that read has
// landed, lookups go to the database, so no reader sees the record from before the write.
TEST_F(VendorCacheStoreTest, LookupsDuringARefreshReadTheDatabase) {
  const auto acme = plain_vendor("Acme");
  (void)plain_vendor("Beta");
  load(cache, 2, 10);
  ASSERT_TRUE(cache.is_loading_complete());
  std::optional<StepGate> gate;
  gate.emplace("refresh");
  std::thread writer([&] { EXPECT_TRUE(store().update_vendor(acme, {.notes = "after"})); });
  ASSERT_TRUE(gate->wait_reached());  // committed; the cache has not read it back yet
  EXPECT_EQ((*store().get_vendor(acme))["notes"], "after");
  EXPECT_EQ((*store().get_vendor_by_name("Acme"))["notes"], "after");
  auto listed = store().get_vendors(10);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["notes"], "after");
  gate.reset();
  writer.join();
  EXPECT_EQ(cache.get_vendor(acme)->at("notes"), "after");
  expect_store_matches_database();
}

TEST_F(VendorCacheStoreTest, ClearingAtSignOutForgetsEverythingAndAbandonsARunningLoad) {
  const auto ids = seal_vendors(30);
  load(cache, 4, 10);
  ASSERT_TRUE(cache.is_loading_complete());
  cache.clear();
  EXPECT_FALSE(cache.is_loading_complete());
  sign_out();
  // Signed out, the store reads the database and opens nothing.
  EXPECT_TRUE((*store().get_vendor(ids[0]))["account_number"].is_null());
  EXPECT_EQ(cache.get_vendor(ids[0])->at("account_number"), nullptr);

  // A load cleared while it runs never completes and leaves nothing behind.
  sign_in();
  auto gate = LoadGate::on(cache);
  prepare(cache, 4, 5);
  cache.start_background_loading();
  ASSERT_TRUE(gate->wait_reached());
  cache.clear();
  EXPECT_FALSE(cache.is_loading());
  gate->release();
  // The abandoned load stops; a new one may start at once and completes on its own.
  cache.start_background_loading();
  ASSERT_TRUE(cache.wait_until_idle(std::chrono::seconds(280)));
  ASSERT_TRUE(cache.is_loading_complete());
  EXPECT_EQ(cache.get_vendors(-1).size(), 30u);
  expect_store_matches_database();
}

}  // namespace
}  // namespace quorvane::core::db
