// The vendor store with the process-wide cache: reads before, during and after a load, writes
// made while it loads, and forgetting at sign-out.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/db/vendor_cache_fixture.h"
#include "utils/crypto_testing.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::account_of;
using quorvane::testing::kInstitution;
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

// A write hands the loaded cache what it sealed, and a write that kept the package leaves the
// cache's opened record of it in use: each write costs its own sealing and no more, and the
// cache then holds what a fresh load gives.
TEST_F(VendorCacheStoreTest, WritesReachTheCacheWithoutOpeningWhatTheySealed) {
  const auto ids = seal_vendors(8);
  const auto plain = plain_vendor("Plain");
  load(cache, 2, 10);
  ASSERT_TRUE(cache.is_loading_complete());
  auto& commands = store().command_repo;
  struct Write {
    const char* what;
    std::function<void()> run;
    std::uint64_t derivations;  // the write's own: opening a package it merges into, sealing one
  };
  const std::vector<Write> writes{
      {"insert with bank numbers",
       [&] { (void)store().insert_vendor({.name = "New", .institution_number = "010", .transit_number = "44444",
                                          .account_number = "7777777"}); },
       1},
      {"insert without", [&] { (void)store().insert_vendor({.name = "Bare", .notes = "none"}); }, 0},
      {"all three numbers",
       [&] { ASSERT_TRUE(store().update_vendor(ids[0], {.institution_number = "020", .transit_number = "55555",
                                                        .account_number = "8888888"})); },
       1},
      {"account number alone", [&] { ASSERT_TRUE(store().update_vendor(ids[1], {.account_number = "9999999"})); }, 2},
      {"notes only", [&] { ASSERT_TRUE(store().update_vendor(ids[2], {.notes = "net 30"})); }, 0},
      {"rename", [&] { ASSERT_TRUE(store().update_vendor(ids[3], {.name = "Three Renamed"})); }, 0},
      // The freed name now names another vendor, whose entry it stays.
      {"rename into a freed name", [&] { ASSERT_TRUE(store().update_vendor(ids[4], {.name = vendor_name(3)})); }, 0},
      {"bank numbers removed",
       [&] { ASSERT_TRUE(store().update_vendor(ids[5], {.institution_number = "", .transit_number = "",
                                                        .account_number = ""})); },
       0},
      {"bank numbers given to a plain vendor",
       [&] { ASSERT_TRUE(store().update_vendor(plain, {.institution_number = kInstitution, .transit_number = "66666",
                                                       .account_number = "1212121"})); },
       1},
      {"a merge sealed ahead, then written",
       [&] {
         const VendorData changes{.transit_number = "12121"};
         const auto sealed = commands.seal_banking(changes, store().query_repo.get_vendor_row(ids[6]));
         ASSERT_TRUE(commands.update_vendor(ids[6], changes, &sealed));
       },
       2},
  };
  for (const Write& write : writes) {
    const std::uint64_t before = utils::CryptoTesting::key_derivations();
    write.run();
    EXPECT_EQ(utils::CryptoTesting::key_derivations() - before, write.derivations) << write.what;
  }
  EXPECT_EQ((*store().get_vendor(ids[1]))["account_number"], "9999999");
  EXPECT_EQ((*store().get_vendor(ids[1]))["transit_number"], quorvane::testing::transit_of(1));
  EXPECT_EQ((*store().get_vendor_by_name(vendor_name(3)))["id"], ids[4]);
  EXPECT_EQ(store().get_vendor_by_name(vendor_name(4)), std::nullopt);
  EXPECT_EQ((*store().get_vendor(ids[6]))["transit_number"], "12121");
  expect_store_matches_database();
}

// A refresh trusts numbers only for the package they belong to: when the row it reads holds
// another package than the write stored or kept, it opens that one.
TEST_F(VendorCacheStoreTest, ARefreshThatFindsAnotherPackageOpensIt) {
  const auto ids = seal_vendors(3);
  load(cache, 2, 10);
  ASSERT_TRUE(cache.is_loading_complete());
  auto reader = uncached();  // its writes are not followed: the cache hears of them only by reading
  const std::vector<std::pair<const char*, VendorData>> writes{
      {"sealing new numbers", {.institution_number = "030", .transit_number = "70000", .account_number = "3030303"}},
      {"keeping the package", {.notes = "kept"}},
  };
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const std::int64_t id = ids[i];
    {
      StepGate gate("refresh");
      std::thread writer([&] { EXPECT_TRUE(store().update_vendor(id, writes[i].second)); });
      ASSERT_TRUE(gate.wait_reached()) << writes[i].first;
      ASSERT_TRUE(reader->vendors->update_vendor(id, {.institution_number = "040", .transit_number = "80000",
                                                      .account_number = "4040404"}));
      gate.release();
      writer.join();
    }
    const auto cached = cache.get_vendor(id);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->at("account_number"), "4040404") << writes[i].first;
    EXPECT_EQ(cached->at("transit_number"), "80000") << writes[i].first;
  }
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
