/*
 * Checks what happens when a database file proves damaged on opening: it is renamed with a
 * .corrupt. stamp, along with its -wal and -shm files if present, and a fresh database takes the
 * old path. Some tests go through get_connection or Database and so need bytes that SQLite
 * rejects. Others call quarantine_corrupt_db directly with a made-up error, which lets them place
 * side files of their own. The rest pin when nothing may be moved: on other errors, for a missing
 * file, and while the process still has the file open.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <random>
#include <regex>
#include <thread>

#include "core/db/base.h"
#include "core/db/connection.h"
#include "core/db/db_test_support.h"
#include "support/frozen_clock.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::LogCapture;
using quorvane::testing::read_file;
using quorvane::testing::write_file;
namespace conn = connection;
namespace fs = std::filesystem;

std::string random_bytes(std::size_t n) {
  // The fixed seed makes the bytes the same on each call, so tests can call this again with the
  // same length to get the expected content instead of keeping a copy.
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// A real database file cut short: its header survives, its pages do not.
std::string truncated_database(const fs::path& scratch) {
  {
    auto c = Connection::open(scratch.string());
    (void)c->execute("CREATE TABLE a (x)");
    for (int i = 0; i < 40; ++i) (void)c->execute("INSERT INTO a VALUES (randomblob(500))");
  }
  // The SQLite header takes the first 100 bytes, so a cut at 1000 keeps it whole. The file is
  // still recognised as a database but lacks its data, which gives the "malformed" error instead
  // of "not a database".
  return read_file(scratch).substr(0, 1000);
}

std::vector<std::string> quarantined(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".corrupt.") != std::string::npos)
      names.push_back(e.path().filename().string());
  // Folder order is not defined. After sorting, a moved database comes before its own -shm and
  // -wal files, because its name is the start of theirs.
  std::sort(names.begin(), names.end());
  return names;
}

class QuarantineTest : public quorvane::testing::QuorvaneTest {
 protected:
  void TearDown() override {
    conn::close_all_connections();
    QuorvaneTest::TearDown();
  }
  fs::path folder() const { return tmp() / "db"; }
  std::string db() const { return (folder() / "prod-jobs.db").string(); }
};

TEST(CorruptionSignatures, MatchIgnoringLetterCase) {
  struct Case {
    const char* text;
    bool corrupt;
  };
  // The negative cases matter as much as the others: a locked or unreachable database may be
  // perfectly sound, and taking it for damaged would move good data aside.
  for (const auto& c : std::vector<Case>{{"database disk image is malformed", true},
                                         {"file is not a database", true},
                                         {"malformed database schema (x) - database schema is malformed", true},
                                         {"error code SQLITE_CORRUPT seen", true},
                                         {"FILE IS NOT A DATABASE", true},
                                         {"database is locked", false},
                                         {"unable to open database file", false},
                                         {"", false}}) {
    EXPECT_EQ(conn::looks_like_corruption(std::runtime_error(c.text)), c.corrupt) << c.text;
  }
}

TEST_F(QuarantineTest, DamagedFilesAreMovedAsideAndAFreshDatabaseTakesTheirPlace) {
  struct Case {
    std::string name;
    std::string content;
    bool wal;
    bool shm;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"random bytes", random_bytes(4096), false, false, "file is not a database"},
      {"truncated", truncated_database(tmp() / "scratch.db"), false, false, "database disk image is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    write_file(db(), c.content);
    if (c.wal) write_file(db() + "-wal", "not a log");
    if (c.shm) write_file(db() + "-shm", "not an index");
    LogCapture logs({"core.db.connection"});
    auto before = std::time(nullptr);

    auto fresh = conn::get_connection(db());
    (void)fresh->execute("CREATE TABLE ok (x)");

    auto names = quarantined(folder());
    ASSERT_FALSE(names.empty());
    const std::string moved = names[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(moved, m, std::regex(R"(prod-jobs\.db\.corrupt\.(\d{8}_\d{6}))")));
    // The stamp is the local time of the move.
    std::tm tm{};
    strptime(m[1].str().c_str(), "%Y%m%d_%H%M%S", &tm);
    // With -1, mktime works out by itself whether daylight saving time applies. A wrong flag could
    // shift the result by an hour, far beyond the two seconds allowed.
    tm.tm_isdst = -1;
    EXPECT_LE(std::abs(std::difftime(std::mktime(&tm), before)), 2.0);
    EXPECT_EQ(read_file(folder() / moved), c.content);
    std::vector<std::string> expected = {moved};
    if (c.shm) expected.push_back(moved + "-shm");
    if (c.wal) expected.push_back(moved + "-wal");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    if (c.wal) {
      EXPECT_EQ(read_file(folder() / (moved + "-wal")), "not a log");
    }

    auto errors = logs.messages("core.db.connection", spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Quarantined corrupted database " + db() + " -> " + (folder() / moved).string() +
                             " (error: " + c.error + ")");
    // Needed before the next round deletes the folder and writes a new damaged file, since a file
    // still open in this process is not quarantined.
    conn::close_all_connections();
  }
}

// Side files of a failed opening are usually gone (the engine removes them when the last
// connection closes); those that are there are moved with the database file.
TEST_F(QuarantineTest, SideFilesThatExistMoveUnderTheSameName) {
  struct Case {
    bool shm;
  };
  for (const auto& c : {Case{true}, Case{false}}) {
    fs::remove_all(folder());
    write_file(db(), "main");
    write_file(db() + "-wal", "log");
    if (c.shm) write_file(db() + "-shm", "index");
    // Called directly, without opening the file first, so SQLite has no chance to remove the side
    // files before they are moved.
    auto moved = conn::quarantine_corrupt_db(db(), std::runtime_error("database disk image is malformed"));
    ASSERT_TRUE(moved.has_value());
    EXPECT_FALSE(fs::exists(db()));
    EXPECT_EQ(read_file(*moved), "main");
    EXPECT_EQ(read_file(*moved + "-wal"), "log");
    EXPECT_EQ(fs::exists(*moved + "-shm"), c.shm);
    EXPECT_FALSE(fs::exists(db() + "-shm"));
  }
}

TEST_F(QuarantineTest, TheDatabaseObjectGetsItsTablesInTheFreshFile) {
  write_file(db(), random_bytes(10000));
  Database database(db());
  auto tables = database.execute_query("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY name").fetchall();
  // The Database constructor has to create its tables in the fresh file; sqlite_sequence is
  // SQLite's own and is left out of the count.
  ASSERT_EQ(tables.size(), 4u);
  EXPECT_EQ(quarantined(folder()).size(), 1u);
}

TEST_F(QuarantineTest, ANameAlreadyTakenGetsANumber) {
  write_file(db(), random_bytes(2048));
  const quorvane::testing::FrozenClock clock;  // the quarantined name comes from this reading
  write_file(db() + ".corrupt." + clock.local("%Y%m%d_%H%M%S"), "earlier");
  auto moved = conn::quarantine_corrupt_db(db(), std::runtime_error("file is not a database"));
  ASSERT_TRUE(moved.has_value());
  EXPECT_TRUE(moved->ends_with("_1")) << *moved;
  EXPECT_EQ(read_file(*moved), random_bytes(2048));
  for (const auto& name : quarantined(folder()))
    if (!name.ends_with("_1")) {
      EXPECT_EQ(read_file(folder() / name), "earlier");
    }
}

TEST_F(QuarantineTest, ANameTakenOnlyByAnEarlierSideFileGetsANumber) {
  const quorvane::testing::FrozenClock clock;
  const std::string base = db() + ".corrupt." + clock.local("%Y%m%d_%H%M%S");
  for (const char* taken : {"-wal", "-shm"}) {
    SCOPED_TRACE(taken);
    fs::remove_all(folder());
    write_file(db(), "main");
    write_file(db() + "-wal", "log");
    write_file(db() + "-shm", "index");
    write_file(base + taken, "earlier side file");  // the main name itself is free
    auto moved = conn::quarantine_corrupt_db(db(), std::runtime_error("file is not a database"));
    // The number applies to all three names together. Were just the clashing side file renamed,
    // SQLite would no longer find it beside its database; were the clash ignored, the earlier file
    // would be overwritten.
    ASSERT_EQ(moved, base + "_1");
    EXPECT_EQ(read_file(*moved), "main");
    EXPECT_EQ(read_file(*moved + "-wal"), "log");
    EXPECT_EQ(read_file(*moved + "-shm"), "index");
    EXPECT_EQ(read_file(base + taken), "earlier side file");
    EXPECT_FALSE(fs::exists(base));
  }
}

TEST_F(QuarantineTest, OtherErrorsPassUnchangedAndMoveNothing) {
  // Opening a folder fails for a reason that says nothing about damaged content, so the error has
  // to reach the caller and the folder has to stay.
  fs::create_directories(db());  // a folder where the file should be
  try {
    (void)conn::get_connection(db());
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_FALSE(conn::looks_like_corruption(e));
    EXPECT_STREQ(e.what(), "unable to open database file");
  }
  EXPECT_TRUE(fs::is_directory(db()));
  EXPECT_TRUE(quarantined(folder()).empty());
  EXPECT_EQ(conn::quarantine_corrupt_db((folder() / "missing.db").string(), std::runtime_error("x")), std::nullopt);
}

TEST_F(QuarantineTest, AFileStillOpenInThisProcessIsNotMoved) {
  write_file(db(), random_bytes(4096));
  auto holder = Connection::open(db());  // opened without reading anything yet
  LogCapture logs({"core.db.connection"});
  // Moving the file now would leave the holder attached to the quarantined copy while others use
  // the fresh one. The opening therefore fails, and the file stays in place until the holder is
  // closed.
  EXPECT_THROW((void)conn::get_connection(db()), SqliteError);
  EXPECT_TRUE(quarantined(folder()).empty());
  EXPECT_EQ(read_file(db()), random_bytes(4096));
  EXPECT_EQ(logs.messages("core.db.connection", spdlog::level::err),
            (std::vector<std::string>{"Failed to quarantine corrupted DB " + db() +
                                      ": the file is still open in 1 other connection(s) of this process"}));
  holder->close();
  auto c = conn::get_connection(db());  // the next opening recovers
  EXPECT_EQ(quarantined(folder()).size(), 1u);
}

TEST_F(QuarantineTest, ThreadsFailingAtOnceMoveTheFileOnlyOnce) {
  write_file(db(), random_bytes(4096));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      try {
        // All eight threads may meet the damaged file at once. One of them moves it, and the
        // others have to accept the fresh database instead of quarantining that as well.
        auto c = conn::get_connection(db());
        (void)conn::execute_query(db(), "CREATE TABLE IF NOT EXISTS t (x)");
        (void)conn::execute_query(db(), "INSERT INTO t VALUES (?)", {i});
        ++ok;
      } catch (const std::exception& e) {
        // An exception that left the thread function would end the whole test program, so it is
        // turned into a test failure here.
        ADD_FAILURE() << "thread " << i << ": " << e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(quarantined(folder()).size(), 1u);
  EXPECT_EQ(conn::execute_query(db(), "SELECT COUNT(*) FROM t").fetchone()->operator[](0).as_int(), 8);
}

}  // namespace
}  // namespace quorvane::core::db
