/*
 * Tests Database against real SQLite files in the test's temp folder: the schema it creates, where
 * its path comes from, what it logs and throws, when it notes deletions and how threads share one
 * object. The fixture clears the process-wide DB_PATH before a test and restores it afterwards,
 * closing connections first. Results are checked through execute_query and, in some tests, through
 * the sqlite3 command-line tool, which those tests need on the PATH. A LogCapture sees only what
 * is logged after it is created, so its place in a test decides which lines are counted.
 */
#include "core/db/base.h"
#include "core/db/base_testing.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "core/db/db_test_support.h"
#include "utils/constants.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::LogCapture;
using quorvane::testing::sqlite_cli;
namespace fs = std::filesystem;
namespace constants = utils::constants;

class DatabaseTest : public quorvane::testing::QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    // DB_PATH outlives a single test, so its value is kept before being cleared. A test that wants
    // a default path has to set one itself.
    saved_db_path_ = constants::DB_PATH();
    constants::set_DB_PATH(std::nullopt);
  }
  void TearDown() override {
    // Done before the path is restored and the base teardown runs, so this thread's connection is
    // not carried into the next test.
    connection::close_all_connections();
    constants::set_DB_PATH(saved_db_path_);
    QuorvaneTest::TearDown();
  }
  // The db subfolder is not made here. Tests that hand this path straight to Database rely on the
  // constructor to create it; a test that starts with sqlite_cli has to create the folder first.
  std::string db_path() const { return (tmp() / "db" / "prod-jobs.db").string(); }

 private:
  std::optional<std::string> saved_db_path_;
};

struct ColumnDecl {
  std::string name, type;
  int notnull;
  std::optional<std::string> dflt;
  int pk;
};

