/*
 * Tests how pending migration scripts are found, ordered, run and recorded. A check compares the
 * application version with the one stored in the settings table and, outside development mode,
 * stops if they match. Otherwise it picks the registered scripts that have no settings row yet,
 * backs up the database if there are any, runs them by version and records each one that succeeds.
 * The stored version moves on only when no script failed, so the next check takes up a broken run.
 * The fixture's data scripts merely note their name, and one of them can be made to fail.
 */
#include "core/db/migration_manager.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "core/db/base.h"
#include "core/db/base_testing.h"
#include "core/db/db_test_support.h"
#include "support/frozen_clock.h"
#include "utils/constants.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::LogCapture;
namespace fs = std::filesystem;

constexpr const char* kLog = "core.db.migration_manager";

class MigrationTest : public quorvane::testing::QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    db_ = std::make_unique<Database>(db_path());
    db_->set_crypto(std::string("pw"));  // a password without encryption: enough for data scripts
    manager_ = std::make_unique<MigrationManager>(*db_, registry_);
    // Replaces the real command line, so that the arguments of the test program cannot switch
    // development mode on. Tests that want that mode put in a list with --dev.
    manager_->command_line = [] { return std::vector<std::string>{"quorvane"}; };
  }
  void TearDown() override {
    // The manager was built on *db_ and points to it, so it has to go first. Connections are
    // closed before the base class cleans up.
    manager_.reset();
    db_.reset();
    connection::close_all_connections();
    QuorvaneTest::TearDown();
  }
  std::string db_path() const { return (tmp() / "db" / "prod-jobs.db").string(); }

  std::optional<std::string> row(const std::string& key) {
    auto r = db_->execute_query("SELECT value FROM settings WHERE key = ?", {key}).fetchone();
    if (!r) return std::nullopt;
    return (*r)["value"].opt_text();
  }
  // A data script that records its run in `ran` and fails while `fail` holds its name.
  void add_data_script(const std::string& name) {
    registry_.add({.name = name, .migrate_banking_data = [this, name](const std::string& path, const std::string& pw) {
                     EXPECT_EQ(path, db_path());
                     EXPECT_EQ(pw, "pw");
                     // Noted before the failure below, so a script that breaks still appears in
                     // ran_. Tests use this to tell a script that was started from one that was
                     // not reached.
                     ran_.push_back(name);
                     if (fail_ == name) throw std::runtime_error("script broke");
                   }});
  }
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp() / "db"))
      if (e.path().filename().string().starts_with("prod-jobs_backup_")) out.push_back(e.path().string());
    return out;
  }

  // The manager works on this registry itself, not on a copy: tests add scripts after SetUp has
  // built the manager, and they are still found. Being declared before the manager, it also
  // outlives it.
  MigrationRegistry registry_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<MigrationManager> manager_;
  std::vector<std::string> ran_;
  std::string fail_;
};

TEST(MigrationVersions, ComeFromTheFirstNumberWithAPoint) {
  struct Case {
    const char* name;
    double version;
  };
  // The version is a decimal number, not a list of parts. So 1.10 becomes 1.1 and sorts before
  // 1.9, and 2.5.1 is cut to 2.5. A name without digits on both sides of a point, such as
  // migrate_3._x, gets 0.0 and therefore runs first.
  for (const auto& c : std::vector<Case>{{"migrate_v2.1_banking", 2.1},
                                         {"migrate_2.5.1", 2.5},
                                         {"migrate_banking", 0.0},
                                         {"migrate_1.10", 1.1},
                                         {"migrate_1.9", 1.9},
                                         {"migrate_v10.25_x", 10.25},
                                         {"migrate_3._x", 0.0}}) {
    EXPECT_DOUBLE_EQ(MigrationManager::extract_version_from_filename(c.name), c.version) << c.name;
  }
}

TEST_F(MigrationTest, AFreshDatabaseRecordsTheVersionAndTheNextCheckSkips) {
  LogCapture logs({kLog});
  EXPECT_FALSE(manager_->check_and_run_migrations());
  EXPECT_EQ(logs.messages(kLog), (std::vector<std::string>{
                                     "Checking for pending migrations...",
                                     "Current application version: " + utils::constants::APP_VERSION,
                                     "Last migration version: None",
                                     "Skipping schema migrations - not needed for banking optimization",
                                     "No pending migrations found",
                                 }));
  // False means that no migration ran, not that something failed: the version is recorded all the
  // same, which is why the second check stops after four lines.
  EXPECT_EQ(row("last_migration_version"), "2.07.1");
  logs.clear();
  EXPECT_FALSE(manager_->check_and_run_migrations());
  auto lines = logs.messages(kLog);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "Last migration version: 2.07.1");
  EXPECT_EQ(lines[3], "Application version unchanged, skipping migration check");
  EXPECT_TRUE(backups().empty());
}

