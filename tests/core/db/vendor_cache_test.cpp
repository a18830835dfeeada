// The vendor cache on its own: state and progress, lookups, listing, writes and clear, on a
// real database file.
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/db/vendor_cache_fixture.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::account_of;
using quorvane::testing::LogCapture;
using quorvane::testing::transit_of;
using quorvane::testing::vendor_name;

constexpr const char* kLog = "core.db.repositories.vendor.vendor_cache";

class VendorCacheUnitTest : public quorvane::testing::VendorCacheTest {
 protected:
  // The vendors a test holds loaded in `cache`: plain ones, named as given, ids 1, 2, ...
  void load_plain(VendorCache& cache, const std::vector<std::string>& names) {
    for (const auto& name : names) plain_vendor(name);
    load(cache);
    ASSERT_TRUE(cache.is_loading_complete());
  }
  static std::vector<std::int64_t> ids_of(const std::vector<CachedVendor>& page) {
    std::vector<std::int64_t> ids;
    for (const auto& record : page) ids.push_back(record->at("id").get<std::int64_t>());
    return ids;
  }
};

TEST_F(VendorCacheUnitTest, AFreshCacheIsIdleAndWithoutDatabaseAnswersNothingSilently) {
  plain_vendor("Acme");
  LogCapture capture({kLog});
  VendorCache cache;
  EXPECT_FALSE(cache.is_loading());
  EXPECT_FALSE(cache.is_loading_complete());
  EXPECT_EQ(cache.get_loading_progress(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(cache.get_vendor(1), nullptr);
  EXPECT_EQ(cache.get_vendor_by_name("Acme"), nullptr);
  EXPECT_TRUE(cache.get_vendors().empty());
  // A start without a database stays idle.
  cache.start_background_loading();
  EXPECT_FALSE(cache.is_loading());
  EXPECT_EQ(capture.messages(kLog, spdlog::level::warn), std::vector<std::string>{});
  EXPECT_EQ(&VendorCache::get_instance(), &VendorCache::get_instance());
}

TEST_F(VendorCacheUnitTest, ProgressGoesToEveryCallbackInOrderAndAFailingOneIsLoggedAndPassedOver) {
  LogCapture capture({kLog});
  VendorCache cache;
  std::vector<std::string> calls;
  cache.register_progress_callback([&](std::int64_t p, std::int64_t t, bool c) { calls.push_back(fmt::format("first {} {} {}", p, t, c)); });
  cache.register_progress_callback([](std::int64_t, std::int64_t, bool) { throw std::runtime_error("listener broke"); });
  cache.register_progress_callback([&](std::int64_t p, std::int64_t t, bool c) {
    // Called outside the lock: the cache answers from inside a callback.
    auto [seen_p, seen_t] = cache.get_loading_progress();
    calls.push_back(fmt::format("third {} {} {} saw {}/{}", p, t, c, seen_p, seen_t));
  });
  cache._notify_progress(5, 10, true);
  EXPECT_EQ(calls, (std::vector<std::string>{"first 5 10 true", "third 5 10 true saw 5/10"}));
  EXPECT_EQ(capture.messages(kLog, spdlog::level::err),
            std::vector<std::string>{"Error in progress callback: listener broke"});
  EXPECT_EQ(cache.get_loading_progress(), std::make_pair(std::int64_t{5}, std::int64_t{10}));
  EXPECT_FALSE(cache.is_loading_complete());  // a report marks nothing complete

  cache.initialize(*database);
  EXPECT_EQ(cache.get_loading_progress(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

TEST_F(VendorCacheUnitTest, BeforeLoadingLookupsReadTheDatabaseAndOpenThePackage) {
  const auto ids = seal_vendors(1);
  const auto plain = plain_vendor("Plain Co");
  database->execute_query("UPDATE vendors SET institution_number = '009', transit_number = '12345' WHERE id = ?",
                          {plain});
  VendorCache cache;
  cache.initialize(*database);
  LogCapture capture({kLog});

  auto sealed = cache.get_vendor(ids[0]);
  ASSERT_NE(sealed, nullptr);
  EXPECT_EQ(sealed->at("account_number"), account_of(0));
  EXPECT_EQ(sealed->at("transit_number"), transit_of(0));
  EXPECT_EQ(sealed->at("institution_number"), "003");
  EXPECT_TRUE(sealed->at("account_salt").is_binary());  // key material stays as stored
  EXPECT_EQ(*sealed, *database->vendors->get_vendor(ids[0]));

  // Without a package the plain columns come back as stored.
  auto by_name = cache.get_vendor_by_name("Plain Co");
  ASSERT_NE(by_name, nullptr);
  EXPECT_EQ(by_name->at("institution_number"), "009");
  EXPECT_EQ(by_name->at("transit_number"), "12345");
  EXPECT_TRUE(by_name->at("account_number").is_null());

  // Each read is a new record, and none is kept.
  EXPECT_NE(cache.get_vendor(ids[0]), sealed);

  EXPECT_EQ(cache.get_vendor(999), nullptr);
  EXPECT_EQ(cache.get_vendor_by_name("plain co"), nullptr);  // exact case
  EXPECT_EQ(cache.get_vendor_by_name("Plain Co "), nullptr);  // no trimming
  EXPECT_EQ(capture.messages(kLog, spdlog::level::warn),
            (std::vector<std::string>{"Vendor with ID 999 not found", "Vendor with name 'plain co' not found",
                                      "Vendor with name 'Plain Co ' not found"}));

  // Signed out, a package does not open: the bank numbers read as null.
  sign_out();
  auto closed = cache.get_vendor(ids[0]);
  ASSERT_NE(closed, nullptr);
  for (const char* key : {"account_number", "institution_number", "transit_number"})
    EXPECT_TRUE(closed->at(key).is_null()) << key;
}

// Ids are read as the store's "id = ?" matches them, so the cache and the database agree.
TEST_F(VendorCacheUnitTest, IdsAreReadAsTheStoreMatchesThemAndAnythingElseIsRefused) {
  for (int i = 0; i < 12; ++i) plain_vendor(vendor_name(i));
  VendorCache cache;
  cache.initialize(*database);
  for (const Json& id : {Json(12), Json("12"), Json(" 12 "), Json(12.0), Json("+12"), Json("12.0"), Json("1.2e1")}) {
    auto record = cache.get_vendor(id);
    ASSERT_NE(record, nullptr) << id.dump();
    EXPECT_EQ(record->at("id"), 12) << id.dump();
  }
  LogCapture capture({kLog});
  for (const Json& id : {Json("12a"), Json("12.5"), Json(12.7), Json(""), Json(nullptr), Json(true), Json::array({12})})
    EXPECT_EQ(cache.get_vendor(id), nullptr) << id.dump();
  EXPECT_EQ(capture.messages(kLog, spdlog::level::err),
            (std::vector<std::string>{"Invalid vendor ID: 12a", "Invalid vendor ID: 12.5", "Invalid vendor ID: 12.7",
                                      "Invalid vendor ID: ", "Invalid vendor ID: None", "Invalid vendor ID: True",
                                      "Invalid vendor ID: [12]"}));
  EXPECT_EQ(capture.messages(kLog, spdlog::level::warn), std::vector<std::string>{});
}

TEST_F(VendorCacheUnitTest, OnceLoadedLookupsAnswerFromTheRecordsAlone) {
  VendorCache cache;
  load_plain(cache, {"Acme", "Beta"});
  // A row written behind the store's back is not seen: the cache does not read the database.
  database->execute_query("INSERT INTO vendors (name, created_at, updated_at) VALUES ('Hidden', 'x', 'x')");
  LogCapture capture({kLog});
  EXPECT_EQ(cache.get_vendor(3), nullptr);
  EXPECT_EQ(cache.get_vendor_by_name("Hidden"), nullptr);
  EXPECT_EQ(capture.records().size(), 0u);

  auto by_id = cache.get_vendor(1);
  ASSERT_NE(by_id, nullptr);
  EXPECT_EQ(by_id, cache.get_vendor_by_name("Acme"));  // one record under both keys
  EXPECT_EQ(by_id, cache.get_vendor("1"));
}

TEST_F(VendorCacheUnitTest, TheListingIsHighestIdFirstPagedByLimitAndOffset) {
  VendorCache cache;
  EXPECT_TRUE(cache.get_vendors().empty());  // no database
  load_plain(cache, {});
  EXPECT_TRUE(cache.get_vendors().empty());  // loaded, nothing cached
  cache.clear();
  load_plain(cache, {"A", "B", "C", "D", "E"});
  struct Case {
    std::int64_t limit, offset;
    std::vector<std::int64_t> ids;
  };
  for (const Case& c : {Case{100, 0, {5, 4, 3, 2, 1}}, Case{2, 1, {4, 3}}, Case{10, 5, {}}, Case{0, 0, {}},
                        Case{-1, 3, {2, 1}}, Case{2, -4, {5, 4}}})
    EXPECT_EQ(ids_of(cache.get_vendors(c.limit, c.offset)), c.ids) << c.limit << "," << c.offset;

  // Before loading the same pages come from the database.
  cache.clear();
  EXPECT_EQ(ids_of(cache.get_vendors(2, 1)), (std::vector<std::int64_t>{4, 3}));
  EXPECT_EQ(ids_of(cache.get_vendors(10, 5)), std::vector<std::int64_t>{});
}

TEST_F(VendorCacheUnitTest, AFailingDatabaseReadIsLoggedAndAnswersNothing) {
  plain_vendor("Acme");
  VendorCache cache;
  cache.initialize(*database);
  database->execute_query("DROP TABLE vendors");
  LogCapture capture({kLog});
  EXPECT_EQ(cache.get_vendor(1), nullptr);
  EXPECT_EQ(cache.get_vendor_by_name("Acme"), nullptr);
  EXPECT_TRUE(cache.get_vendors().empty());
  auto errors = capture.messages(kLog, spdlog::level::err);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0].rfind("Error getting vendor directly from database: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("Error getting vendor by name directly from database: ", 0), 0u) << errors[1];
  EXPECT_EQ(errors[2].rfind("Error getting vendors directly from database: ", 0), 0u) << errors[2];
}

TEST_F(VendorCacheUnitTest, WritesKeepIdAndNameInStepAndARenameLeavesNoOldName) {
  VendorCache cache;
  load_plain(cache, {"Acme", "Beta"});
  LogCapture capture({kLog});

  // The id may come as text; the caller's record is not touched.
  const Json given = {{"id", "12"}, {"name", "Twelve"}, {"notes", "n"}};
  cache.add_vendor(given);
  EXPECT_EQ(given["id"], "12");
  auto twelve = cache.get_vendor(12);
  ASSERT_NE(twelve, nullptr);
  EXPECT_EQ(twelve->at("id"), 12);
  EXPECT_EQ(twelve, cache.get_vendor_by_name("Twelve"));

  // add and update under a new name: the old name finds nothing.
  cache.add_vendor({{"id", 12}, {"name", "Twelve Ltd"}});
  EXPECT_EQ(cache.get_vendor_by_name("Twelve"), nullptr);
  cache.update_vendor({{"id", 1}, {"name", "Acme Corp"}, {"email", "a@example.com"}});
  EXPECT_EQ(cache.get_vendor_by_name("Acme"), nullptr);
  EXPECT_EQ(cache.get_vendor_by_name("Acme Corp")->at("email"), "a@example.com");
  EXPECT_EQ(cache.get_vendor(1), cache.get_vendor_by_name("Acme Corp"));

  // A vendor that took over a freed name keeps it when the first one is renamed again.
  cache.update_vendor({{"id", 2}, {"name", "Acme"}});
  cache.update_vendor({{"id", 1}, {"name", "Acme Group"}});
  EXPECT_EQ(cache.get_vendor_by_name("Acme")->at("id"), 2);

  // update never adds; delete takes both entries, by text id too.
  cache.update_vendor({{"id", 77}, {"name", "Ghost"}});
  EXPECT_EQ(cache.get_vendor(77), nullptr);
  cache.delete_vendor("12");
  EXPECT_EQ(cache.get_vendor(12), nullptr);
  EXPECT_EQ(cache.get_vendor_by_name("Twelve Ltd"), nullptr);
  cache.delete_vendor(500);  // not cached: nothing happens
  EXPECT_EQ(capture.records().size(), 0u);

  // Refused writes change nothing and say why.
  cache.delete_vendor("abc");
  cache.update_vendor({{"name", "No id"}});
  cache.add_vendor({{"id", "x1"}, {"name", "Bad id"}});
  EXPECT_EQ(cache.get_vendors().size(), 2u);
  cache.add_vendor({{"id", 30}});  // no name: found by id only
  ASSERT_NE(cache.get_vendor(30), nullptr);
  auto errors = capture.messages(kLog, spdlog::level::err);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "Invalid vendor ID for deletion: abc");
  EXPECT_EQ(errors[1].rfind("Error updating vendor in cache: ", 0), 0u) << errors[1];
  EXPECT_EQ(errors[2].rfind("Error adding vendor to cache: ", 0), 0u) << errors[2];
  EXPECT_EQ(errors[3].rfind("Error adding vendor to cache: ", 0), 0u) << errors[3];
}

TEST_F(VendorCacheUnitTest, ClearForgetsEveryRecordAndTheDatabaseIsReadAgain) {
  VendorCache cache;
  int reports = 0;
  cache.register_progress_callback([&](std::int64_t, std::int64_t, bool) { ++reports; });
  load_plain(cache, {"Acme"});
  const int reports_after_load = reports;
  const auto progress = cache.get_loading_progress();
  cache.add_vendor({{"id", 40}, {"name", "Only cached"}});
  cache.clear();
  EXPECT_FALSE(cache.is_loading_complete());
  EXPECT_FALSE(cache.is_loading());
  EXPECT_EQ(cache.get_vendor(40), nullptr);        // read from the database now
  EXPECT_NE(cache.get_vendor_by_name("Acme"), nullptr);
  EXPECT_EQ(cache.get_loading_progress(), progress);
  cache._notify_progress(1, 1);
  EXPECT_EQ(reports, reports_after_load + 1);  // callbacks stay
}

}  // namespace
}  // namespace quorvane::core::db
