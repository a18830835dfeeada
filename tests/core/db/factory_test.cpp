/*
 * Tests the factory that hands out one Database per thread. The first call in a thread builds and
 * stores an instance, later calls return it, and closing makes the next call build another. A
 * non-empty password also updates the instance's encryption settings and starts a migration check,
 * which repeats until a run has succeeded. The fixture points DB_PATH at a temp file, so calls
 * without a path work, and closes this thread's instance before restoring it.
 */
#include "core/db/factory.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/db/base_testing.h"
#include "core/db/db_test_support.h"
#include "core/db/migration_manager.h"
#include "utils/constants.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::LogCapture;
namespace fs = std::filesystem;
namespace constants = utils::constants;

class FactoryTest : public quorvane::testing::QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    saved_ = constants::DB_PATH();
    constants::set_DB_PATH(db_path());
  }
  void TearDown() override {
    // The instance is stored outside the fixture, so without this the next test on the same thread
    // would get it back, still tied to the old path.
    close_all_db_instances();
    constants::set_DB_PATH(saved_);
    QuorvaneTest::TearDown();
  }
  std::string db_path() const { return (tmp() / "db" / "prod-jobs.db").string(); }

 private:
  std::optional<std::string> saved_;
};

TEST_F(FactoryTest, EachThreadGetsOneDatabaseOfItsOwn) {
  LogCapture logs({"core.db.factory"});
  auto db = get_db_instance();
  auto tid = std::to_string(current_thread_id());
  EXPECT_EQ(logs.messages("core.db.factory"),
            (std::vector<std::string>{"Getting database instance in thread " + tid,
                                      "Creating new database instance for thread " + tid}));
  EXPECT_EQ(db->get_db_path(), db_path());
  ASSERT_NE(db->migration_manager, nullptr);
  // The manager points back at the Database that owns it, so it must not be used after that object
  // is gone.
  EXPECT_EQ(db->migration_manager->db, db.get());
  EXPECT_FALSE(db->migrations_run);

  logs.clear();
  // Once the thread has an instance, a different path is ignored: the same object comes back and
  // other.db is not created.
  EXPECT_EQ(get_db_instance(std::nullopt, std::nullopt, (tmp() / "other.db").string()), db);
  EXPECT_EQ(logs.messages("core.db.factory"), (std::vector<std::string>{"Getting database instance in thread " + tid}));
  EXPECT_FALSE(fs::exists(tmp() / "other.db"));

  // A weak pointer, so that the test does not itself keep the other thread's instance alive and
  // hide whether it was released.
  std::weak_ptr<Database> theirs_weak;
  std::uint64_t their_tid = 0;
  std::thread([&] {
    auto theirs = get_db_instance();
    EXPECT_NE(theirs, db);
    EXPECT_EQ(get_db_instance(), theirs);
    EXPECT_NE(theirs->migration_manager, db->migration_manager);
    their_tid = theirs->thread_id();
    theirs_weak = theirs;
  }).join();
  EXPECT_NE(their_tid, db->thread_id());
  EXPECT_TRUE(theirs_weak.expired()) << "a thread's instance goes with the thread";
}

