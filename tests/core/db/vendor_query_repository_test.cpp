/*
 * Exercises the vendor reads against a real store: single look-ups by id and by name, pages with
 * their order and search, and the count. A fixture seeds six vendors whose ids follow the insert
 * order, and the tests name rows by those ids, so a new seed row belongs at the end. Between them
 * the seeds cover a complete sealed package, one lacking its transit number, a vendor without any
 * details and a row with plain numbers. What a read returns depends on the signed-in key as well
 * as on the row, so tests that sign out or change the password alter later reads in the same test.
 */
#include "core/db/repositories/vendor/vendor_query_repository.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/db/exceptions.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/store_test_support.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::keys_of;
using quorvane::testing::LogCapture;

constexpr const char* kLog = "core.db.repositories.vendor.vendor_query_repository";
constexpr const char* kCryptoLog = "core.db.repositories.vendor.vendor_crypto_service";

// Keeps the page's order, so a comparison with a list of ids checks the sorting as well as the
// selection.
std::vector<std::int64_t> ids(const std::vector<Json>& page) {
  std::vector<std::int64_t> out;
  for (const auto& r : page) out.push_back(r["id"].get<std::int64_t>());
  return out;
}

class VendorReadTest : public quorvane::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The sign-in comes before the inserts so that the packages are sealed under the same key the
    // tests later read with; under another password the same rows come back with null numbers.
    sign_in();
    auto& v = *database->vendors;
    (void)v.insert_vendor({.name = "Acme Feeds", .email = "AP@acme.example", .institution_number = "001",
                           .transit_number = "12345", .account_number = "1234567890"});                     // 1
    (void)v.insert_vendor({.name = "beta farms", .institution_number = "002", .account_number = "222333"});  // 2: no transit
    (void)v.insert_vendor({.name = "Cedar Co", .contact_name = "\u00c9mile Roy", .institution_number = "003",
                           .transit_number = "12345", .account_number = "333444"});                          // 3
    (void)v.insert_vendor({.name = "Delta"});                                                                // 4: nothing
    (void)v.insert_vendor({.name = "\u00c9COLE DU NORD", .institution_number = "004", .transit_number = "12345",
                           .account_number = "444555"});                                                     // 5
    // 6: an older row with its numbers in the plain columns.
    (void)database->execute_query(
        "INSERT INTO vendors (name, institution_number, transit_number, account_number, created_at, updated_at) "
        "VALUES ('Legacy Grain', '002', '11111', '7654321', 't', 't')");
  }
  VendorQueryRepository& query() { return database->vendors->query_repo; }
};

TEST_F(VendorReadTest, ARecordHoldsTheThirteenColumnsWithTheNumbersOpened) {
  auto record = query().get_vendor(1);
  ASSERT_TRUE(record);
  EXPECT_EQ(keys_of(*record),
            (std::vector<std::string>{"id", "name", "email", "contact_name", "institution_number", "transit_number",
                                      "account_number", "account_salt", "account_user_key", "account_support_key",
                                      "notes", "created_at", "updated_at"}));
  EXPECT_EQ((*record)["account_number"], "1234567890");
  EXPECT_EQ((*record)["institution_number"], "001");
  EXPECT_EQ((*record)["transit_number"], "12345");
  // Opening a package fills in the three numbers but leaves the package's own columns in the
  // record, still as binary values.
  EXPECT_TRUE((*record)["account_salt"].is_binary());
  EXPECT_EQ((*record)["account_support_key"].get_binary().size(), 256u);

  auto by_name = query().get_vendor_by_name("Acme Feeds");
  EXPECT_EQ(by_name, record);
  (*by_name)["name"] = "changed";
  // Each read hands out its own record: the name changed in the copy above must not show up in a
  // later read.
  EXPECT_EQ((*query().get_vendor(1))["name"], "Acme Feeds");

  // Vendor 6 has no package, so its plain columns are returned as they are, and it does not count
  // as missing its bank details.
  auto legacy = *query().get_vendor(6);
  EXPECT_EQ(legacy["account_number"], "7654321");
  EXPECT_EQ(legacy["transit_number"], "11111");
  EXPECT_FALSE(VendorQueryRepository::is_missing_banking(legacy));
}

