// Vendor reads that open many packages at once answer and log exactly as reads one after another.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/db/exceptions.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/store_test_support.h"
#include "utils/worker_pool.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::LogCapture;

constexpr const char* kLog = "core.db.repositories.vendor.vendor_query_repository";
const std::vector<std::string> kLoggers = {kLog, "core.db.repositories.vendor.vendor_crypto_service", "core.db.base",
                                           "core.db.connection"};

std::vector<std::string> lines_of(LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    out.push_back(r.logger + " " + std::string(spdlog::level::to_string_view(r.level).data()) + " " + r.message);
  return out;
}

// A book that takes every path of a record: packages that open, one sealed under another
// password, a vendor without bank details and an older row with plain numbers.
class VendorParallelOpenTest : public quorvane::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    sign_in("another password");
    (void)vendors().insert_vendor({.name = "Sealed Elsewhere", .institution_number = "009", .transit_number = "99999",
                                   .account_number = "999999"});
    sign_in();
    for (int i = 0; i < 9; ++i) {
      (void)vendors().insert_vendor({.name = "Payee " + std::to_string(i), .institution_number = "00" + std::to_string(i),
                                     .transit_number = std::to_string(10000 + i),
                                     .account_number = std::to_string(5000000 + i)});
    }
    (void)vendors().insert_vendor({.name = "No Details Yet"});
    (void)database->execute_query(
        "INSERT INTO vendors (name, institution_number, transit_number, account_number, created_at, updated_at) "
        "VALUES ('Legacy Grain', '002', '11111', '7654321', 't', 't')");
  }
  VendorRepository& vendors() { return *database->vendors; }
  VendorQueryRepository& query() { return database->vendors->query_repo; }
};

TEST_F(VendorParallelOpenTest, APageOpensInParallelAndLogsAsIfOneRecordAfterAnother) {
  // One record after another, each read alone: the lines a page must repeat, record by record.
  // The statement reads id descending; the records are then reordered, the lines are not.
  const auto all = query().get_vendors(100, 0);
  std::vector<std::int64_t> statement_order;
  for (const Json& r : all) statement_order.push_back(r["id"].get<std::int64_t>());
  std::sort(statement_order.rbegin(), statement_order.rend());
  LogCapture capture(kLoggers);
  std::vector<std::string> blocks;
  std::vector<Json> singles;
  for (const std::int64_t id : statement_order) {
    capture.clear();
    singles.push_back(*query().get_vendor(id));
    auto lines = lines_of(capture);
    ASSERT_FALSE(lines.empty());
    // The read's own lines ("Getting vendor in thread ...", its connection) are the page's once.
    lines.erase(lines.begin());
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("core.db.connection "); });
    const std::string processing = std::string(kLog) + " info Processing banking data for vendor " + std::to_string(id);
    for (auto& line : lines)
      if (line == processing) line += " in get_vendors batch";
    blocks.insert(blocks.end(), lines.begin(), lines.end());
  }
  ASSERT_EQ(all.size(), 12u);

  std::vector<Json> first_page;
  for (std::size_t threads : {1u, 8u}) {
    utils::WorkerPool pool(threads);
    query().pool = &pool;
    capture.clear();
    const auto page = query().get_vendors(100, 0);
    query().pool = nullptr;
    auto lines = lines_of(capture);
    ASSERT_EQ(lines.size(), blocks.size() + 3) << threads;
    EXPECT_EQ(lines[0].rfind(std::string(kLog) + " info Getting vendors in thread ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("core.db.connection debug Getting connection in thread ", 0), 0u);
    EXPECT_EQ(lines.back(), std::string(kLog) + " info Got 12 vendors");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end() - 1), blocks) << threads;

    // Same records; the default order puts those lacking details first, then id descending.
    ASSERT_EQ(page.size(), all.size());
    for (const Json& record : page) {
      const auto id = record["id"].get<std::int64_t>();
      const auto single = std::find_if(singles.begin(), singles.end(), [&](const Json& s) { return s["id"] == id; });
      ASSERT_NE(single, singles.end());
      EXPECT_EQ(record, *single) << id;
    }
    EXPECT_EQ(page.front()["name"], "No Details Yet");
    EXPECT_EQ(page[1]["name"], "Sealed Elsewhere");  // its package does not open under this key
    EXPECT_TRUE(page[1]["account_number"].is_null());
    if (first_page.empty()) first_page = page;
    EXPECT_EQ(page, first_page);
  }
}

TEST_F(VendorParallelOpenTest, LookupsByNameAnswerAndLogAsSingleLookupsWhenTaken) {
  const std::vector<std::string> names = {"Payee 3", "Nobody", "Sealed Elsewhere", "Legacy Grain",
                                          "No Details Yet", "Payee 7", "Payee 3"};
  LogCapture capture(kLoggers);
  std::vector<std::vector<std::string>> expected_lines;
  std::vector<std::optional<Json>> expected;
  for (const auto& name : names) {
    capture.clear();
    expected.push_back(query().get_vendor_by_name(name));
    expected_lines.push_back(lines_of(capture));
  }
  EXPECT_FALSE(expected[1]);
  EXPECT_EQ((*expected[0])["account_number"], "5000003");

  utils::WorkerPool pool(4);
  query().pool = &pool;
  capture.clear();
  VendorLookups lookups = query().find_vendors_by_name(names);
  query().pool = nullptr;
  EXPECT_TRUE(lines_of(capture).empty());  // nothing is written before a look-up is taken
  ASSERT_EQ(lookups.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    capture.clear();
    EXPECT_EQ(lookups.take(i), expected[i]) << names[i];
    EXPECT_EQ(lines_of(capture), expected_lines[i]) << names[i];
  }

  // A failed read fails when taken, with the single look-up's error and lines.
  (void)database->execute_query("DROP TABLE vendors");
  auto message_and_lines = [&](const std::function<void()>& call) {
    capture.clear();
    std::string message = "<no error>";
    try {
      call();
    } catch (const QueryError& e) {
      message = e.what();
    }
    return std::pair{message, lines_of(capture)};
  };
  const auto single = message_and_lines([&] { (void)query().get_vendor_by_name("Payee 1"); });
  EXPECT_EQ(single.first, "Failed to get vendor by name: Failed to execute query: no such table: vendors");
  VendorLookups failing = query().find_vendors_by_name({"Payee 1"});
  EXPECT_EQ(message_and_lines([&] { (void)failing.take(0); }), single);
}

TEST_F(VendorParallelOpenTest, ManyCallersShareOnePoolAtOnce) {
  utils::WorkerPool pool(3);
  query().pool = &pool;
  const auto reference = query().get_vendors(100, 0);
  std::vector<std::vector<Json>> pages(4);
  std::vector<std::thread> callers;
  for (auto& page : pages) callers.emplace_back([&] { page = query().get_vendors(100, 0); });
  for (auto& caller : callers) caller.join();
  query().pool = nullptr;
  for (const auto& page : pages) EXPECT_EQ(page, reference);
}

}  // namespace
}  // namespace quorvane::core::db