TEST_F(MigrationTest, PendingScriptsRunInVersionOrderAfterABackupAndAreRecorded) {
  // Registered out of order on purpose. The versions are 1.9, 1.1, 0.0 and 1.9, so setup runs
  // first and 1.10_a second. Within 1.9 the schema script goes ahead of the data scripts, and
  // those two follow by name, a before b.
  for (const char* name : {"migrate_1.9_b", "migrate_1.10_a", "migrate_setup", "migrate_1.9_a"}) add_data_script(name);
  registry_.add({.name = "migrate_1.9_schema", .type = "schema", .sql = "CREATE TABLE added (x);"});
  // Its name lacks the migrate_ prefix, so it must be passed over. The count of 1 further down
  // shows that its table was not created.
  registry_.add({.name = "not_a_migration", .type = "schema", .sql = "CREATE TABLE never (x);"});
  LogCapture logs({kLog});
  EXPECT_TRUE(manager_->check_and_run_migrations());
  EXPECT_EQ(ran_, (std::vector<std::string>{"migrate_setup", "migrate_1.10_a", "migrate_1.9_a", "migrate_1.9_b"}));
  EXPECT_TRUE(manager_->migrations_run);
  for (const char* key : {"db_migration_migrate_setup", "db_migration_migrate_1.10_a", "db_migration_migrate_1.9_a",
                          "db_migration_migrate_1.9_b", "db_migration_migrate_1.9_schema"})
    EXPECT_EQ(row(key), "1.0") << key;
  EXPECT_EQ(row("last_migration_version"), "2.07.1");
  EXPECT_EQ(db_->execute_query("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('added', 'never')")
                .fetchone()->operator[](0).as_int(), 1);
  auto runs = logs.messages(kLog, spdlog::level::info);
  // Gives the position of a line among the info messages, so that comparing two positions checks
  // which step came first.
  auto at = [&](const std::string& line) { return std::find(runs.begin(), runs.end(), line) - runs.begin(); };
  // The schema script runs first among the scripts of version 1.9.
  EXPECT_LT(at("Running migration: db_migration_migrate_1.10_a"), at("Running migration: db_migration_migrate_1.9_schema"));
  EXPECT_LT(at("Running migration: db_migration_migrate_1.9_schema"), at("Running migration: db_migration_migrate_1.9_a"));
  EXPECT_LT(at("Creating database backup before running migrations"), at("Found 5 pending migrations"));
  EXPECT_NE(std::find(runs.begin(), runs.end(), "Migration db_migration_migrate_setup completed successfully"), runs.end());

  // The backup sits beside the database and holds its rows from before the run.
  auto copies = backups();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(fs::path(copies[0]).filename().string(),
                               std::regex(R"(prod-jobs_backup_\d{8}_\d{6}\.db)")));
  // The copy must hold no bookkeeping row, which shows that it was taken before the first script
  // was recorded.
  EXPECT_EQ(quorvane::testing::sqlite_cli(copies[0], "SELECT COUNT(*) FROM settings WHERE key LIKE 'db_migration_%';").output,
            "0\n");
}

TEST_F(MigrationTest, AFailedScriptStopsTheRunAndTheNextCheckResumes) {
  for (const char* name : {"migrate_1.0_a", "migrate_2.0_b", "migrate_3.0_c"}) add_data_script(name);
  (void)db_->execute_query("INSERT INTO settings (key, value) VALUES ('last_migration_version', '2.06')");
  fail_ = "migrate_2.0_b";
  LogCapture logs({kLog});
  EXPECT_FALSE(manager_->check_and_run_migrations());
  EXPECT_EQ(ran_, (std::vector<std::string>{"migrate_1.0_a", "migrate_2.0_b"}));
  EXPECT_EQ(row("db_migration_migrate_1.0_a"), "1.0");
  EXPECT_EQ(row("db_migration_migrate_2.0_b"), std::nullopt);
  // The old version has to stay. Had it moved to 2.07.1, the next check would find the version
  // unchanged and skip the scripts still open. The row of the script that succeeded is kept too,
  // so the second run starts at 2.0_b.
  EXPECT_EQ(row("last_migration_version"), "2.06");
  EXPECT_TRUE(logs.contains(kLog, spdlog::level::err, "Error running data migration: script broke"));
  EXPECT_TRUE(logs.contains(kLog, spdlog::level::err, "Migration db_migration_migrate_2.0_b failed"));
  EXPECT_TRUE(logs.contains(kLog, spdlog::level::err, "Migrations failed"));

  fail_.clear();
  ran_.clear();
  EXPECT_TRUE(manager_->check_and_run_migrations());
  EXPECT_EQ(ran_, (std::vector<std::string>{"migrate_2.0_b", "migrate_3.0_c"}));
  EXPECT_EQ(row("last_migration_version"), "2.07.1");
}