TEST_F(FactoryTest, APasswordSetsCryptoAndRunsTheMigrationCheckUntilOneSucceeds) {
  auto db = get_db_instance(std::string(""));
  EXPECT_EQ(core::db::DatabaseTesting::password(*db), std::nullopt) << "an empty password changes nothing";

  LogCapture logs({"core.db.factory", "core.db.migration_manager"});
  // Without a machine identifier the password is stored and encryption stays off.
  EXPECT_EQ(get_db_instance(std::string("secret")), db);
  EXPECT_EQ(core::db::DatabaseTesting::password(*db), "secret");
  EXPECT_EQ(db->crypto_instance(), nullptr);
  auto tid = std::to_string(current_thread_id());
  EXPECT_TRUE(logs.contains("core.db.factory", spdlog::level::info, "Updating crypto for thread " + tid));
  EXPECT_TRUE(logs.contains("core.db.migration_manager", spdlog::level::info, "No pending migrations found"));
  // Finding nothing to do does not count as a completed run, so the next call with a password
  // checks again.
  EXPECT_FALSE(db->migrations_run);

  // A pending script that succeeds ends the checks for this instance.
  MigrationRegistry registry;
  registry.add({.name = "migrate_2.0_index", .type = "schema", .sql = "CREATE TABLE extra (x);"});
  // Swaps in a manager with one pending script, so that the next call has something to run.
  db->migration_manager = std::make_shared<MigrationManager>(*db, registry);
  (void)db->execute_query("DELETE FROM settings WHERE key = 'last_migration_version'");
  logs.clear();
  (void)get_db_instance(std::string("secret"));
  EXPECT_TRUE(db->migrations_run);
  EXPECT_TRUE(logs.contains("core.db.migration_manager", spdlog::level::info, "All migrations completed successfully"));
  logs.clear();
  (void)get_db_instance(std::string("secret"));
  // No line at all from the manager, not even "No pending migrations found", so the check was
  // skipped rather than repeated.
  EXPECT_TRUE(logs.messages("core.db.migration_manager").empty());
  // Released while the registry is still in scope; the factory keeps the Database itself beyond
  // this function.
  db->migration_manager.reset();
}

TEST_F(FactoryTest, AFailedBuildStoresNothingAndIsTriedAgain) {
  constants::set_DB_PATH(std::nullopt);
  LogCapture logs({"core.db.factory"});
  // The second attempt must fail in the same way. If the first had stored a half-built instance,
  // this call would return it instead of throwing.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      (void)get_db_instance();
      FAIL();
    } catch (const ConnectionError& e) {
      EXPECT_STREQ(e.what(),
                   "Failed to get database instance: Failed to initialize database: Failed to create tables: Failed "
                   "to execute query: unable to open database file");
      EXPECT_TRUE(e.details().empty());
    }
  }
  auto tid = std::to_string(current_thread_id());
  auto info = logs.messages("core.db.factory", spdlog::level::info);
  EXPECT_EQ(std::count(info.begin(), info.end(), "Creating new database instance for thread " + tid), 2);
  // Two error records per attempt over two attempts.
  EXPECT_EQ(logs.messages("core.db.factory", spdlog::level::err).size(), 4u);
  constants::set_DB_PATH(db_path());
  EXPECT_NE(get_db_instance(), nullptr);
}

TEST_F(FactoryTest, ClosingForgetsTheInstance) {
  // Inserting and then deleting a row sets the deletion mark that closing looks at.
  auto first = get_db_instance();
  (void)first->execute_query("INSERT INTO settings (key) VALUES ('x')");
  (void)first->execute_query("DELETE FROM settings WHERE key = 'x'");
  LogCapture logs({"core.db.base"});
  close_db_instance();
  EXPECT_TRUE(logs.contains("core.db.base", spdlog::level::info, "Detected deletions this session"));
  auto second = get_db_instance();
  // first is still held here, so the new object cannot reuse its address and the comparison is
  // reliable.
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->migrations_run);

  // close_all: no compaction, and another thread's instance stays as it was.
  (void)second->execute_query("DELETE FROM settings");
  // The two promises fix the order: the other thread builds its instance, this one closes its own,
  // and only then does the other look again. The wait also keeps that thread, and so its instance,
  // alive during the close.
  std::promise<void> closed;
  std::promise<std::shared_ptr<Database>> theirs_before;
  std::thread other([&] {
    auto theirs = get_db_instance();
    theirs_before.set_value(theirs);
    closed.get_future().wait();
    EXPECT_EQ(get_db_instance(), theirs);
    (void)theirs->execute_query("SELECT 1");
  });
  auto theirs = theirs_before.get_future().get();
  logs.clear();
  close_all_db_instances();
  EXPECT_FALSE(logs.contains("core.db.base", spdlog::level::info, "Detected deletions this session"));
  // This thread does get a new instance, although the other one keeps its own.
  EXPECT_NE(get_db_instance(), second);
  closed.set_value();
  other.join();

  LogCapture factory_logs({"core.db.factory"});
  // A thread that has no instance can still close; it logs a single line.
  std::thread([] { close_db_instance(); }).join();
  EXPECT_EQ(factory_logs.messages("core.db.factory").size(), 1u);
}

}  // namespace
}  // namespace quorvane::core::db
