/*
 * Checks how a SQLite database is copied to a backup file while it is in use, and how closing it
 * compacts it after deletions. Tests fill a settings table through a Database, call
 * backup_database() or close(), then judge the result from outside: row counts read by sqlite_cli,
 * file modes, captured log lines and the number of open connections. backup_database() reports a
 * refusal or failure in its result, with the message holding either the path written or the error
 * text. A second Connection to the same file plays the concurrent writer where a test needs a log
 * or a lock.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "core/db/base.h"
#include "core/db/db_test_support.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::LogCapture;
using quorvane::testing::read_file;
using quorvane::testing::sqlite_cli;
using quorvane::testing::write_file;
namespace fs = std::filesystem;

class BackupTest : public quorvane::testing::QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    // folder() is built on the base fixture's tmp(), so the base set-up has to run first.
    fs::create_directories(folder());
  }
  void TearDown() override {
    // Connections are closed before the base fixture is torn down, because the files they hold
    // open lie under its tmp().
    connection::close_all_connections();
    QuorvaneTest::TearDown();
  }
  fs::path folder() const { return tmp() / "data"; }
  std::string db_path() const { return (folder() / "prod-jobs.db").string(); }

  // Keys go on from where the last call stopped: add_rows(db, 3) gives k0 to k2, and a following
  // add_rows(db, 1) gives k3. Tests can therefore call it repeatedly without repeating a key, and
  // can work out which keys exist.
  void add_rows(Database& db, int n) {
    for (int i = 0; i < n; ++i, ++next_key_)
      (void)db.execute_query("INSERT INTO settings (key, value) VALUES (?, ?)", {"k" + std::to_string(next_key_), i});
  }
  int next_key_ = 0;
  // The integrity check prints its verdict on one line and the count follows on the next, so a
  // sound file with three rows gives "ok\n3\n". One comparison thus covers both the file's
  // structure and its content.
  static std::string cli_count(const std::string& file) {
    return sqlite_cli(file, "PRAGMA integrity_check; SELECT COUNT(*) FROM settings;").output;
  }
  // Lists files whose name has the ".partial-" mark of an unfinished copy. The iterator does not
  // enter subfolders, so a test has to pass the very folder its target lies in.
  static std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().find(".partial-") != std::string::npos) out.push_back(e.path().string());
    return out;
  }
};

// Checks "<stem>_backup_<local time now>[<suffix>]" and returns it.
void expect_stamped_name(const std::string& path, const std::string& stem, const std::string& suffix) {
  std::smatch m;
  auto name = fs::path(path).filename().string();
  // The dot in the suffix is escaped, so ".db" becomes "\.db" and matches only a real dot; the
  // stem goes into the pattern as it is and must hold no regex characters. A failed ASSERT here
  // leaves only this helper, and the calling test runs on.
  ASSERT_TRUE(std::regex_match(name, m, std::regex(stem + R"(_backup_(\d{8}_\d{6}))" + std::regex_replace(suffix, std::regex(R"(\.)"), R"(\.)"))))
      << name;
  std::tm tm{};
  strptime(m[1].str().c_str(), "%Y%m%d_%H%M%S", &tm);
  // Minus one lets mktime work out whether daylight saving applies. With the zero left by the
  // initialiser, a stamp taken in summer time would come out an hour off.
  tm.tm_isdst = -1;
  // The stamp has whole seconds and the clock moves on between the backup and this check, hence a
  // tolerance of three seconds.
  EXPECT_LE(std::abs(std::difftime(std::mktime(&tm), std::time(nullptr))), 3.0) << name;
}

TEST_F(BackupTest, TheTargetIsBesideTheDatabaseInAFolderOrTheGivenFile) {
  Database database(db_path());
  add_rows(database, 3);
  LogCapture logs({"core.db.base"});

  auto beside = database.backup_database();
  ASSERT_TRUE(beside.success) << beside.message;
  EXPECT_EQ(fs::path(beside.message).parent_path(), folder());
  expect_stamped_name(beside.message, "prod-jobs", ".db");
  EXPECT_EQ(cli_count(beside.message), "ok\n3\n");
  EXPECT_TRUE(logs.contains("core.db.base", spdlog::level::info, "Created database backup: " + beside.message));

  fs::create_directories(tmp() / "backups");
  auto in_folder = database.backup_database((tmp() / "backups").string());
  ASSERT_TRUE(in_folder.success) << in_folder.message;
  EXPECT_EQ(fs::path(in_folder.message).parent_path(), tmp() / "backups");
  expect_stamped_name(in_folder.message, "prod-jobs", ".db");

  const auto file = (tmp() / "backups" / "mine.sqlite").string();
  // The file that is already there is no database, so the count below can only be right if the
  // backup replaced it completely.
  write_file(file, "old content");
  auto as_file = database.backup_database(file);
  EXPECT_TRUE(as_file.success);
  EXPECT_EQ(as_file.message, file);
  EXPECT_EQ(cli_count(file), "ok\n3\n");

  // A folder that does not exist yet (its parent does) is taken as the file's name.
  const auto not_yet = (tmp() / "backups" / "new-folder").string();
  auto named = database.backup_database(not_yet);
  EXPECT_TRUE(named.success);
  EXPECT_TRUE(fs::is_regular_file(not_yet));
  EXPECT_TRUE(database.backup_database(std::string("")).success);

  // The thread's connection is open again afterwards, and the database still works.
  EXPECT_GE(connection::open_count(db_path()), 1);
  // Shows that a write through the same Database still works after several backups in a row.
  add_rows(database, 1);
  EXPECT_TRUE(leftovers(tmp() / "backups").empty());
}

TEST_F(BackupTest, ANameWithoutSuffixEndsWithTheStamp) {
  Database database((folder() / "prodjobs").string());
  auto result = database.backup_database();
  ASSERT_TRUE(result.success);
  // With no extension to split off, the whole file name is the stem and nothing follows the time.
  expect_stamped_name(result.message, "prodjobs", "");
}

TEST_F(BackupTest, DataStillInTheWriteAheadLogIsInTheBackup) {
  Database database(db_path());
  // These five rows are moved into the main file by the checkpoint that follows, which also
  // empties the log. Everything written later is then found in the log alone.
  add_rows(database, 5);
  (void)database.execute_query("PRAGMA wal_checkpoint(TRUNCATE)");
  // Another connection commits rows and keeps them in the log (no checkpoint).
  auto writer = Connection::open(db_path());
  (void)writer->execute("PRAGMA wal_autocheckpoint = 0");
  for (int i = 0; i < 200; ++i)
    (void)writer->execute("INSERT INTO settings (key, value) VALUES (?, ?)", {"w" + std::to_string(i), Blob(300, 7)});
  // Only committed rows can be seen by other connections, so the copy could not contain them
  // before this.
  writer->commit();
  // Guards the set-up: an empty log would mean the rows had reached the main file, and the test
  // would prove nothing.
  ASSERT_GT(fs::file_size(db_path() + "-wal"), 0u);

  // The main file on its own lacks them.
  fs::copy_file(db_path(), tmp() / "main-only.db");
  // The counter-check: a plain file copy has just the five checkpointed rows, so the 205 expected
  // below (5 + 200) must include those from the log.
  EXPECT_EQ(cli_count((tmp() / "main-only.db").string()), "ok\n5\n");

  auto result = database.backup_database((tmp() / "copy.db").string());
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(cli_count(result.message), "ok\n205\n");
  // The copy is complete as a single file and needs no log beside it.
  EXPECT_FALSE(fs::exists(tmp() / "copy.db-wal"));
  // The writer stays open until now because SQLite checkpoints the log when the last connection to
  // a file closes, which would move the rows into the main file too early.
  writer->close();
}

// Reads the mode of the path itself without following a symbolic link.
fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

// The file holds the password digest and the wrapped keys: it, its side files and every
// copy are the owner's alone, also where an earlier install left the database readable.
TEST_F(BackupTest, TheDatabaseItsSideFilesAndEveryBackupAreMadePrivate) {
  const mode_t umask_before = ::umask(022);  // what SQLite alone would make 0644
  Database database(db_path());
  add_rows(database, 2);
  // An open connection with committed rows and no automatic checkpoint keeps the -wal and -shm
  // files in place, so that their modes can be read in the loop below.
  auto writer = Connection::open(db_path());
  (void)writer->execute("PRAGMA wal_autocheckpoint = 0");
  (void)writer->execute("INSERT INTO settings (key, value) VALUES ('w', 1)");
  writer->commit();
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    ASSERT_TRUE(fs::exists(db_path() + suffix)) << suffix;
    EXPECT_EQ(mode_of(db_path() + suffix), fs::perms::owner_read | fs::perms::owner_write) << suffix;
  }
  writer->close();

  // Loosens the source to 0644, so a copy that simply took over the mode of its source would fail
  // the checks below.
  fs::permissions(db_path(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::create_directories(tmp() / "backups");
  const auto in_folder = database.backup_database((tmp() / "backups").string());
  const auto beside = database.backup_database();
  ASSERT_TRUE(in_folder.success && beside.success) << in_folder.message << beside.message;
  for (const auto& entry : fs::directory_iterator(tmp() / "backups"))
    EXPECT_EQ(mode_of(entry.path()), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
  for (const auto& entry : fs::directory_iterator(folder())) {
    // The database lies in this folder too and was just made readable on purpose, so only the
    // backups are looked at.
    if (entry.path().filename().string().find("_backup_") == std::string::npos) continue;
    EXPECT_EQ(mode_of(entry.path()), fs::perms::owner_read | fs::perms::owner_write) << entry.path();
  }
  ::umask(umask_before);
}

// A backup place the page names is absolute, and the copy never replaces a link, a fifo or
// a device, nor goes through a link into the folder it points to.
TEST_F(BackupTest, RefusesRelativePlacesAndTargetsThatAreNoRegularFileOrFolder) {
  Database database(db_path());
  add_rows(database, 1);
  write_file(tmp() / "elsewhere.db", "kept");
  fs::create_symlink(tmp() / "elsewhere.db", tmp() / "link.db");
  // Opening a fifo can block until its other end is opened, so the target's type has to be found
  // out before anything is written to it.
  ASSERT_EQ(::mkfifo((tmp() / "fifo.db").c_str(), 0600), 0);
  fs::create_directories(tmp() / "real backups");
  fs::create_symlink(tmp() / "real backups", tmp() / "backups link");
  const std::string link = (tmp() / "link.db").string();
  const std::string fifo = (tmp() / "fifo.db").string();
  const std::string folder_link = (tmp() / "backups link").string();
  // A trailing slash makes the system follow a link to its folder, so the spellings with "/" and
  // "//" check that the link is still recognised. Endings in "/." and "/.." get an error of their
  // own, and each message quotes the place exactly as it was given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"backups", "The path must be absolute: 'backups'"},
      {"copy.db", "The path must be absolute: 'copy.db'"},
      {link, "The target exists and is not a regular file: '" + link + "'"},
      {fifo, "The target exists and is not a regular file: '" + fifo + "'"},
      {"/dev/null", "The target exists and is not a regular file: '/dev/null'"},
      {folder_link, "The target exists and is not a regular file: '" + folder_link + "'"},
      {folder_link + "/", "The target exists and is not a regular file: '" + folder_link + "/'"},
      {folder_link + "//", "The target exists and is not a regular file: '" + folder_link + "//'"},
      {folder_link + "/.", "The path must name its target itself: '" + folder_link + "/.'"},
      {folder_link + "/..", "The path must name its target itself: '" + folder_link + "/..'"},
  };
  for (const auto& [place, error] : cases) {
    const auto result = database.backup_database(place);
    EXPECT_FALSE(result.success) << place;
    EXPECT_EQ(result.message, "Error creating database backup: " + error);
  }
  // After all the refusals the link is still a link, the file behind it is unchanged, and neither
  // the working directory nor the linked folder has received a copy.
  EXPECT_TRUE(fs::is_symlink(tmp() / "link.db"));
  EXPECT_EQ(read_file(tmp() / "elsewhere.db"), "kept");
  EXPECT_FALSE(fs::exists(fs::current_path() / "copy.db"));
  EXPECT_TRUE(fs::is_empty(tmp() / "real backups"));
  EXPECT_TRUE(leftovers(tmp()).empty());

  // The folder itself, named with or without a closing slash, takes the copy.
  for (const std::string place : {tmp() / "real backups", tmp() / "real backups/"}) {
    const auto result = database.backup_database(place);
    ASSERT_TRUE(result.success) << place << result.message;
    EXPECT_EQ(fs::path(result.message).parent_path(), tmp() / "real backups");
    // Removing the copy lets the second spelling of the folder start from an empty one as well.
    fs::remove(result.message);
  }
}

// Where the thread waits in the kernel, as /proc tells ("hrtimer_nanosleep" while it sleeps).
std::string waiting_in(pid_t tid) {
  // Needs the kernel's thread id, as gettid() returns it. If the file cannot be read the result is
  // an empty string, which the caller's loop treats as not sleeping yet.
  std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string where;
  std::getline(wchan, where);
  return where;
}

TEST_F(BackupTest, ACopyMeetingAnotherWritersLockWaitsAndTakesWhatItCommitted) {
  {
    Database database(db_path());
    add_rows(database, 5);
  }
  // The writer below wants the file for itself, so no connection left over from the set-up may
  // still hold it.
  connection::close_all_connections();
  // Another connection keeps the file locked while it writes.
  auto writer = Connection::open(db_path());
  (void)writer->execute("PRAGMA locking_mode = EXCLUSIVE");
  (void)writer->execute("INSERT INTO settings (key, value) VALUES ('w1', 1)");
  // In exclusive locking mode a commit does not release the file lock, so the copy started below
  // is certain to meet it.
  writer->commit();

  const std::string target = (tmp() / "copy.db").string();
  // Zero means the copying thread has not started yet; the thread stores its own id here for the
  // main thread to watch.
  std::atomic<pid_t> copier{0};
  // The async policy forces a real second thread. A deferred task would not run until get(), after
  // the writer had already closed.
  auto copy = std::async(std::launch::async, [&] {
    copier = ::gettid();
    connection::copy_database(db_path(), target);
  });
  // The copy meets the lock and sleeps between its tries; then the writer finishes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  // Polls until the copier is seen sleeping, and gives up after four seconds so that the test
  // cannot hang.
  while (!(copier != 0 && waiting_in(copier) == "hrtimer_nanosleep") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A wait of zero seconds only asks for the state: timeout means that the copy is still running.
  EXPECT_EQ(copy.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the copy did not wait for the lock";
  (void)writer->execute("INSERT INTO settings (key, value) VALUES ('w2', 2)");
  writer->commit();
  // Closing releases the lock, and the waiting copy can go ahead.
  writer->close();

  // get() rethrows whatever copy_database() threw in the other thread.
  EXPECT_NO_THROW(copy.get());
  // Seven rows are the five from the set-up, w1, and w2, which was committed while the copy was
  // already waiting.
  EXPECT_EQ(cli_count(target), "ok\n7\n");
  EXPECT_TRUE(leftovers(tmp()).empty());
}

TEST_F(BackupTest, FailuresAreAnsweredNotThrownAndLeaveNothingBehind) {
  Database database(db_path());
  add_rows(database, 2);
  const std::string missing_parent = (tmp() / "no" / "such" / "b.db").string();
  auto result = database.backup_database(missing_parent);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Error creating database backup: [Errno 2] No such file or directory: '" +
                                missing_parent + "'");
  // The missing parent folders are not created on the way to the failure.
  EXPECT_FALSE(fs::exists(tmp() / "no"));
  // A backup closes the calling thread's connection and, when it fails, does not reopen it. The
  // next query opens a new one, as add_rows below shows.
  EXPECT_EQ(connection::open_count(db_path()), 0) << "the thread's connection stays closed after a failure";

  // The database file and its side files are never overwritten by a backup.
  add_rows(database, 1);
  auto before = read_file(db_path());
  // The last spelling reaches the database through "/./", so comparing the path strings as given
  // would not be enough to recognise it.
  for (const auto& target : {db_path(), db_path() + "-wal", db_path() + "-shm",
                             (folder() / "." / "prod-jobs.db").string()}) {
    auto refused = database.backup_database(target);
    EXPECT_FALSE(refused.success) << target;
    EXPECT_NE(refused.message.find("Error creating database backup: Refusing"), std::string::npos) << refused.message;
  }
  // Two rows from the start and one added after the first failure are all still there.
  EXPECT_EQ(cli_count(db_path()), "ok\n3\n");
  EXPECT_TRUE(leftovers(folder()).empty());
}

TEST_F(BackupTest, CloseCompactsOnlyAfterDeletions) {
  Database database(db_path());
  add_rows(database, 50);
  LogCapture logs({"core.db.base"});
  database.close();
  auto tid = std::to_string(current_thread_id());
  // Comparing the whole list, not just searching it, proves that no compaction was logged when
  // nothing had been deleted.
  EXPECT_EQ(logs.messages("core.db.base"), (std::vector<std::string>{"Closing database connection in thread " + tid}));
  EXPECT_EQ(connection::open_count(db_path()), 0);

  (void)database.execute_query("DELETE FROM settings WHERE key LIKE 'k1%'");
  logs.clear();
  database.close();
  // The order counts: the closing line is logged first, then the compaction.
  const std::vector<std::string> compacting = {"Closing database connection in thread " + tid,
                                               "Detected deletions this session; attempting VACUUM to shrink DB"};
  EXPECT_EQ(logs.messages("core.db.base"), compacting);
  EXPECT_FALSE(fs::exists(db_path() + "-wal")) << "the log was checkpointed and the last connection closed";

  // The mark is never cleared: a second close opens a connection just to compact again.
  logs.clear();
  database.close();
  EXPECT_EQ(logs.messages("core.db.base"), compacting);
  EXPECT_EQ(connection::open_count(db_path()), 0);
  // The pattern 'k1%' matches k1 and k10 to k19, eleven of the fifty keys, which leaves 39.
  EXPECT_EQ(cli_count(db_path()), "ok\n39\n");
}

TEST_F(BackupTest, AVacuumThatMeetsAnotherWriterIsOnlyAWarning) {
  Database database(db_path());
  add_rows(database, 5);
  (void)database.execute_query("DELETE FROM settings WHERE key = 'k0'");
  // Opened after the deletion, since the open write transaction started next would have blocked
  // that as well. VACUUM needs the write lock this connection then holds.
  auto other = Connection::open(db_path());
  (void)other->execute("BEGIN IMMEDIATE");
  (void)other->execute("INSERT INTO settings (key) VALUES ('pending')");
  LogCapture logs({"core.db.base"});
  EXPECT_NO_THROW(database.close());
  // Only warnings are compared, so the usual closing lines do not matter here. The end of the text
  // is SQLite's own message for a busy database.
  EXPECT_EQ(logs.messages("core.db.base", spdlog::level::warn),
            (std::vector<std::string>{"VACUUM skipped/failed: database is locked"}));
  // Ends the transaction, which drops the pending row and releases the lock.
  other->rollback();
}

}  // namespace
}  // namespace quorvane::core::db
