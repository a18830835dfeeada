// What a vendor form's add or edit costs in password-key derivations, through the page
// methods, with the vendor cache idle and with it loaded: one for a write that seals bank
// numbers; for a change that leaves them sealed as they were, the one opening that checks
// the record as it would be while the cache is idle, none once it is loaded.
#include <gtest/gtest.h>

#include <functional>

#include "api/api_fixture.h"
#include "core/db/factory.h"
#include "core/db/repositories/vendor/vendor_cache.h"
#include "utils/crypto_testing.h"

namespace quorvane::api {
namespace {

using namespace api::testing;
using core::db::VendorCache;

Json with_bank(Json fields, const char* institution, const char* transit, const char* account) {
  fields["institution_number"] = institution;
  fields["transit_number"] = transit;
  fields["account_number"] = account;
  return fields;
}

struct FormCase {
  const char* what;
  std::function<Json(Api&, std::int64_t own)> call;  // `own`: the vendor the case may change
  bool succeeds;
  std::uint64_t idle_cache, loaded_cache;  // derivations the call may take
};

class VendorDerivationsTest : public ApiFixture, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    VendorCache::get_instance().clear();
    ApiFixture::TearDown();
  }
  std::int64_t add(const Json& fields) {
    Json added = call("add_vendor", {fields});
    EXPECT_EQ(added["success"], true) << added.dump();
    return added["vendor_id"].get<std::int64_t>();
  }
};

TEST_P(VendorDerivationsTest, AFormWriteDerivesOnlyTheKeyOfWhatItSeals) {
  const bool cached = GetParam();
  const std::vector<FormCase> cases{
      {"add with bank details",
       [](Api& api, std::int64_t) {
         return api.add_vendor(with_bank({{"name", "New Co"}}, "004", "12345", "7654321"));
       },
       true, 1, 1},
      {"edit giving all three bank numbers",
       [](Api& api, std::int64_t own) { return api.update_vendor(own, with_bank(Json::object(), "010", "22222", "1111111")); },
       true, 1, 1},
      // Checked against the stored numbers: opened once while the cache is idle.
      {"rename", [](Api& api, std::int64_t own) { return api.update_vendor(own, {{"name", "Renamed Co"}}); }, true, 1, 0},
      {"notes only", [](Api& api, std::int64_t own) { return api.update_vendor(own, {{"notes", "net 30"}}); }, true, 1, 0},
      {"rename to a name another vendor holds",
       [](Api& api, std::int64_t own) { return api.update_vendor(own, {{"name", "Acme Ltd"}}); }, false, 1, 0},
      {"add of a name another vendor holds",
       [](Api& api, std::int64_t) { return api.add_vendor(with_bank({{"name", "Acme Ltd"}}, "004", "12345", "7654321")); },
       false, 0, 0},
  };
  sign_in();
  (void)add(with_bank({{"name", "Acme Ltd"}}, "003", "11111", "1234567"));
  std::vector<std::int64_t> own;
  for (std::size_t i = 0; i < cases.size(); ++i)
    own.push_back(add(with_bank({{"name", "Vendor " + std::to_string(i)}}, "003", "33333", "5555555")));
  if (cached) {
    ASSERT_NO_FATAL_FAILURE(load_vendor_cache());
  }

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FormCase& c = cases[i];
    const std::uint64_t before = utils::CryptoTesting::key_derivations();
    Json result = c.call(*api, own[i]);
    const std::uint64_t spent = utils::CryptoTesting::key_derivations() - before;
    EXPECT_EQ(result["success"], c.succeeds) << c.what << ": " << result.dump();
    EXPECT_EQ(spent, cached ? c.loaded_cache : c.idle_cache) << c.what;
  }

  // What was written reads back, whichever way the store answers.
  Json edited = api->get_vendor(own[1], false);
  EXPECT_EQ(edited["data"]["account_number"], "1111111") << edited.dump();
  EXPECT_EQ(edited["data"]["transit_number"], "22222");
  Json renamed = api->get_vendor(own[2], false);
  EXPECT_EQ(renamed["data"]["name"], "Renamed Co");
  EXPECT_EQ(renamed["data"]["account_number"], "5555555");
  EXPECT_EQ(api->get_vendor(own[3], false)["data"]["notes"], "net 30");
  EXPECT_EQ(api->get_vendor(own[4], false)["data"]["name"], "Vendor 4");
  EXPECT_EQ(VendorCache::get_instance().is_loading_complete(), cached);
}

INSTANTIATE_TEST_SUITE_P(Cache, VendorDerivationsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Loaded" : "Idle"; });

}  // namespace
}  // namespace quorvane::api
