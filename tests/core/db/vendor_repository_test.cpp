/*
 * Checks that a Database, the stores attached to it and the repositories nested in the vendor
 * store stay bound together. A store is reached through its Database and points back to it, and
 * the nested query, command and crypto objects carry the same pointer, so a move has to change
 * them all. The first test goes through get_db_instance and therefore has to redirect DB_PATH,
 * while the other three work on the fixture's `database`. Those also cover paging, the
 * duplicate-name error and the wrapper's masked log lines.
 */
#include "core/db/repositories/vendor/vendor_repository.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/db/exceptions.h"
#include "core/db/job_ops.h"
#include "core/db/settings_ops.h"
#include "core/db/store_test_support.h"
#include "core/db/user_ops.h"
#include "core/db/repositories/vendor/vendor_ops.h"
#include "utils/constants.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::LogCapture;

class VendorRepositoryTest : public quorvane::testing::StoreTest {};

TEST_F(VendorRepositoryTest, TheFactoryAttachesTheStoresInOrderOnEachThreadsDatabase) {
  std::vector<std::string> names;
  for (const auto& binding : store_bindings()) names.emplace_back(binding.name);
  EXPECT_EQ(names, (std::vector<std::string>{"users", "vendors", "jobs", "settings"}));

  // DB_PATH outlives the test, so its old value is kept here and put back at the end.
  const auto saved = utils::constants::DB_PATH();
  utils::constants::set_DB_PATH(db_path());
  auto mine = get_db_instance();
  ASSERT_TRUE(mine->users && mine->vendors && mine->jobs && mine->settings && mine->migration_manager);
  EXPECT_EQ(mine->users->db.get(), mine.get());
  EXPECT_EQ(mine->vendors->db.get(), mine.get());
  EXPECT_EQ(mine->vendors->query_repo.db.get(), mine.get());
  EXPECT_EQ(mine->vendors->command_repo.crypto_service.db.get(), mine.get());
  EXPECT_EQ(mine->jobs->db.get(), mine.get());
  EXPECT_EQ(mine->settings->db.get(), mine.get());
  EXPECT_EQ(get_db_instance(), mine);

  // Declared outside the thread so that the shared_ptr keeps that thread's Database alive for the
  // comparisons after join().
  std::shared_ptr<Database> theirs;
  std::thread([&] {
    theirs = get_db_instance();
    (void)theirs->vendors->insert_vendor({.name = "From another thread"});
    // `mine` is still queried below, so closing from this thread must leave the main thread's
    // Database usable.
    close_all_db_instances();
  }).join();
  EXPECT_NE(theirs, mine);
  EXPECT_NE(theirs->vendors, mine->vendors);
  EXPECT_TRUE(mine->vendors->get_vendor_by_name("From another thread"));  // one file, two façades
  theirs.reset();
  close_all_db_instances();
  utils::constants::set_DB_PATH(saved);
}

TEST_F(VendorRepositoryTest, TheFacadeListsAtMostOneHundredInTheDefaultOrder) {
  auto& vendors = *database->vendors;
  for (int i = 1; i <= 105; ++i) (void)vendors.insert_vendor({.name = "Vendor " + std::to_string(i)});
  auto page = vendors.get_vendors();
  ASSERT_EQ(page.size(), 100u);
  // Newest first: of ids 1 to 105 the page holds 105 down to 6, which leaves ids 5 to 1 for the
  // call with limit 10 and offset 100.
  EXPECT_EQ(page.front()["id"], 105);
  EXPECT_EQ(page.back()["id"], 6);
  EXPECT_EQ(vendors.get_vendors(10, 100).size(), 5u);
  try {
    (void)vendors.insert_vendor({.name = "Vendor 7"});
    FAIL() << "no error";
  } catch (const IntegrityError& e) {
    EXPECT_STREQ(e.what(), "Vendor name 'Vendor 7' already exists");  // the repository's own text
  }
}