TEST_F(MigrationTest, AnExactBookkeepingRowMarksAScriptApplied) {
  add_data_script("migrate_1.0_a");
  add_data_script("migrate_1.0_b");
  (void)db_->execute_query("INSERT INTO settings (key, value) VALUES ('db_migration_migrate_1.0_a', 'anything')");
  (void)db_->execute_query("INSERT INTO settings (key, value) VALUES ('DB_MIGRATION_MIGRATE_1.0_B', '1.0')");
  // What counts is the key, letter for letter. Any value marks the first script as applied, while
  // the key in capitals does not match and leaves the second one pending.
  EXPECT_TRUE(manager_->check_and_run_migrations());
  EXPECT_EQ(ran_, (std::vector<std::string>{"migrate_1.0_b"}));
}

TEST_F(MigrationTest, DevelopmentModeKeepsTheGateOpenButNeverRerunsAScript) {
  add_data_script("migrate_1.0_a");
  EXPECT_TRUE(manager_->check_and_run_migrations());
  // The first check has stored the current version, so a normal second check would stop there.
  // With --dev it goes on to look for scripts, finds the only one recorded and still returns
  // false. The settings keep two rows: the script's and the version's.
  manager_->command_line = [] { return std::vector<std::string>{"quorvane", "--dev"}; };
  EXPECT_TRUE(manager_->is_development_mode());
  LogCapture logs({kLog});
  EXPECT_FALSE(manager_->check_and_run_migrations());
  EXPECT_TRUE(logs.contains(kLog, spdlog::level::info, "No pending migrations found"));
  EXPECT_EQ(ran_.size(), 1u);
  EXPECT_EQ(db_->execute_query("SELECT COUNT(*) FROM settings").fetchone()->operator[](0).as_int(), 2);
}

TEST_F(MigrationTest, AnUnreadableListOfAppliedScriptsRunsNothing) {
  add_data_script("migrate_1.0_a");
  (void)db_->execute_script("DROP TABLE settings; CREATE TABLE settings (name TEXT, value TEXT);");
  LogCapture logs({kLog});
  // An unreadable list must not be taken for an empty one, or scripts that were already applied
  // would run a second time.
  EXPECT_FALSE(manager_->check_and_run_migrations());
  EXPECT_TRUE(ran_.empty());
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(logs.contains(kLog, spdlog::level::err, "Error getting applied migrations: Failed to execute query: no such column: key"));
}

TEST_F(MigrationTest, AFailedBackupAbortsBeforeAnyScript) {
  add_data_script("migrate_1.0_a");
  // Directories where the backup files would go make the copy fail.
  const quorvane::testing::FrozenClock clock;  // the backup's name comes from this reading
  // The clock is held still, so this folder has exactly the name that the backup will choose, and
  // the copy cannot be written.
  fs::create_directories(tmp() / "db" / ("prod-jobs_backup_" + clock.local("%Y%m%d_%H%M%S") + ".db"));
  LogCapture logs({kLog});
  EXPECT_FALSE(manager_->check_and_run_migrations());
  EXPECT_TRUE(ran_.empty());
  EXPECT_TRUE(logs.contains(kLog, spdlog::level::err, "Error creating database backup: "));
  EXPECT_TRUE(logs.contains(kLog, spdlog::level::err, "Failed to create database backup, aborting migrations"));
  EXPECT_EQ(manager_->db, db_.get());
}

