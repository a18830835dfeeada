// The data folder's layout, the program's folders and assets, the adoption of a database
// kept beside the program, log clean-up and the first-run marker.
#include "utils/data_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "utils/data_dir_fixture.h"

namespace quorvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

class DataDirLayout : public DataDirTest {};

TEST_F(DataDirLayout, FirstStartCreatesPrivateFoldersAndVersionFile) {
  // Asking for the logs folder prepares the data folder and its version file on the way, but not
  // db, which appears only once initialize_data_dir() is called.
  const std::string logs = utils::get_logs_dir();

  EXPECT_EQ(logs, (data_dir() / "logs").string());
  EXPECT_EQ(read_file(data_dir() / "version.txt"), "2.07.1");
  EXPECT_EQ(mode_of(data_dir()), fs::perms::owner_all);
  EXPECT_EQ(mode_of(data_dir() / "logs"), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(data_dir() / "db"));

  EXPECT_EQ(utils::initialize_data_dir(), data_dir().string());
  EXPECT_EQ(mode_of(data_dir() / "db"), fs::perms::owner_all);
  EXPECT_THAT(logged("INFO utils.data_dir: Initializing data directory: " + data_dir().string()), SizeIs(1));
}

TEST_F(DataDirLayout, ExistingFoldersAndVersionFileAreLeftAsTheyAre) {
  fs::create_directories(data_dir() / "logs");
  // 0755 is wider than the 0700 given to new folders, so tightening an existing folder would show
  // in the last check.
  fs::permissions(data_dir(), fs::perms(0755));
  // The older version and the line break at the end both differ from what the program writes, so a
  // rewritten file would not match.
  write_file(data_dir() / "version.txt", "1.0.0\n");

  EXPECT_EQ(utils::get_data_dir(), data_dir().string());
  utils::initialize_data_dir();

  EXPECT_EQ(read_file(data_dir() / "version.txt"), "1.0.0\n");
  EXPECT_EQ(mode_of(data_dir()), fs::perms(0755));
}

TEST_F(DataDirLayout, WindowsDataFolderIsUnderAppData) {
  fs::path roaming = use_windows();
  EXPECT_EQ(utils::get_data_dir(), (roaming / "quorvane").string());
  EXPECT_EQ(read_file(roaming / "quorvane" / "version.txt"), "2.07.1");
  // The folder used on other systems must not appear as a by-product.
  EXPECT_FALSE(fs::exists(home() / ".config"));
}

TEST_F(DataDirLayout, WithoutAppDataOrHomeNothingIsCreated) {
  use_windows();
  // A missing APPDATA and an empty one are treated alike. Each call throws anew, so a failed first
  // request is not remembered as an answer.
  facts->environment.erase("APPDATA");
  EXPECT_THROW(utils::get_data_dir(), std::exception);
  facts->environment["APPDATA"] = "";
  EXPECT_THROW(utils::get_data_dir(), std::exception);

  facts->windows = false;
  facts->home.reset();
  EXPECT_THROW(utils::get_data_dir(), std::exception);

  // The error has to come before the first write, so neither a folder nor a lock file may be left
  // in either place.
  EXPECT_TRUE(fs::is_empty(root() / "AppData" / "Roaming"));
  EXPECT_TRUE(fs::is_empty(home()));
}

TEST_F(DataDirLayout, FileWhereAFolderBelongsIsAnErrorAndStaysUntouched) {
  write_file(data_dir(), "not a folder");
  EXPECT_THROW(utils::get_data_dir(), std::exception);
  EXPECT_EQ(read_file(data_dir()), "not a folder");

  // The second half moves the obstacle one level down: the data folder itself is fine, and the
  // file stands where logs belongs.
  fs::remove(data_dir());
  write_file(data_dir() / "logs", "a file");
  EXPECT_THROW(utils::get_logs_dir(), std::exception);
  EXPECT_EQ(read_file(data_dir() / "logs"), "a file");
}

TEST_F(DataDirLayout, ReadOnlyDataFolderFailsClearly) {
  fs::create_directories(data_dir());
  // 0500 allows listing and entering the folder but not creating files in it, so the first step
  // that fails is writing version.txt.
  fs::permissions(data_dir(), fs::perms(0500));
  PermissionsEnforced enforced;
  try {
    utils::get_data_dir();
    FAIL() << "a read-only data folder without version.txt cannot be prepared";
  } catch (const std::exception& e) {
    // The message has to name the file, so that a user can tell which place is not writable.
    EXPECT_THAT(e.what(), HasSubstr("version.txt"));
  }
}

TEST_F(DataDirLayout, ConcurrentCallsAgreeOnTheFolder) {
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so no lock is needed. The index is captured by value because the loop goes on
  // changing it.
  std::vector<std::string> answers(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&answers, i] { answers[i] = utils::get_logs_dir(); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, (data_dir() / "logs").string());
  // The threads may all find version.txt missing at first. The text must still be whole and
  // written once, not repeated or cut.
  EXPECT_EQ(read_file(data_dir() / "version.txt"), "2.07.1");
}

