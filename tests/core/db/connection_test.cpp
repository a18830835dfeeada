/*
 * Tests the per-thread connection cache, the pool, the statement and transaction runners and the
 * function wrappers against real SQLite files. Results are judged by the connections handed back,
 * by rows read back and by the exact lines captured from the core.db.connection logger. Statements
 * sent through execute_query use the calling thread's cached connection, so a later get_connection
 * with the same path text shows whether a transaction was left open. Tests that need contention
 * bring in a second thread or a sqlite3 process and order the steps with promises or marker files.
 */
#include "core/db/connection.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "core/db/db_test_support.h"

namespace quorvane::core::db {
namespace {

using namespace std::chrono_literals;
using quorvane::testing::LogCapture;
using quorvane::testing::QuorvaneTest;
namespace conn = connection;
namespace fs = std::filesystem;

class ConnectionTest : public QuorvaneTest {
 protected:
  // Connections are closed before the base class finishes, so this thread holds no open handle at
  // that point. The call reaches the calling thread's connections; those of helper threads close
  // when the threads end.
  void TearDown() override {
    conn::close_all_connections();
    QuorvaneTest::TearDown();
  }
  // The cache is keyed by the path text, so tests must pass this same text to reach the same
  // connection.
  std::string db() const { return (tmp() / "work.db").string(); }