TEST_F(VendorReadTest, LookupsLogTheirSubjectAndFindOnlyTheExactName) {
  LogCapture capture({kLog});
  EXPECT_FALSE(query().get_vendor(99));
  EXPECT_EQ(capture.messages(kLog, spdlog::level::warn), std::vector<std::string>{"Vendor with ID 99 not found"});
  // Name look-ups neither fold case nor trim spaces, unlike the search, where "acme" does find
  // vendor 1.
  for (const std::string name : {"acme feeds", "Acme Feeds ", " Acme Feeds", "ACME FEEDS"}) {
    capture.clear();
    EXPECT_FALSE(query().get_vendor_by_name(name)) << name;
    EXPECT_EQ(capture.messages(kLog, spdlog::level::warn),
              std::vector<std::string>{"Vendor with name '" + name + "' not found"});
  }
  capture.clear();
  (void)query().get_vendor(1);
  // The whole list is compared, so an extra line or a changed order fails too. The thread number
  // matches because the read runs on the calling thread, and the numbers are logged as present,
  // not by value.
  EXPECT_EQ(capture.messages(kLog, spdlog::level::info),
            (std::vector<std::string>{"Getting vendor in thread " + std::to_string(current_thread_id()),
                                      "Processing banking data for vendor 1", "Found encrypted banking data for vendor 1",
                                      "Decryption results for vendor 1:", "  - account_number: <present>",
                                      "  - institution_number: <present>", "  - transit_number: <present>"}));
  capture.clear();
  (void)query().get_vendor_by_name("Delta");
  // A vendor that exists but has no package gives a different warning from one not found, and a
  // look-up by name identifies it by name, not by id.
  EXPECT_EQ(capture.messages(kLog, spdlog::level::warn),
            std::vector<std::string>{"No encrypted banking data found for vendor with name 'Delta'"});
}

TEST_F(VendorReadTest, NoBankNumberReachesTheLogInClear) {
  LogCapture capture({kLog, kCryptoLog, "core.db.base"});
  (void)query().get_vendors();
  (void)query().get_vendor(6);
  // Without this check the loop below would pass on an empty capture and prove nothing.
  ASSERT_FALSE(capture.records().empty());
  for (const auto& record : capture.records())
    for (const char* number : {"1234567890", "222333", "333444", "444555", "7654321"})
      EXPECT_EQ(record.message.find(number), std::string::npos) << record.message;
}

TEST_F(VendorReadTest, WithoutTheRightKeyPackagesReadAsMissingAndDamagedValuesAreNoNumbers) {
  // Having no key is not an error: the read succeeds and keeps the stored salt, but the numbers
  // are null, so the vendor counts as missing its details.
  sign_out();
  auto record = *query().get_vendor(1);
  EXPECT_TRUE(record["account_number"].is_null());
  EXPECT_TRUE(record["transit_number"].is_null());
  EXPECT_TRUE(record["account_salt"].is_binary());
  EXPECT_TRUE(VendorQueryRepository::is_missing_banking(record));

  sign_in("another password");
  EXPECT_TRUE((*query().get_vendor(1))["account_number"].is_null());

  // Ciphertext without its salt is no package; bytes are never shown as a number.
  (void)database->execute_query("UPDATE vendors SET account_salt = NULL WHERE id = 3");
  auto damaged = *query().get_vendor(3);
  EXPECT_TRUE(damaged["account_number"].is_null());
  EXPECT_TRUE(VendorQueryRepository::is_missing_banking(damaged));
  // The page read must give the same null as the single read; "Cedar" matches vendor 3 alone, so
  // the front record is the damaged one.
  EXPECT_EQ(query().get_vendors(100, 0, "Cedar").front()["account_number"], nullptr);
}