TEST_F(DataDirLayout, ProgramFoldersAreTheExecutablesFolder) {
  EXPECT_EQ(utils::get_base_path(), (root() / "app").string());
  EXPECT_EQ(utils::get_exe_dir(), (root() / "app").string());

  // A relative program path is resolved against the working directory: work plus bin/quorvane
  // gives work/bin as the program's folder.
  facts->program = "bin/quorvane";
  facts->cwd = root() / "work";
  EXPECT_EQ(utils::get_base_path(), (root() / "work" / "bin").string());
}

TEST_F(DataDirLayout, AssetLookupOrderAndMissingAsset) {
  const fs::path app = root() / "app";
  // The place searched later is filled first. Once the same name also exists in assets, the answer
  // has to change, which shows the order of the two.
  write_file(app / "webui" / "assets" / "favicon.ico", "icon");
  EXPECT_EQ(utils::get_asset_path("favicon.ico"), (app / "webui" / "assets" / "favicon.ico").string());

  write_file(app / "assets" / "favicon.ico", "icon");
  EXPECT_EQ(utils::get_asset_path("favicon.ico"), (app / "assets" / "favicon.ico").string());

  // Only existence is checked, so a folder with the asked name is returned too.
  fs::create_directories(app / "assets" / "folder.png");
  EXPECT_EQ(utils::get_asset_path("folder.png"), (app / "assets" / "folder.png").string());

  // The assets folder inside the data folder is not searched, so this file counts as missing
  // although it exists.
  write_file(data_dir() / "assets" / "only_in_data.png", "x");
  EXPECT_EQ(utils::get_asset_path("only_in_data.png"), std::nullopt);
  EXPECT_THAT(logged("WARNING utils.data_dir: Asset not found: only_in_data.png"), SizeIs(1));
  // Across the whole test only the failed lookup warns; the successful ones before it log nothing
  // of the kind.
  EXPECT_THAT(logged("Asset not found"), SizeIs(1));
}

TEST_F(DataDirLayout, ExportFolderIsTheDesktop) {
  EXPECT_EQ(utils::get_export_dir(), (home() / "Desktop").string());
  // Only the path is worked out. Creating the folder is not part of the lookup.
  EXPECT_FALSE(fs::exists(home() / "Desktop"));
}

TEST_F(DataDirLayout, FirstRunMarker) {
  // Asking does not write the marker. Only mark_first_run_completed() does, so the answer stays
  // true until that call.
  EXPECT_TRUE(utils::check_first_run());
  utils::mark_first_run_completed();
  EXPECT_FALSE(utils::check_first_run());
  const std::string text = read_file(data_dir() / ".first_run_completed");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(First run completed at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)")))
      << text;
}

TEST_F(DataDirLayout, CleanTempFilesKeepsTheFiveNewestLogs) {
  const fs::path logs = data_dir() / "logs";
  const auto now = fs::file_time_type::clock::now();
  // run0 is the newest and each further file is one hour older, so run0 to run4 are the five to
  // keep, and run5 and run6 have to go.
  for (int i = 0; i < 7; ++i) {
    fs::path file = logs / ("run" + std::to_string(i) + ".log");
    write_file(file, "x");
    fs::last_write_time(file, now - std::chrono::hours(i));
  }
  // Only names ending in lower-case .log take part. If this newest file counted, run4 would drop
  // out of the five; if OLD.LOG counted, it would be removed as the oldest.
  write_file(logs / "webui.log.1", "x");
  write_file(logs / "OLD.LOG", "x");
  fs::last_write_time(logs / "OLD.LOG", now - std::chrono::hours(100));

  utils::clean_temp_files();

  for (int i = 0; i < 5; ++i) EXPECT_TRUE(fs::exists(logs / ("run" + std::to_string(i) + ".log"))) << i;
  EXPECT_FALSE(fs::exists(logs / "run5.log"));
  EXPECT_FALSE(fs::exists(logs / "run6.log"));
  EXPECT_TRUE(fs::exists(logs / "webui.log.1"));
  EXPECT_TRUE(fs::exists(logs / "OLD.LOG"));
  EXPECT_THAT(logged("DEBUG utils.data_dir: Removed old log file: run6.log"), SizeIs(1));
}

TEST_F(DataDirLayout, CleanTempFilesPassesOverWhatItCannotRemove) {
  const fs::path logs = data_dir() / "logs";
  const auto now = fs::file_time_type::clock::now();
  // Five new logs use up the number that is kept, so both older entries below are due for removal.
  for (int i = 0; i < 5; ++i) write_file(logs / ("new" + std::to_string(i) + ".log"), "x");
  // A folder ending in .log is treated as a log by its name, but it cannot be removed as one. The
  // error is logged and old.log, which is older still, has to be removed all the same.
  fs::create_directories(logs / "stuck.log");
  fs::last_write_time(logs / "stuck.log", now - std::chrono::hours(10));
  write_file(logs / "old.log", "x");
  fs::last_write_time(logs / "old.log", now - std::chrono::hours(20));

  utils::clean_temp_files();

  EXPECT_TRUE(fs::is_directory(logs / "stuck.log"));
  EXPECT_FALSE(fs::exists(logs / "old.log"));
  EXPECT_THAT(logged("ERROR utils.data_dir: Failed to remove old log file stuck.log: "), SizeIs(1));
}