  // Runs f on a new thread and waits for it.
  template <class F>
  static auto on_thread(F f) {
    // The async policy forces a real thread; a deferred call would run on the caller's thread and
    // find the caller's cached connection. get() also rethrows what f throws.
    return std::async(std::launch::async, std::move(f)).get();
  }
};

TEST_F(ConnectionTest, OneConnectionPerThreadAndPathText) {
  LogCapture logs({"core.db.connection"});
  auto first = conn::get_connection(db());
  // Drops the lines of the first call, so that the check below sees what a cache hit logs: a
  // "Getting" line and no "Creating" line.
  logs.clear();
  auto again = conn::get_connection(db());
  EXPECT_EQ(first, again);
  auto tid = std::to_string(current_thread_id());
  EXPECT_EQ(logs.messages("core.db.connection"),
            (std::vector<std::string>{"Getting connection in thread " + tid + " for " + db()}));

  // The returned shared pointer keeps the object alive after its thread has ended, which is why
  // closed() can still be asked.
  auto other = on_thread([this] { return conn::get_connection(db()); });
  EXPECT_NE(other, first);
  EXPECT_TRUE(other->closed()) << "a thread's connection is closed when the thread ends";

  // Another text for the same file is another entry.
  fs::current_path(tmp());
  // With tmp() as the working directory this names the same file as db(), yet the text differs and
  // a second connection is opened.
  auto relative = conn::get_connection("work.db");
  EXPECT_NE(relative, first);
  // The two are first and relative; the helper thread's connection is already closed and no longer
  // counts.
  EXPECT_EQ(conn::open_count(db()), 2);
}

TEST_F(ConnectionTest, OpeningCreatesFoldersAndAppliesTheSettings) {
  // Neither "a" nor "b" exists yet, so opening has to create two folder levels before SQLite can
  // create the file.
  const auto path = (tmp() / "a" / "b" / "c.db").string();
  LogCapture logs({"core.db.connection"});
  auto c = conn::get_connection(path);
  EXPECT_TRUE(fs::exists(path));
  auto tid = std::to_string(current_thread_id());
  EXPECT_EQ(logs.messages("core.db.connection"),
            (std::vector<std::string>{"Getting connection in thread " + tid + " for " + path,
                                      "Creating new connection in thread " + tid + " for " + path}));
  // SQLite records WAL mode in the database file, while busy_timeout and synchronous belong to a
  // connection and must be set on every open.
  EXPECT_EQ(c->execute("PRAGMA journal_mode").fetchone()->operator[](0).as_text(), "wal");
  EXPECT_EQ(c->execute("PRAGMA busy_timeout").fetchone()->operator[](0).as_int(), 5000);
  EXPECT_EQ(c->execute("PRAGMA synchronous").fetchone()->operator[](0).as_int(), 1);  // NORMAL
}

TEST_F(ConnectionTest, ClosingForgetsOnlyTheCallingThreadsConnections) {
  {
    LogCapture logs({"core.db.connection"});
    // Nothing has been opened yet: closing an unknown path, or all of none, logs its line and
    // raises no error.
    conn::close_connection(db());
    conn::close_all_connections();
    auto tid = std::to_string(current_thread_id());
    EXPECT_EQ(logs.messages("core.db.connection"),
              (std::vector<std::string>{"Closing connection in thread " + tid + " for " + db(),
                                        "Closing all connections in thread " + tid}));
  }
  auto first = conn::get_connection(db());
  conn::close_connection(db());
  EXPECT_TRUE(first->closed());
  EXPECT_THROW((void)first->execute("SELECT 1"), SqliteError);
  first->close();  // a second close does nothing
  auto second = conn::get_connection(db());
  // first is still held here, so its address cannot be reused and unequal pointers do mean a new
  // connection.
  EXPECT_NE(first, second);
  EXPECT_EQ(second->execute("PRAGMA journal_mode").fetchone()->operator[](0).as_text(), "wal");

  // Another thread keeps its connection while this one closes all of its own.
  std::promise<void> closed_here;
  // The two promises fix the order: the other thread opens, this one closes its own connections,
  // and then the other one goes on.
  std::promise<std::shared_ptr<Connection>> opened_there;
  std::thread other([&] {
    auto c = conn::get_connection(db());
    opened_there.set_value(c);
    // Waiting keeps the thread alive. If it ended here, its connection would be closed and the
    // check on theirs would fail.
    closed_here.get_future().wait();
    (void)c->execute("CREATE TABLE IF NOT EXISTS t (x)");
  });
  auto theirs = opened_there.get_future().get();
  conn::close_all_connections();
  EXPECT_TRUE(second->closed());
  EXPECT_FALSE(theirs->closed());
  // Must come before join(), since the other thread waits for this signal.
  closed_here.set_value();
  other.join();
}

// The pool works as a stack: a then b go in, b then a come out, and a third request finds it empty
// and opens a new connection.
TEST_F(ConnectionTest, PoolHandsOutLastReturnedFirst) {
  auto a = Connection::open(db());
  auto b = Connection::open(db());
  conn::return_connection_to_pool(db(), a);
  conn::return_connection_to_pool(db(), b);
  EXPECT_EQ(conn::get_pooled_connection(db()), b);
  EXPECT_EQ(conn::get_pooled_connection(db()), a);
  auto fresh = conn::get_pooled_connection(db());
  EXPECT_NE(fresh, a);
  EXPECT_NE(fresh, b);
  EXPECT_FALSE(fresh->closed());
}

TEST_F(ConnectionTest, StatementsBindOnlyGivenParametersAndCommitReadsToo) {
  (void)conn::execute_query(db(), "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, data BLOB)");
  auto insert = conn::execute_query(db(), "INSERT INTO t (name, data) VALUES (?, ?)", {"a", Blob{}});
  EXPECT_EQ(insert.lastrowid(), 1);
  EXPECT_EQ(insert.rowcount(), 1);
  auto read = conn::execute_query(db(), "SELECT id, name, data FROM t");
  // The SELECT has ended its transaction too, and its rows can still be fetched afterwards from
  // the returned result.
  EXPECT_FALSE(conn::get_connection(db())->in_transaction());
  // A statement that changes no rows by nature reports -1 rather than a count.
  EXPECT_EQ(read.rowcount(), -1);
  auto rows = read.fetchall();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"].as_text(), "a");
  // Column look-up by name ignores case.
  EXPECT_EQ(rows[0]["NAME"].as_text(), "a");
  EXPECT_TRUE(rows[0][2].is_blob()) << "an empty blob stays a blob";
  EXPECT_FALSE(read.fetchone().has_value());

  // A placeholder with nothing bound is the binding's error, not a silent NULL.
  try {
    (void)conn::execute_query(db(), "SELECT * FROM t WHERE id = ?");
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "Incorrect number of bindings supplied. The current statement uses 1, and there are 0 supplied.");
  }
  // One call takes one statement; text with a second one is refused.
  EXPECT_THROW((void)conn::execute_query(db(), "SELECT 1; SELECT 2"), SqliteError);
}

TEST_F(ConnectionTest, AFailedStatementIsRolledBackLoggedAndPassedOnUnchanged) {
  (void)conn::execute_query(db(), "CREATE TABLE t (name TEXT UNIQUE)");
  (void)conn::execute_query(db(), "INSERT INTO t VALUES ('a')");
  LogCapture logs({"core.db.connection"});
  try {
    (void)conn::execute_query(db(), "INSERT INTO t VALUES (?)", {"a"});
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_EQ(std::string(e.what()), "UNIQUE constraint failed: t.name");
    // code() gives SQLite's extended result code, which tells a UNIQUE violation from other
    // constraint failures.
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_UNIQUE);
  }
  EXPECT_EQ(logs.messages("core.db.connection", spdlog::level::err),
            (std::vector<std::string>{"Error executing query: UNIQUE constraint failed: t.name"}));
  EXPECT_FALSE(conn::get_connection(db())->in_transaction());
}

