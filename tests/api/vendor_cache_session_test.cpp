// The vendor cache forgets its opened records when the session ends or the password changes.
#include <gtest/gtest.h>

#include <mutex>

#include "api/api_fixture.h"
#include "core/db/factory.h"
#include "core/db/repositories/vendor/vendor_cache.h"
#include "core/db/repositories/vendor/vendor_cache_testing.h"

namespace quorvane::api {
namespace {

using namespace api::testing;
using core::db::VendorCache;
using core::db::VendorCacheTesting;

// Checks that signing out or resetting the password empties the vendor cache, and that sign-out
// overwrites the opened bank number as its record is freed. The cache is a single instance shared
// by the process, so load_cache() fills it and proves an opened number is there before each event,
// and TearDown empties it again.
class VendorCacheSessionTest : public ApiFixture {
 protected:
  // Loads the cache and checks it holds Acme's opened number.
  void load_cache() {
    // A fatal failure inside a helper returns only from that helper; this wrapper stops
    // load_cache() as well.
    ASSERT_NO_FATAL_FAILURE(load_vendor_cache());
    auto acme = VendorCache::get_instance().get_vendor_by_name("Acme Ltd");
    ASSERT_TRUE(acme);
    ASSERT_EQ((*acme)["account_number"], "1234567");
  }
  void TearDown() override {
    // The hook goes first: clear() may free records, and the hook refers to locals of a test body
    // that has already ended.
    VendorCacheTesting::set_wipe_hook({});
    VendorCache::get_instance().clear();
    ApiFixture::TearDown();
  }
};

TEST_F(VendorCacheSessionTest, SignOutAndPasswordChangesForgetEveryOpenedRecord) {
  sign_in();
  Json added = call("add_vendor", {{{"name", "Acme Ltd"},
                                    {"email", "ap@acme.example"},
                                    {"institution_number", "003"},
                                    {"transit_number", "11111"},
                                    {"account_number", "1234567"}}});
  ASSERT_EQ(added["success"], true) << added.dump();

  load_cache();
  std::mutex mutex;
  std::vector<Json> wiped;  // the account number of each record as it was freed
  VendorCacheTesting::set_wipe_hook([&](const Json& record) {
    std::lock_guard lock(mutex);
    wiped.push_back(record.at("account_number"));
  });
  EXPECT_EQ(call("logout")["success"], true);
  VendorCacheTesting::set_wipe_hook({});
  // One record was freed, and "1234567" had become seven NUL bytes: overwritten at its full length
  // before release.
  EXPECT_EQ(wiped, std::vector<Json>{std::string(7, '\0')});
  EXPECT_FALSE(VendorCache::get_instance().is_loading_complete());
  EXPECT_FALSE(VendorCache::get_instance().is_loading());

  // Sign-out left the cache empty, so it is loaded again to give the reset something to forget.
  ASSERT_EQ(api->login("admin", kPassword)["success"], true);
  load_cache();
  Json reset = call("reset_password", {"a-new-password"});
  ASSERT_EQ(reset["success"], true) << reset.dump();
  EXPECT_FALSE(VendorCache::get_instance().is_loading_complete());
}

}  // namespace
}  // namespace quorvane::api