TEST_F(DatabaseTest, TheFourTablesAreCreatedExactlyAsDeclared) {
  Database database(db_path());
  // The primary key columns have notnull 0 because SQLite reports just a declared NOT NULL, and
  // neither id nor settings.key declares one.
  const std::map<std::string, std::vector<ColumnDecl>> expected = {
      {"users",
       {{"id", "INTEGER", 0, {}, 1}, {"username", "TEXT", 1, {}, 0}, {"password", "TEXT", 1, {}, 0},
        {"created_at", "TEXT", 1, {}, 0}}},
      {"vendors",
       {{"id", "INTEGER", 0, {}, 1},          {"name", "TEXT", 1, {}, 0},
        {"email", "TEXT", 0, {}, 0},          {"contact_name", "TEXT", 0, {}, 0},
        {"institution_number", "TEXT", 0, {}, 0}, {"transit_number", "TEXT", 0, {}, 0},
        {"account_number", "BLOB", 0, {}, 0}, {"account_salt", "BLOB", 0, {}, 0},
        {"account_user_key", "BLOB", 0, {}, 0}, {"account_support_key", "BLOB", 0, {}, 0},
        {"notes", "TEXT", 0, {}, 0},          {"created_at", "TEXT", 1, {}, 0},
        {"updated_at", "TEXT", 1, {}, 0}}},
      {"jobs",
       {{"id", "INTEGER", 0, {}, 1},       {"input_file", "BLOB", 0, {}, 0},   {"input_filename", "TEXT", 0, {}, 0},
        {"status", "TEXT", 1, {}, 0},      {"timestamp", "TEXT", 1, {}, 0},    {"errors", "TEXT", 0, {}, 0},
        {"csv_output", "BLOB", 0, {}, 0},  {"csv_salt", "BLOB", 0, {}, 0},     {"csv_user_key", "BLOB", 0, {}, 0},
        {"csv_support_key", "BLOB", 0, {}, 0}, {"export_path", "TEXT", 0, {}, 0}}},
      {"settings",
       {{"key", "TEXT", 0, {}, 1},        {"value", "TEXT", 0, {}, 0},           {"encrypted", "INTEGER", 0, "0", 0},
        {"value_blob", "BLOB", 0, {}, 0}, {"salt", "BLOB", 0, {}, 0},            {"user_encrypted_key", "BLOB", 0, {}, 0},
        {"support_encrypted_key", "BLOB", 0, {}, 0}}},
  };
  std::vector<std::string> objects;
  // Rows of sqlite_master in rowid order show the order of creation. jobs adds no index of its
  // own: it has no UNIQUE column, and an INTEGER PRIMARY KEY is the rowid itself.
  for (const auto& row : database.execute_query("SELECT type, name FROM sqlite_master ORDER BY rowid").fetchall())
    objects.push_back(row["type"].as_text() + " " + row["name"].as_text());
  // Table order as created; the unique columns' automatic indexes; AUTOINCREMENT's bookkeeping.
  EXPECT_EQ(objects, (std::vector<std::string>{"table users", "index sqlite_autoindex_users_1", "table sqlite_sequence",
                                               "table vendors", "index sqlite_autoindex_vendors_1", "table jobs",
                                               "table settings", "index sqlite_autoindex_settings_1"}));
  for (const auto& [table, columns] : expected) {
    SCOPED_TRACE(table);
    auto rows = database.execute_query("PRAGMA table_info(" + table + ")").fetchall();
    // Has to stop the test on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(rows.size(), columns.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]["name"].as_text(), columns[i].name);
      EXPECT_EQ(rows[i]["type"].as_text(), columns[i].type);
      EXPECT_EQ(rows[i]["notnull"].as_int(), columns[i].notnull);
      EXPECT_EQ(rows[i]["dflt_value"].opt_text(), columns[i].dflt);
      EXPECT_EQ(rows[i]["pk"].as_int(), columns[i].pk);
    }
  }
  for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>>{
           {"users", "username"}, {"vendors", "name"}, {"settings", "key"}}) {
    auto index = database.execute_query("SELECT name FROM pragma_index_list(?) WHERE \"unique\" = 1", {table}).fetchall();
    ASSERT_EQ(index.size(), 1u) << table;
    auto cols = database.execute_query("SELECT name FROM pragma_index_info(?)", {index[0][0].as_text()}).fetchall();
    // One column per unique index: a composite index that merely included the column would allow
    // duplicates in it.
    ASSERT_EQ(cols.size(), 1u);
    EXPECT_EQ(cols[0][0].as_text(), column);
  }
  EXPECT_EQ(database.execute_query("SELECT COUNT(*) FROM sqlite_master WHERE type IN ('trigger', 'view')")
                .fetchone()->operator[](0).as_int(), 0);

  // The same file as another program sees it.
  auto schema = sqlite_cli(db_path(), ".schema");
  ASSERT_EQ(schema.status, 0) << schema.output;
  // SQLite keeps the column list of a CREATE TABLE as it was written, so these comparisons fix the
  // spacing and order of the declarations too. Rewording the SQL in the code breaks them even if
  // the columns stay the same.
  EXPECT_NE(schema.output.find("CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT NULL, "
                               "password TEXT NOT NULL, created_at TEXT NOT NULL);"),
            std::string::npos)
      << schema.output;
  EXPECT_NE(schema.output.find("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, encrypted INTEGER DEFAULT 0, "
                               "value_blob BLOB, salt BLOB, user_encrypted_key BLOB, support_encrypted_key BLOB);"),
            std::string::npos);
  EXPECT_NE(schema.output.find("CREATE TABLE jobs (id INTEGER PRIMARY KEY AUTOINCREMENT, input_file BLOB, "
                               "input_filename TEXT, status TEXT NOT NULL, timestamp TEXT NOT NULL, errors TEXT, "
                               "csv_output BLOB, csv_salt BLOB, csv_user_key BLOB, csv_support_key BLOB, "
                               "export_path TEXT);"),
            std::string::npos);
  EXPECT_NE(schema.output.find("CREATE TABLE vendors (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE NOT NULL, "
                               "email TEXT, contact_name TEXT, institution_number TEXT, transit_number TEXT, "
                               "account_number BLOB, account_salt BLOB, account_user_key BLOB, account_support_key BLOB, "
                               "notes TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"),
            std::string::npos);
  // WAL mode is recorded in the database file, which is why a separate process can see it. The
  // newline is the tool's own line ending.
  EXPECT_EQ(sqlite_cli(db_path(), "PRAGMA journal_mode;").output, "wal\n");
}