// True once the thread waits in the kernel on a lock (a futex), as /proc tells.
bool waits_on_a_lock(pid_t tid) {
  // Linux shows here the kernel function a thread sleeps in. If the file cannot be read, the text
  // stays empty and the answer is false.
  std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where.find("futex") != std::string::npos;
}

TEST_F(ConnectionTest, TheStatementLockSerialisesAndIsReentrant) {
  (void)conn::execute_query(db(), "CREATE TABLE t (x)");
  // A separate file rules out SQLite's own file locking as the cause of the wait, leaving the
  // shared statement lock.
  const std::string other = (tmp() / "other.db").string();
  std::atomic<bool> done{false};
  std::atomic<pid_t> waiter_tid{0};
  // Declared outside the block on purpose: the destructor of a future from std::async waits for
  // its thread, which would deadlock while the lock is still held.
  std::future<void> waiter;
  {
    std::unique_lock held(conn::query_lock());
    // Re-entrant: the holder runs statements itself.
    (void)conn::execute_query(db(), "INSERT INTO t VALUES (1)");
    waiter = std::async(std::launch::async, [&] {
      // The kernel's thread id is needed because /proc lists threads by it; zero means the thread
      // has not started yet.
      waiter_tid = ::gettid();
      (void)conn::execute_query(other, "CREATE TABLE u (y)");
      done = true;
    });
    // The other thread has opened its connection (the file exists) and now waits on a
    // lock, or it ran its statement past the held one.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The loop ends when the statement has run, when the thread is seen waiting, or at the
    // deadline, so a broken lock fails the checks below instead of hanging the test.
    while (!done && !(waiter_tid != 0 && fs::exists(other) && waits_on_a_lock(waiter_tid)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(done.load()) << "a statement on another file ran while the lock was held";
    EXPECT_TRUE(waits_on_a_lock(waiter_tid)) << "the other statement neither waited nor ran";
  }
  // The lock went with the block above, so the waiting statement can now finish; get() rethrows
  // any error from it.
  waiter.get();
  EXPECT_TRUE(done.load());
}

TEST_F(ConnectionTest, TransactionsAreAllOrNothing) {
  (void)conn::execute_query(db(), "CREATE TABLE t (x INTEGER UNIQUE)");
  // An empty list counts as success.
  EXPECT_TRUE(conn::execute_transaction(db(), {}));
  // The third statement repeats the value 1 and breaks the UNIQUE rule after two good inserts.
  // Those two must vanish as well, hence the count of 0 below.
  std::vector<Statement> five = {{"INSERT INTO t VALUES (?)", {1}},
                                 {"INSERT INTO t VALUES (?)", {2}},
                                 {"INSERT INTO t VALUES (?)", {1}},
                                 {"INSERT INTO t VALUES (?)", {4}},
                                 {"INSERT INTO t VALUES (5)", {}}};
  LogCapture logs({"core.db.connection"});
  EXPECT_THROW(conn::execute_transaction(db(), five), SqliteError);
  EXPECT_EQ(logs.messages("core.db.connection", spdlog::level::err),
            (std::vector<std::string>{"Error executing transaction: UNIQUE constraint failed: t.x"}));
  EXPECT_EQ(conn::execute_query(db(), "SELECT COUNT(*) FROM t").fetchone()->operator[](0).as_int(), 0);
  // With the duplicate replaced the values are 1, 2, 3, 4 and 5, which sum to 15.
  five[2].second = {3};
  EXPECT_TRUE(conn::execute_transaction(db(), five));
  EXPECT_EQ(conn::execute_query(db(), "SELECT SUM(x) FROM t").fetchone()->operator[](0).as_int(), 15);
}

TEST_F(ConnectionTest, DecoratorsHandTheConnectionInPlaceOfThePath) {
  (void)conn::execute_query(db(), "CREATE TABLE t (x)");
  // The wrapper takes the path first and passes the other arguments on: add(db(), 2, 3) runs the
  // function with a = 2 and b = 3, stores 5, commits and returns 5.
  auto add = conn::with_transaction([](Connection& c, int a, int b) {
    (void)c.execute("INSERT INTO t VALUES (?)", {a + b});
    return a + b;
  });
  EXPECT_EQ(add(db(), 2, 3), 5);
  EXPECT_FALSE(conn::get_connection(db())->in_transaction());

  // The insert succeeds before the throw, so the row 99 exists until the rollback removes it.
  auto failing = conn::with_transaction([](Connection& c) {
    (void)c.execute("INSERT INTO t VALUES (99)");
    throw std::runtime_error("boom");
  });
  LogCapture logs({"core.db.connection"});
  EXPECT_THROW(failing(db()), std::runtime_error);
  EXPECT_EQ(logs.messages("core.db.connection", spdlog::level::err),
            (std::vector<std::string>{"Error in database transaction: boom"}));

  // The UPDATE makes the connection open a transaction, which stays open until the explicit commit
  // below.
  auto update_only = conn::with_connection([](Connection& c) { (void)c.execute("UPDATE t SET x = x + 1"); });
  update_only(db());
  EXPECT_TRUE(conn::get_connection(db())->in_transaction()) << "with_connection issues no commit";
  conn::get_connection(db())->commit();
  // One row is left, the 5 from add, now raised to 6; the 99 was rolled back.
  EXPECT_EQ(conn::execute_query(db(), "SELECT x FROM t").fetchall().size(), 1u);
  EXPECT_EQ(conn::execute_query(db(), "SELECT x FROM t").fetchone()->operator[](0).as_int(), 6);
}

TEST_F(ConnectionTest, AnotherProcessHoldingTheWriteLockMeetsTheBusyTimeout) {
  (void)conn::execute_query(db(), "CREATE TABLE t (x)");
  EXPECT_EQ(conn::execute_query(db(), "PRAGMA busy_timeout").fetchone()->operator[](0).as_int(), 5000);
  // Another process takes the write lock and holds it until the test lets it go.
  auto hold_lock = [&](const std::string& name) {
    // The script creates the marker after its INSERT, so the file's presence proves that the write
    // lock is held. The release file then lets it commit.
    const auto marker = tmp() / ("locked-" + name);
    const auto release = tmp() / ("release-" + name);
    std::string script = "BEGIN IMMEDIATE;\nINSERT INTO t VALUES (0);\n.shell touch " + marker.string() +
                         "\n.shell while [ ! -e " + release.string() + " ]; do sleep 0.01; done\nCOMMIT;\n";
    quorvane::testing::write_file(tmp() / (name + ".sql"), script);
    // Runs on its own thread because the script does not end until the release file appears.
    auto cli = std::async(std::launch::async, [this, name] {
      return quorvane::testing::run_command("sqlite3 " + db() + " < " + (tmp() / (name + ".sql")).string() + " 2>&1");
    });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(marker)) << "the other process never took the write lock";
    return std::make_pair(std::move(cli), release);
  };

  // Held past the timeout: the insert waits, then fails as the engine's busy error.
  auto [cli, release] = hold_lock("long");
  // The release file is not written until after this block, so the insert has to wait out the
  // whole 5000 ms.
  try {
    (void)conn::execute_query(db(), "INSERT INTO t VALUES (1)");
    FAIL() << "insert went through a held write lock";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.primary_code(), SQLITE_BUSY);
    EXPECT_STREQ(e.what(), "database is locked");
  }
  EXPECT_FALSE(conn::get_connection(db())->in_transaction());
  quorvane::testing::write_file(release, "");
  EXPECT_EQ(cli.get().status, 0);

  // Let go while the insert waits: the insert goes through.
  auto [short_cli, short_release] = hold_lock("short");
  std::promise<void> inserting;
  auto insert = std::async(std::launch::async, [&] {
    // Signals just before the statement starts, so the release may come before or during the wait;
    // the insert must succeed in both cases.
    inserting.set_value();
    (void)conn::execute_query(db(), "INSERT INTO t VALUES (2)");
  });
  inserting.get_future().wait();
  quorvane::testing::write_file(short_release, "");
  EXPECT_NO_THROW(insert.get());
  EXPECT_EQ(short_cli.get().status, 0);
  // Three rows: a 0 from each of the two sqlite3 runs and the 2. The refused 1 is absent.
  EXPECT_EQ(conn::execute_query(db(), "SELECT COUNT(*) FROM t").fetchone()->operator[](0).as_int(), 3);
}

}  // namespace
}  // namespace quorvane::core::db