TEST_F(DataDirLayout, CleanTempFilesWithoutLogsFolderCreatesNothing) {
  utils::clean_temp_files();
  // A clean-up before the first log is written must not create the folder it looks for.
  EXPECT_FALSE(fs::exists(data_dir() / "logs"));
}

// The database beside the program (the executable's folder, which is also the program
// root folder in this build) is adopted only while db holds no database of that name.
class DatabaseAdoption : public DataDirTest {
 protected:
  fs::path beside_program() const { return root() / "app" / "prod-jobs.db"; }
  fs::path adopted() const { return data_dir() / "db" / "prod-jobs.db"; }
};

// Adoption copies, checks the copy and leaves the source alone. The side file written here is not
// taken along, and the copy keeps the time of its source.
TEST_F(DatabaseAdoption, ValidDatabaseIsCopiedAndStaysWhereItWas) {
  make_database(beside_program(), "legacy");
  write_file(fs::path(beside_program().string() + "-wal"), "wal");

  EXPECT_EQ(utils::get_db_path("prod-jobs.db"), adopted().string());

  EXPECT_EQ(database_note(adopted()), "legacy");
  EXPECT_EQ(database_note(beside_program()), "legacy");
  EXPECT_FALSE(fs::exists(adopted().string() + "-wal"));
  EXPECT_EQ(fs::last_write_time(adopted()), fs::last_write_time(beside_program()));
  EXPECT_THAT(logged("INFO utils.data_dir: Found legacy database at " + beside_program().string() + ", migrating to " +
                     adopted().string()),
              SizeIs(1));
  EXPECT_THAT(logged("INFO utils.data_dir: Successfully migrated database to " + adopted().string()), SizeIs(1));
}

TEST_F(DatabaseAdoption, NothingIsCopiedOverAnExistingDatabaseOrWithoutTheCheck) {
  make_database(beside_program(), "legacy");
  make_database(adopted(), "current");
  EXPECT_EQ(utils::get_db_path("prod-jobs.db"), adopted().string());
  EXPECT_EQ(database_note(adopted()), "current");

  // With the adopted place empty again, only the second argument can hold the copy back. The db
  // folder is still created, so the returned path can be used to make a new database.
  fs::remove(adopted());
  EXPECT_EQ(utils::get_db_path("prod-jobs.db", false), adopted().string());
  EXPECT_TRUE(fs::is_directory(data_dir() / "db"));
  EXPECT_FALSE(fs::exists(adopted()));
  EXPECT_THAT(logged("Found legacy database"), SizeIs(0));
}

TEST_F(DatabaseAdoption, InvalidFileIsTriedTwiceAndRemoved) {
  // 4096 times the same letter has no SQLite header, so the file can be copied but fails the check
  // that follows.
  write_file(beside_program(), std::string(4096, 'x'));

  // The path is returned although the adoption failed, so the caller gets the place for a new
  // database instead of an error.
  EXPECT_EQ(utils::get_db_path("prod-jobs.db"), adopted().string());

  EXPECT_FALSE(fs::exists(adopted()));
  EXPECT_EQ(read_file(beside_program()), std::string(4096, 'x'));
  // The executable's folder and the program root are both searched. Here they are the same folder,
  // so the one file is found, copied and refused twice.
  EXPECT_THAT(logged("INFO utils.data_dir: Found legacy database at"), SizeIs(2));
  EXPECT_THAT(logged("ERROR utils.data_dir: Migrated database is invalid: file is not a database"), SizeIs(2));
}

TEST_F(DatabaseAdoption, FolderCandidateFailsToCopy) {
  // A folder with the database's name is found like a file, but the copy itself fails, so the
  // message differs from that for an invalid database. It also appears twice, once for each place
  // searched.
  fs::create_directories(beside_program());
  EXPECT_EQ(utils::get_db_path("prod-jobs.db"), adopted().string());
  EXPECT_FALSE(fs::exists(adopted()));
  EXPECT_THAT(logged("ERROR utils.data_dir: Failed to migrate database: "), SizeIs(2));
}

TEST_F(DatabaseAdoption, CopyCutShortOnAFullDiskLeavesNoDatabase) {
  make_database(beside_program(), "legacy", 2'000'000);
  // The data folder and version.txt are prepared before the limit applies, so the copy of the
  // database is what runs into it.
  utils::get_data_dir();
  {
    DiskFull full(256 * 1024);
    EXPECT_EQ(utils::get_db_path("prod-jobs.db"), adopted().string());
  }
  EXPECT_FALSE(fs::exists(adopted()));
  // Stricter than the check above: a partly written file under another name would be found here
  // too.
  EXPECT_TRUE(fs::is_empty(data_dir() / "db"));
  EXPECT_THAT(logged("ERROR utils.data_dir: Failed to migrate database: "), SizeIs(2));
  EXPECT_EQ(database_note(beside_program()), "legacy");
}

}  // namespace
}  // namespace quorvane::testing