TEST_F(DatabaseTest, ExistingTablesAndRowsAreLeftAsTheyAre) {
  fs::create_directories(tmp() / "db");
  // Builds a users table with a different shape before Database has seen the file. The constructor
  // must accept it and still add the other tables.
  ASSERT_EQ(sqlite_cli(db_path(), "CREATE TABLE users (name TEXT); INSERT INTO users VALUES ('kept');").status, 0);
  {
    // The inner scope ends the first object before the second is built, so the second constructor
    // meets a complete set of tables with a row in settings.
    Database first(db_path());
    (void)first.execute_query("INSERT INTO settings (key, value) VALUES ('k', 'v')");
  }
  Database second(db_path());
  EXPECT_EQ(second.execute_query("SELECT name FROM users").fetchone()->operator[](0).as_text(), "kept");
  auto setting = second.execute_query("SELECT value, encrypted FROM settings").fetchall();
  ASSERT_EQ(setting.size(), 1u);
  // The insert did not name this column, so the 0 comes from its declared default.
  EXPECT_EQ(setting[0]["encrypted"].as_int(), 0);
  // Still the single column name: construction neither replaced the old users table nor added
  // columns to it.
  EXPECT_EQ(second.execute_query("SELECT COUNT(*) FROM pragma_table_info('users')").fetchone()->operator[](0).as_int(), 1);
}

TEST_F(DatabaseTest, ThePathComesFromTheArgumentOrFromDbPathAtConstruction) {
  constants::set_DB_PATH(db_path());
  // No argument and an empty string must behave alike, both falling back to DB_PATH.
  for (const auto& arg : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    Database database(arg);
    EXPECT_EQ(database.get_db_path(), db_path());
    // Changing DB_PATH now must not move an object that already exists, because the path is fixed
    // at construction. The value is set back below for the next pass.
    constants::set_DB_PATH((tmp() / "elsewhere.db").string());
    EXPECT_EQ(database.get_db_path(), db_path());
    constants::set_DB_PATH(db_path());
  }
  EXPECT_TRUE(fs::exists(db_path()));
  EXPECT_FALSE(fs::exists(tmp() / "elsewhere.db"));

  // With neither an argument nor DB_PATH there is no file to open, and the failure surfaces at the
  // first statement of table creation.
  constants::set_DB_PATH(std::nullopt);
  LogCapture logs({"core.db.base"});
  try {
    Database nowhere;
    // FAIL() returns from the test function rather than throwing, so the handler below cannot
    // swallow it.
    FAIL();
  } catch (const ConnectionError& e) {
    // The text grows by one prefix per layer as the error travels outwards: the query, then table
    // creation, then the constructor. The type that finally leaves is ConnectionError.
    EXPECT_STREQ(e.what(),
                 "Failed to initialize database: Failed to create tables: Failed to execute query: unable to open "
                 "database file");
  }
  auto errors = logs.messages("core.db.base", spdlog::level::err);
  // Three layers with two records each make six, so the messages sit at indexes 0, 2 and 4 and the
  // traces at 1, 3 and 5.
  ASSERT_EQ(errors.size(), 6u);  // each layer: its line, then the trace
  EXPECT_EQ(errors[0], "Error executing query: unable to open database file");
  EXPECT_EQ(errors[2], "Error creating tables: Failed to execute query: unable to open database file");
  EXPECT_EQ(errors[4], "Error initializing database: Failed to create tables: Failed to execute query: unable to open "
                       "database file");
  EXPECT_NE(errors[5].find("Database::Database"), std::string::npos);
}

TEST_F(DatabaseTest, ConstructionLogsItsStepsAndLeavesEncryptionOff) {
  // Created before the Database, since the lines under test are written by its constructor.
  LogCapture logs({"core.db.base"});
  Database database(db_path(), std::string("pw"), std::string("machine"));
  auto tid = std::to_string(current_thread_id());
  EXPECT_EQ(logs.messages("core.db.base", spdlog::level::info),
            (std::vector<std::string>{"Initializing database in thread " + tid, "Database path: " + db_path(),
                                      "Creating tables in thread " + tid, "Tables created successfully in thread " + tid,
                                      "Database initialized successfully in thread " + tid}));
  EXPECT_EQ(database.thread_id(), current_thread_id());
  // Password and machine identifier are both given, yet the constructor just stores them.
  // Encryption does not start, and the users pointer stays null.
  EXPECT_EQ(core::db::DatabaseTesting::password(database), "pw");
  EXPECT_EQ(database.machine_id_str(), "machine");
  EXPECT_EQ(database.crypto_instance(), nullptr);
  EXPECT_FALSE(database.had_deletions());
  EXPECT_EQ(database.users, nullptr);
}