TEST_F(VendorReadTest, TheDefaultOrderPutsVendorsLackingBankDetailsFirstWithinThePage) {
  struct Case {
    Json sort_by, sort_dir;
    std::vector<std::int64_t> order;
  };
  // By id descending the statement yields 6, 5, 4, 3, 2, 1; vendors 4 (no details) and 2 (no
  // transit number) then move to the front in that same order, giving 4, 2, 6, 5, 3, 1. This
  // happens for a null sort column or "ID". A column that is not accepted, such as contact_name or
  // " name" with its space, falls back to id order without the move.
  const std::vector<Case> cases = {
      {nullptr, nullptr, {4, 2, 6, 5, 3, 1}},
      {nullptr, "asc", {2, 4, 1, 3, 5, 6}},
      {"ID", nullptr, {4, 2, 6, 5, 3, 1}},
      {"Name", "ASC", {1, 3, 4, 6, 2, 5}},  // byte order, vendors lacking details not moved
      {"contact_name", nullptr, {6, 5, 4, 3, 2, 1}},
      {"", "ASC", {1, 2, 3, 4, 5, 6}},
      {" name", "asc", {1, 2, 3, 4, 5, 6}},
      {"name; DROP TABLE vendors", "asc", {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort_by.dump() + " " + c.sort_dir.dump());
    EXPECT_EQ(ids(query().get_vendors(100, 0, nullptr, c.sort_by, c.sort_dir)), c.order);
  }
  // Just "asc", in either letter case, sorts ascending; other values, even a padded " asc" or a
  // number, mean descending.
  for (const Json& dir : {Json("ascending"), Json("desc"), Json(" asc"), Json(1)})
    EXPECT_EQ(ids(query().get_vendors(100, 0, nullptr, "name", dir)), (std::vector<std::int64_t>{5, 2, 6, 4, 3, 1}))
        << dir.dump();
  // Null values sort first ascending and last descending.
  EXPECT_EQ(ids(query().get_vendors(100, 0, nullptr, "EMAIL", "asc")).back(), 1);
  // Sealed numbers are not in the sorted columns, so vendor 6 alone has a value here: last
  // ascending, first descending. Were the sealed values sorted, vendor 5 with "004" would lead the
  // descending institution order instead.
  EXPECT_EQ(ids(query().get_vendors(100, 0, nullptr, "transit_number", "asc")).back(), 6);
  EXPECT_EQ(ids(query().get_vendors(100, 0, nullptr, "institution_number", "desc")).front(), 6);

  // Pages are cut by the statement; only each page is re-sorted.
  EXPECT_EQ(ids(query().get_vendors(2, 0)), (std::vector<std::int64_t>{6, 5}));
  // With two to a page the statement cuts 6, 5 then 4, 3 then 2, 1. Vendors 4 and 2 lack details
  // but stay on their own pages, although a single full page would start with them.
  EXPECT_EQ(ids(query().get_vendors(2, 2)), (std::vector<std::int64_t>{4, 3}));
  EXPECT_EQ(ids(query().get_vendors(2, 4)), (std::vector<std::int64_t>{2, 1}));
  LogCapture capture({kLog});
  // An offset past the last row gives an empty page, not an error, and the closing line is still
  // logged.
  EXPECT_TRUE(query().get_vendors(10, 6).empty());
  EXPECT_EQ(capture.messages(kLog, spdlog::level::info).back(), "Got 0 vendors");
}

TEST_F(VendorReadTest, SearchCoversTheFivePlainColumnsAndCountsAgree) {
  struct Case {
    Json search;
    std::vector<std::int64_t> ids;
  };
  // A search of nothing but spaces means no filter, yet spaces around other text count: " farms"
  // matches inside "beta farms", while "farms " finds nothing. "002" finds vendor 6 but not vendor
  // 2, whose "002" is sealed.
  const std::vector<Case> cases = {
      {"acme", {1}},
      {"ap@ACME", {1}},                   // e-mail, lower-cased on both sides
      {"mile", {3}},                      // contact name
      {"\u00e9mile", {}},                 // stored upper-case letters outside ASCII are not lowered
      {"\u00c9COLE", {}},
      {"cole du", {5}},
      {"11111", {6}},                     // the plain transit column
      {"12345", {}},                      // never the numbers inside the package
      {"002", {6}},
      {"   ", {1, 2, 3, 4, 5, 6}},
      {" farms", {2}},
      {"farms ", {}},
      {"%", {}},                          // wildcards typed by the user match as typed
      {"_", {}},
      {"a%d", {}},
      {"c_e", {}},
      {"' OR '1'='1", {}},
      {nullptr, {1, 2, 3, 4, 5, 6}},
      {"", {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search.dump());
    auto found = ids(query().get_vendors(100, 0, c.search, "id", "asc"));
    // Even when sorted by id ascending, a page puts vendors lacking details first (2, 4, 1, 3, 5,
    // 6 without a filter), so the ids are sorted before comparing.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.ids);
    // The count must apply the same filter as the page, or a caller's paging would disagree with
    // the rows it gets.
    EXPECT_EQ(query().get_total_vendors_count(c.search), static_cast<std::int64_t>(c.ids.size()));
  }
  EXPECT_EQ(database->execute_query("SELECT COUNT(*) FROM vendors").fetchone()->values()[0].as_int(), 6);
}

TEST_F(VendorReadTest, WildcardsAndTheEscapeCharacterInASearchMatchAsTyped) {
  auto& v = *database->vendors;
  (void)v.insert_vendor({.name = "Half 50% Off"});                         // 7
  (void)v.insert_vendor({.name = "snake_case", .email = "a_b@x.example"});  // 8
  (void)v.insert_vendor({.name = "back\\slash", .contact_name = "100%"});   // 9
  // "s_a" would match "snake" if the underscore stood for any character, so an empty result shows
  // it is taken literally. "\\%" finds nothing because vendor 9 has its backslash in the name and
  // its percent sign in the contact name.
  const std::vector<std::pair<Json, std::vector<std::int64_t>>> cases = {
      {"%", {7, 9}}, {"50%", {7}}, {"0% o", {7}}, {"_", {8}}, {"e_c", {8}}, {"a_b@", {8}},
      {"\\", {9}}, {"k\\s", {9}}, {"\\%", {}}, {"%%", {}}, {"s_a", {}},
  };
  for (const auto& [search, expected] : cases) {
    SCOPED_TRACE(search.dump());
    auto found = ids(query().get_vendors(100, 0, search, "id", "asc"));
    // No sorting is needed here: the matches are among vendors 7 to 9, which all lack bank
    // details, so moving those first leaves the id order as it is.
    EXPECT_EQ(found, expected);
    EXPECT_EQ(query().get_total_vendors_count(search), static_cast<std::int64_t>(expected.size()));
  }
}

TEST_F(VendorReadTest, FailuresCarryEachReadsOwnPrefix) {
  // A sort column that is not text is refused with an error, whereas unknown text falls back to id
  // order.
  EXPECT_THROW(
      try { (void)query().get_vendors(100, 0, nullptr, 5); } catch (const QueryError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to get vendors: ", 0), 0u) << e.what();
        // Rethrown so that the surrounding EXPECT_THROW still sees the exception after its message
        // has been checked.
        throw;
      },
      QueryError);
  (void)database->execute_query("DROP TABLE vendors");
  const std::string cause = "Failed to execute query: no such table: vendors";
  // With the table gone all four reads fail for the same cause, so the prefix is what tells them
  // apart.
  quorvane::testing::expect_query_errors({
      {"get_vendor", [&] { (void)query().get_vendor(1); }, "Failed to get vendor: " + cause},
      {"get_vendor_by_name", [&] { (void)query().get_vendor_by_name("Acme"); }, "Failed to get vendor by name: " + cause},
      {"get_vendors", [&] { (void)query().get_vendors(); }, "Failed to get vendors: " + cause},
      {"get_total_vendors_count", [&] { (void)query().get_total_vendors_count("x"); }, "Failed to count vendors: " + cause},
  });
}

// Works without the fixture or a sign-in: counting opens no packages, and a newly constructed
// Database already has its vendors table.
TEST(VendorCountTest, AnEmptyTableCountsZero) {
  quorvane::testing::TempDir dir;
  Database database((dir.path() / "v.db").string());
  VendorQueryRepository query(database);
  EXPECT_EQ(query.get_total_vendors_count(), 0);
  EXPECT_EQ(query.get_total_vendors_count("   "), 0);
  // The connections are closed while the temporary directory holding the database file still
  // exists; dir is declared first and so destroyed last.
  connection::close_all_connections();
}

}  // namespace
}  // namespace quorvane::core::db