TEST_F(VendorRepositoryTest, RepointingTheFacadeMovesTheWholeStore) {
  const std::string other_path = (tmp() / "other" / "replacement.db").string();
  auto replacement = std::make_shared<Database>(other_path);
  replacement->set_crypto(quorvane::testing::kPassword, quorvane::testing::kMachineId);
  // Taken before the move, so the comparison below proves that the object itself changed hands and
  // was not rebuilt.
  auto store = database->vendors;

  // The migration manager's hand-over: same store objects, re-pointed at the new Database.
  for (const auto& binding : store_bindings()) binding.move_to(*database, *replacement);
  EXPECT_EQ(replacement->vendors, store);
  for (Database* db : {store->db.get(), store->query_repo.db.get(), store->command_repo.db.get(),
                       store->query_repo.crypto_service.db.get(), store->command_repo.crypto_service.db.get()})
    EXPECT_EQ(db, replacement.get());
  EXPECT_EQ(replacement->jobs->db.get(), replacement.get());

  // Sealing uses the replacement's encryption (the old Database has none) and its file.
  const auto id = store->insert_vendor({.name = "Moved", .account_number = "1234567"});
  EXPECT_EQ((*store->query_repo.get_vendor(id))["account_number"], "1234567");
  // Reading back through the store would also succeed if both the write and the read had gone to
  // the old file, so the rows are counted in each file.
  EXPECT_EQ(replacement->execute_query("SELECT COUNT(*) FROM vendors").fetchone()->values()[0].as_int(), 1);
  EXPECT_EQ(database->execute_query("SELECT COUNT(*) FROM vendors").fetchone()->values()[0].as_int(), 0);

  store->db = database.get();  // assigning the façade's db directly does the same
  EXPECT_EQ(store->command_repo.crypto_service.db.get(), database.get());
  // The row exists only in the replacement's file, so an empty result for the same id shows that
  // reads follow the pointer.
  EXPECT_FALSE(store->get_vendor(id));
  store->db = replacement.get();
}

TEST_F(VendorRepositoryTest, TheStoreLevelWrapperLogsMaskedNumbersAndKeepsItsOwnFacade) {
  sign_in();
  const auto facade = database->vendors;
  VendorOperations wrapper(*database);
  EXPECT_NE(wrapper.repository.get(), facade.get());
  EXPECT_EQ(database->vendors, facade);

  LogCapture capture({"core.db.vendor_ops"});
  struct Case {
    VendorData vendor;
    std::string line;
  };
  // A long value shows bullets and its tail: "12345" gives two bullets and 45. A value no longer
  // than its tail is all bullets, so "1234" gives four and no digit, and a missing value gives
  // empty text.
  const std::vector<Case> cases = {
      {{.name = "A", .institution_number = "001", .transit_number = "12345", .account_number = "1234567"},
       "institution=\u2022\u2022 1 transit=\u2022\u2022 45 account=\u2022\u2022\u2022\u2022 4567"},
      {{.name = "B"}, "institution= transit= account="},
      {{.name = "C", .institution_number = "1", .transit_number = "12", .account_number = "1234"},
       "institution=\u2022 transit=\u2022\u2022 account=\u2022\u2022\u2022\u2022"},
  };
  for (const auto& c : cases) {
    capture.clear();
    (void)wrapper.insert_vendor(c.vendor);
    const std::string tid = std::to_string(current_thread_id());
    EXPECT_EQ(capture.messages("core.db.vendor_ops", spdlog::level::info),
              std::vector<std::string>{"Inserting vendor in thread " + tid + " (via wrapper)"});
    EXPECT_EQ(capture.messages("core.db.vendor_ops", spdlog::level::debug),
              std::vector<std::string>{"Inserting vendor banking details (masked): " + c.line});
  }
  EXPECT_EQ(wrapper.get_vendors(2, 1).size(), 2u);
  EXPECT_EQ((*wrapper.get_vendor_by_name("A"))["account_number"], "1234567");
  // Id 1 is case "A", the first row inserted. Once it is deleted, the same update has to raise
  // NotFoundError.
  EXPECT_TRUE(wrapper.update_vendor(1, {.notes = "n"}));
  EXPECT_EQ((*wrapper.get_vendor(1))["notes"], "n");
  EXPECT_TRUE(wrapper.delete_vendor(1));
  EXPECT_THROW((void)wrapper.update_vendor(1, {.notes = "n"}), NotFoundError);  // passed on unchanged
}

}  // namespace
}  // namespace quorvane::core::db