TEST_F(DatabaseTest, AFailedStatementIsAQueryErrorEndingInTheEnginesText) {
  Database database(db_path());
  (void)database.execute_query("INSERT INTO users (username, password, created_at) VALUES (?, ?, ?)",
                               {"admin", "digest", "2025-01-31T14:25:01"});
  // Attached after the first insert, so the records below belong to the duplicate one. Both
  // loggers are named because the failure is logged in two places.
  LogCapture logs({"core.db.base", "core.db.connection"});
  try {
    (void)database.execute_query("INSERT INTO users (username, password, created_at) VALUES (?, ?, ?)",
                                 {"admin", "d1d2d3", "2025-01-31T14:25:02"});
    FAIL();
  } catch (const QueryError& e) {
    EXPECT_STREQ(e.what(), "Failed to execute query: UNIQUE constraint failed: users.username");
    EXPECT_EQ(e.code(), "QUERY_ERROR");
    // The details keep the statement with its placeholders, while the values are reduced to type
    // and length: "admin" gives text(5), "d1d2d3" text(6) and the timestamp text(19).
    EXPECT_EQ(e.details()["query"], "INSERT INTO users (username, password, created_at) VALUES (?, ?, ?)");
    EXPECT_EQ(e.details()["params"], Details::parse(R"J(["text(5)","text(6)","text(19)"])J"));
  }
  std::vector<quorvane::testing::LogRecord> lines;
  for (const auto& r : logs.records())
    if (r.level >= spdlog::level::warn) lines.push_back(r);
  // One line from the connection layer, then the message and the trace from the base layer.
  // Records below warning level were dropped above, so extra debug output does not change the
  // count.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].logger, "core.db.connection");
  EXPECT_EQ(lines[0].message, "Error executing query: UNIQUE constraint failed: users.username");
  EXPECT_EQ(lines[1].logger, "core.db.base");
  EXPECT_EQ(lines[1].message, "Error executing query: UNIQUE constraint failed: users.username");
  EXPECT_EQ(lines[2].logger, "core.db.base");
  for (const auto& l : lines) EXPECT_EQ(l.message.find("d1d2d3"), std::string::npos) << "a bound value was logged";

  // Names are unique exactly, not ignoring case; ids are never handed out twice.
  auto acme = database.execute_query("INSERT INTO vendors (name, created_at, updated_at) VALUES ('Acme', 't', 't')");
  (void)database.execute_query("INSERT INTO vendors (name, created_at, updated_at) VALUES ('acme', 't', 't')");
  (void)database.execute_query("INSERT INTO jobs (status, timestamp) VALUES ('uploaded', 't')");
  // The two inserts get ids 1 and 2, and 2 is then deleted. AUTOINCREMENT remembers the highest id
  // used, so the next insert gets 3; a plain INTEGER PRIMARY KEY would hand out 2 again.
  auto newest = database.execute_query("INSERT INTO jobs (status, timestamp) VALUES ('uploaded', 't')").lastrowid();
  (void)database.execute_query("DELETE FROM jobs WHERE id = ?", {newest});
  EXPECT_EQ(database.execute_query("INSERT INTO jobs (status, timestamp) VALUES ('uploaded', 't')").lastrowid(),
            newest + 1);
  EXPECT_EQ(acme.rowcount(), 1);

  // One placeholder and no value: a wrong number of parameters is reported as a QueryError, not
  // run with NULL.
  EXPECT_THROW((void)database.execute_query("SELECT * FROM users WHERE id = ?"), QueryError);
  // Still one user, so the rejected duplicate left nothing behind. An explicit empty parameter
  // list is accepted for a statement without placeholders.
  EXPECT_EQ(database.execute_query("SELECT COUNT(*) FROM users", {}).fetchone()->operator[](0).as_int(), 1);
}

