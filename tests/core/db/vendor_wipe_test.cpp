// Opened bank numbers are wiped when they are let go: in a vendor record, and in every record
// of the vendor cache as its last holder lets it go (clear, a replacing write, a reader).
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/db/repositories/vendor/vendor_records.h"
#include "core/db/vendor_cache_fixture.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::account_of;

TEST(VendorRecordWipe, ZeroesTheBankNumbersAndNothingElse) {
  const Json record{{"id", 4},
                    {"name", "Acme Ltd"},
                    {"account_number", "1234567"},
                    {"institution_number", "003"},
                    {"transit_number", "11111"},
                    {"account_salt", Json::binary({1, 2, 3})},
                    {"notes", nullptr}};
  Json wiped = record;
  wipe_vendor_record(wiped);
  Json expected = record;
  expected["account_number"] = std::string(7, '\0');
  expected["institution_number"] = std::string(3, '\0');
  expected["transit_number"] = std::string(5, '\0');
  EXPECT_EQ(wiped, expected);

  // A record without numbers, or numbers that are not text, is left as it is.
  Json plain{{"id", 5}, {"name", "Plain"}, {"account_number", nullptr}, {"transit_number", Json::binary({9})}};
  const Json before = plain;
  wipe_vendor_record(plain);
  EXPECT_EQ(plain, before);
}

class VendorCacheWipeTest : public quorvane::testing::VendorCacheTest {
 protected:
  void SetUp() override {
    VendorCacheTest::SetUp();
    VendorCacheTesting::set_wipe_hook([this](const Json& record) {
      std::lock_guard lock(mutex_);
      wiped_[record.at("id").get<std::int64_t>()] = record.at("account_number");
    });
  }
  void TearDown() override {
    VendorCacheTesting::set_wipe_hook({});
    VendorCacheTest::TearDown();
  }
  // The account number each record had when it was freed, by id.
  std::map<std::int64_t, Json> wiped() {
    std::lock_guard lock(mutex_);
    return wiped_;
  }
  void forget_wiped() {
    std::lock_guard lock(mutex_);
    wiped_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::int64_t, Json> wiped_;
};

TEST_F(VendorCacheWipeTest, EveryRecordIsWipedWhenItsLastHolderLetsItGo) {
  const auto ids = seal_vendors(6);
  auto& cache = VendorCache::get_instance();
  load(cache, 2, 3);
  ASSERT_TRUE(cache.is_loading_complete());
  const std::string zeros(account_of(0).size(), '\0');

  // A write replaces a record: the one it replaced goes, wiped.
  forget_wiped();
  ASSERT_TRUE(database->vendors->update_vendor(ids[0], {.notes = "changed"}));
  EXPECT_EQ(wiped(), (std::map<std::int64_t, Json>{{ids[0], zeros}}));

  // A reader still holds one record when the cache is cleared: it is wiped when the reader lets go.
  CachedVendor held = cache.get_vendor(ids[1]);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->at("account_number"), account_of(1));
  forget_wiped();
  cache.clear();
  auto after_clear = wiped();
  EXPECT_EQ(after_clear.size(), ids.size() - 1);
  EXPECT_FALSE(after_clear.contains(ids[1]));
  for (const auto& [id, account] : after_clear) EXPECT_EQ(account, zeros) << id;
  EXPECT_EQ(held->at("account_number"), account_of(1));  // untouched while held
  held.reset();
  EXPECT_EQ(wiped().at(ids[1]), zeros);
}

}  // namespace
}  // namespace quorvane::core::db