TEST_F(MigrationTest, TheBackupRebuildsTheDatabaseObjectWithTheSameSecrets) {
  db_->set_crypto(std::string("pw"), std::nullopt);
  ASSERT_TRUE(manager_->backup_database());
  // A successful backup leaves the manager pointing to a new Database object, so a pointer taken
  // from it earlier no longer names the one in use. The old object stays alive in db_ and can
  // still be queried.
  Database* rebuilt = manager_->db;
  EXPECT_NE(rebuilt, db_.get());
  EXPECT_EQ(rebuilt->get_db_path(), db_path());
  EXPECT_EQ(core::db::DatabaseTesting::password(*rebuilt), "pw");
  EXPECT_EQ(rebuilt->migration_manager.get(), manager_.get());
  // Both objects reach the same file.
  (void)rebuilt->execute_query("INSERT INTO settings (key, value) VALUES ('via', 'rebuilt')");
  EXPECT_EQ(db_->execute_query("SELECT value FROM settings WHERE key = 'via'").fetchone()->operator[](0).as_text(),
            "rebuilt");
}

TEST_F(MigrationTest, TheDataRunnerReportsWhatTheScriptLoggedOnItsOwnLogger) {
  // Lines are reported when they come from the logger named after the script and are written while
  // the script runs. The line from loading and the one from another logger are therefore dropped.
  // A warning is passed on at info level, as the second expected line shows.
  registry_.add({.name = "migrate_4.0_logs",
                 .load = [] { utils::get_logger("migrate_4.0_logs")->info("while loading"); },
                 .migrate_banking_data = [](const std::string&, const std::string&) {
                   utils::get_logger("migrate_4.0_logs")->info("first step");
                   utils::get_logger("elsewhere")->info("not reported");
                   utils::get_logger("migrate_4.0_logs")->warn("second step");
                 }});
  registry_.add({.name = "migrate_4.1_silent", .migrate_banking_data = [](const std::string&, const std::string&) {
                   utils::get_logger("elsewhere")->info("not reported");
                 }});
  bool loaded = false;
  registry_.add({.name = "migrate_4.2_no_entry", .load = [&] { loaded = true; }});
  LogCapture logs({kLog});
  EXPECT_TRUE(manager_->run_data_migration({"k", "migrate_4.0_logs", "data", 4.0}));
  EXPECT_EQ(logs.messages(kLog, spdlog::level::info),
            (std::vector<std::string>{"Migration output: first step", "Migration output: second step"}));
  logs.clear();
  EXPECT_TRUE(manager_->run_data_migration({"k", "migrate_4.1_silent", "data", 4.1}));
  EXPECT_TRUE(logs.messages(kLog).empty());

  const std::string no_entry = "Migration module does not have migrate_banking_data function or password is not available";
  EXPECT_FALSE(manager_->run_data_migration({"k", "migrate_4.2_no_entry", "data", 4.2}));
  // Loading comes before the look for the entry function, so the load step has run even though the
  // migration is refused.
  EXPECT_TRUE(loaded);
  EXPECT_EQ(logs.messages(kLog, spdlog::level::err), (std::vector<std::string>{no_entry}));

  // An empty password counts as none. The silent script succeeded a moment ago and is now refused
  // with the same message as a script without an entry function.
  db_->set_crypto(std::string(""));
  logs.clear();
  EXPECT_FALSE(manager_->run_data_migration({"k", "migrate_4.1_silent", "data", 4.1}));
  EXPECT_EQ(logs.messages(kLog, spdlog::level::err), (std::vector<std::string>{no_entry}));

  logs.clear();
  EXPECT_FALSE(manager_->run_data_migration({"k", "migrate_missing", "data", 0}));
  auto errors = logs.messages(kLog, spdlog::level::err);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Error running data migration: No module named 'migrate_missing'");
}

TEST_F(MigrationTest, TheSchemaRunnerRunsTheScriptText) {
  registry_.add({.name = "migrate_empty", .type = "schema", .sql = ""});
  registry_.add({.name = "migrate_bad", .type = "schema", .sql = "CREATE TABLE ok1 (x); CREATE TABLE ok1 (x);"});
  EXPECT_TRUE(manager_->run_schema_migration({"k", "migrate_empty", "schema", 0}));
  LogCapture logs({kLog});
  // The first statement is valid and the second repeats it, so the error arises midway through the
  // script and is reported with SQLite's own text.
  EXPECT_FALSE(manager_->run_schema_migration({"k", "migrate_bad", "schema", 0}));
  EXPECT_EQ(logs.messages(kLog, spdlog::level::err),
            (std::vector<std::string>{"Error running schema migration: table ok1 already exists"}));
  EXPECT_FALSE(manager_->run_schema_migration({"k", "migrate_nowhere", "schema", 0}));
}

}  // namespace
}  // namespace quorvane::core::db