TEST_F(DatabaseTest, DeletingOrDroppingStatementsArmTheCompaction) {
  struct Case {
    std::string sql;
    bool marks;
  };
  // The mark depends on how the statement text begins, after leading white space and ignoring
  // case. DROP TABLE counts with a single space between the words but not with a newline or tab,
  // and a leading comment hides the DELETE behind it.
  const std::vector<Case> cases = {
      {"DELETE FROM jobs WHERE id = ?", true},
      {"\n   delete from jobs where id = ?", true},
      {"DROP TABLE IF EXISTS scratch", true},
      {"DELETEFROM nothing", true},  // the six letters are enough, whatever follows
      {"DROP\nTABLE IF EXISTS scratch", false},
      {"DROP\tTABLE IF EXISTS scratch", false},
      {"-- note\nDELETE FROM jobs WHERE id = ?", false},
      {"UPDATE jobs SET status = 'x' WHERE id = ?", false},
      {"INSERT INTO settings (key) VALUES ('deleted')", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    fs::remove_all(tmp() / "db");
    // Drops the connection left from the previous case, which would otherwise still refer to the
    // file just removed. The new Database then starts on a fresh file.
    connection::close_all_connections();
    Database database(db_path());
    // The cases hold at most one placeholder, so the parameters are either the single value 1 or
    // empty.
    auto placeholders = std::count(c.sql.begin(), c.sql.end(), '?');
    try {
      (void)database.execute_query(c.sql, placeholders ? Params{1} : Params{});
    } catch (const QueryError&) {
      // Statements that fail (DELETEFROM) still count.
    }
    EXPECT_EQ(database.had_deletions(), c.marks);
  }
  Database database(db_path());
  EXPECT_THROW((void)database.execute_query("DELETE FROM no_such_table"), QueryError);
  // The mark is set although the statement failed, so it means that a deletion was attempted, not
  // that rows went away.
  EXPECT_TRUE(database.had_deletions());
}

TEST_F(DatabaseTest, TransactionsAndScripts) {
  Database database(db_path());
  // An empty list counts as success and leaves the deletion mark unset.
  EXPECT_TRUE(database.execute_transaction({}));
  EXPECT_FALSE(database.had_deletions());
  (void)database.execute_query("INSERT INTO settings (key, value) VALUES ('a', '1')");
  // The first two statements succeed: SQLite allows NULL in a TEXT primary key that is not
  // declared NOT NULL. The third one fails, which gives the rollback real work to undo.
  try {
    (void)database.execute_transaction({{"DELETE FROM settings WHERE key = ?", {"a"}},
                                        {"INSERT INTO settings (key) VALUES (?)", {std::nullopt}},
                                        {"INSERT INTO nowhere VALUES (1)", {}}});
    FAIL();
  } catch (const TransactionError& e) {
    EXPECT_STREQ(e.what(), "Failed to execute transaction: no such table: nowhere");
    // Unlike a QueryError, this one carries no statement or parameter summary.
    EXPECT_TRUE(e.details().empty());
  }
  // The rollback brings the row back but does not clear the mark set by the DELETE.
  EXPECT_TRUE(database.had_deletions());
  EXPECT_EQ(database.execute_query("SELECT value FROM settings WHERE key = 'a'").fetchone()->operator[](0).as_text(), "1");

  // A failing script passes the engine's own error; what ran before stays unless the
  // script opened its own transaction.
  try {
    (void)database.execute_script("CREATE TABLE s1 (x); INSERT INTO s1 VALUES (1); INSERT INTO missing VALUES (2);");
    FAIL();
  } catch (const SqliteError& e) {
    // The bare engine text without a "Failed to" prefix: script errors are not wrapped in one of
    // the layer's own types.
    EXPECT_STREQ(e.what(), "no such table: missing");
  }
  EXPECT_EQ(database.execute_query("SELECT COUNT(*) FROM s1").fetchone()->operator[](0).as_int(), 1);
  EXPECT_THROW((void)database.execute_script("BEGIN; INSERT INTO s1 VALUES (3); INSERT INTO missing VALUES (4);"),
               SqliteError);
  // The row with 3 is gone, so the transaction opened by the script was undone. The two rows added
  // next bring the count from 1 to 3, which also shows that the connection is usable again.
  EXPECT_EQ(database.execute_query("SELECT COUNT(*) FROM s1").fetchone()->operator[](0).as_int(), 1);
  EXPECT_TRUE(database.execute_script("INSERT INTO s1 VALUES (5); INSERT INTO s1 VALUES (6);"));
  EXPECT_EQ(database.execute_query("SELECT COUNT(*) FROM s1").fetchone()->operator[](0).as_int(), 3);
  EXPECT_TRUE(database.execute_script(""));
}

TEST_F(DatabaseTest, EachThreadUsesItsOwnConnectionThroughTheSharedObject) {
  Database database(db_path());
  auto mine = database.get_connection();
  EXPECT_EQ(database.get_connection(), mine);
  // The same object is asked from another thread, so the differing result comes from the calling
  // thread and not from the Database.
  auto theirs = std::async(std::launch::async, [&] { return database.get_connection(); }).get();
  EXPECT_NE(theirs, mine);

  LogCapture logs({"core.db.base"});
  // Closing from a helper thread affects that thread's connections. The one held by the test's
  // thread must stay open.
  std::async(std::launch::async, [] { Database::close_all(); }).get();
  EXPECT_EQ(logs.messages("core.db.base", spdlog::level::info).size(), 1u);
  EXPECT_FALSE(mine->closed());
}

TEST_F(DatabaseTest, ManyThreadsWritingAndReadingAtOnceLoseNothing) {
  Database database(db_path());
  constexpr int kThreads = 16;
  constexpr int kStatements = 200;  // half inserts, half reads
  std::vector<std::thread> threads;
  // Workers count problems here and the main thread asserts after the join. It has to be atomic
  // because several threads may add to it at once.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The rest can be
    // references, since the threads are joined before those variables go out of scope.
    threads.emplace_back([&, t] {
      // An exception leaving a std::thread function ends the whole process, so it is turned into a
      // count.
      try {
        for (int i = 0; i < kStatements / 2; ++i) {
          // Thread number and loop index make the key unique, for example "t3-42", so no insert
          // can fail on the primary key.
          auto key = "t" + std::to_string(t) + "-" + std::to_string(i);
          auto inserted = database.execute_query("INSERT INTO settings (key, value) VALUES (?, ?)", {key, t});
          // The row id is this thread's own insert, whatever the others did meanwhile.
          auto back = database.execute_query("SELECT key FROM settings WHERE rowid = ?", {inserted.lastrowid()});
          auto row = back.fetchone();
          if (!row || (*row)["key"].as_text() != key) ++failures;
        }
      } catch (const std::exception&) {
        ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> keys;
  for (const auto& row : database.execute_query("SELECT key FROM settings").fetchall()) keys.insert(row[0].as_text());
  // 16 threads with 100 inserts each give 1600 distinct keys; a lost or overwritten row would make
  // the set smaller.
  EXPECT_EQ(keys.size(), static_cast<std::size_t>(kThreads * kStatements / 2));
  // Checks the file from a separate process, so the result does not rest on what this process's
  // connections believe.
  auto check = sqlite_cli(db_path(), "PRAGMA integrity_check; SELECT COUNT(*) FROM settings;");
  EXPECT_EQ(check.output, "ok\n1600\n");
}

TEST_F(DatabaseTest, HoldingTheStatementLockMakesAReadThenWriteAtomic) {
  Database database(db_path());
  (void)database.execute_query("INSERT INTO settings (key, value) VALUES ('counter', '0')");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // Held across both statements. Without it two threads could both read 7 and both write 8,
        // losing one step. execute_query runs while the guard is held, so it must not block on its
        // own thread's lock. The guard ends with each pass, which lets other threads in.
        auto guard = database.lock_statements();
        auto value = std::stoi(database.execute_query("SELECT value FROM settings WHERE key = 'counter'")
                                   .fetchone()->operator[](0).as_text());
        (void)database.execute_query("UPDATE settings SET value = ? WHERE key = 'counter'", {std::to_string(value + 1)});
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 25 increments each make 200, and a single lost update would leave less.
  EXPECT_EQ(database.execute_query("SELECT value FROM settings WHERE key = 'counter'").fetchone()->operator[](0).as_text(),
            "200");
}

}  // namespace
}  // namespace quorvane::core::db
