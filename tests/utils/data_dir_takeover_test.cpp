// Takeover of an earlier install found beside the data folder in the roaming folder:
// the choice of install, the full takeover, and the database takeover with its size rule.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "utils/data_dir.h"
#include "support/child_process.h"
#include "utils/data_dir_fixture.h"

namespace quorvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The members are public because the ChoiceCase lambdas, which are not members of the fixture,
// call install() and sized() and read roaming through a reference.
class Takeover : public DataDirTest {
 public:
  // The base fixture is prepared before use_windows() is called, and the folder that call returns
  // is the root of every path the helpers below build.
  void SetUp() override {
    DataDirTest::SetUp();
    roaming = use_windows();
  }

  // Built from roaming at each call, so a test that points roaming at another folder, as the child
  // process further down does, gets matching paths at once.
  fs::path current() const { return roaming / "quorvane"; }
  fs::path marker() const { return current() / ".migrated_from_legacy"; }

  // An earlier install named `name` whose files say who it is.
  fs::path install(const std::string& name) {
    // Calling this again with the same name only rewrites who.txt with the same text, so a case
    // can put several databases into one install by repeating install("A").
    fs::path dir = roaming / name;
    write_file(dir / "who.txt", name);
    return dir;
  }

  // Which install a full takeover copied, or "" when none was.
  std::string taken_over() const {
    return fs::exists(current() / "who.txt") ? read_file(current() / "who.txt") : std::string();
  }

  // The content is filler, not a SQLite database. This suits tests that look only at sizes and
  // presence; where the content is read back through database_note(), make_database() is used
  // instead.
  static void sized(const fs::path& path, std::size_t bytes) { write_file(path, std::string(bytes, 'd')); }

  fs::path roaming;
};

TEST_F(Takeover, MarkerOfAnyKindStopsEverything) {
  // This install would qualify for a takeover, so only the marker can be what stops it.
  sized(install("Earlier") / "db" / "prod-jobs.db", 100);
  for (bool as_folder : {false, true}) {
    // Clears the marker of the round before, which has the other kind and the same path.
    fs::remove_all(current());
    if (as_folder) fs::create_directories(marker());
    else write_file(marker(), "");

    EXPECT_FALSE(utils::migrate_old_data_directory());
    EXPECT_FALSE(fs::exists(current() / "who.txt"));
  }
  // The log gathers the lines of both rounds: one line for the marker file, one for the marker
  // folder. The next check shows that nothing else was logged.
  EXPECT_THAT(logged("DEBUG utils.data_dir: Migration already completed (marker exists)"), SizeIs(2));
  EXPECT_THAT(log_lines(), SizeIs(2));
}

struct ChoiceCase {
  const char* name;
  std::function<void(Takeover&)> build;  // lays out the installs under the roaming folder
  std::string winner;                     // "" when no install qualifies
};
// GoogleTest finds this overload by argument lookup and prints the case name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class TakeoverChoice : public Takeover, public ::testing::WithParamInterface<ChoiceCase> {};

// The weight of an install is the size of db/prod-jobs.db when it has one, and otherwise the sum
// of its other .db files. The heaviest install is taken over, and the return value has to agree
// with whether one was found.
TEST_P(TakeoverChoice, LargestMainDatabaseWins) {
  GetParam().build(*this);
  const bool took = utils::migrate_old_data_directory();
  EXPECT_EQ(taken_over(), GetParam().winner);
  EXPECT_EQ(took, !GetParam().winner.empty());
  if (GetParam().winner.empty()) {
    // When no install qualifies, no marker is written, so the search is not recorded as a finished
    // takeover.
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_THAT(log_lines(), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeoverChoice,
    ::testing::Values(
        ChoiceCase{"MainDatabaseAgainstSumOfOthers",
                   [](Takeover& t) {
                     // A weighs 300 through its main database. B has no main one, so its other
                     // file counts with 500, and 500 beats 300.
                     t.sized(t.install("A") / "db" / "prod-jobs.db", 300);
                     t.sized(t.install("B") / "db" / "x.db", 500);
                   },
                   "B"},
        ChoiceCase{"MainDatabaseAloneGivesTheWeight",
                   [](Takeover& t) {
                     // A has a main database, so its weight is those 10 bytes and the 3,000,000 of
                     // big.db do not count. B wins with 500.
                     t.sized(t.install("A") / "db" / "prod-jobs.db", 10);
                     t.sized(t.install("A") / "db" / "big.db", 3'000'000);
                     t.sized(t.install("B") / "db" / "x.db", 500);
                   },
                   "B"},
        ChoiceCase{"OtherDatabasesAreSummed",
                   [](Takeover& t) {
                     // Neither install has a main database. A weighs 300 + 300 = 600 against 500
                     // for B, although the largest single file is in B.
                     t.sized(t.install("A") / "db" / "one.db", 300);
                     t.sized(t.install("A") / "db" / "two.db", 300);
                     t.sized(t.install("B") / "db" / "x.db", 500);
                   },
                   "A"},
        ChoiceCase{"NotInstalls",
                   [](Takeover& t) {
                     // Each of these lines misses one condition: the suffix is matched in lower
                     // case, a write-ahead log alone is no database, db has to be a folder, the
                     // database has to lie inside it, a loose file is no install, and the data
                     // folder itself is no candidate.
                     t.sized(t.install("Upper") / "db" / "data.DB", 900);
                     t.sized(t.install("WalOnly") / "db" / "prod-jobs.db-wal", 900);
                     t.sized(t.install("DbIsAFile") / "db", 900);
                     t.sized(t.install("NoDb") / "prod-jobs.db", 900);
                     t.sized(t.roaming / "loose.db", 900);
                     t.sized(t.roaming / "quorvane" / "db" / "prod-jobs.db", 900);
                   },
                   ""},
        ChoiceCase{"FolderNamedLikeADatabaseCounts",
                   [](Takeover& t) { fs::create_directories(t.install("Odd") / "db" / "folder.db"); }, "Odd"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Takeover, EqualWeightsGoToTheFirstListed) {
  sized(install("First") / "db" / "prod-jobs.db", 400);
  sized(install("Second") / "db" / "prod-jobs.db", 400);
  sized(install("Third") / "db" / "prod-jobs.db", 400);
  // The order in which a file system lists a folder is not fixed, so the expected winner is read
  // from it, not assumed to be "First". It is read before the takeover adds entries of its own to
  // the roaming folder.
  std::string first_listed = listing(roaming).front();

  EXPECT_TRUE(utils::migrate_old_data_directory());
  EXPECT_EQ(taken_over(), first_listed);
}

TEST_F(Takeover, UnreadableInstallDropsEveryCandidate) {
  // By weight this install would win easily, 5000 against 10, so a result of false can only come
  // from the unreadable one beside it.
  sized(install("Big") / "db" / "prod-jobs.db", 5000);
  sized(install("Locked") / "db" / "prod-jobs.db", 10);
  // Without permissions the db folder cannot be listed, so the weight of this install cannot be
  // found out. The search then gives up as a whole and does not go on with the installs it could
  // read.
  fs::permissions(roaming / "Locked" / "db", fs::perms::none);
  {
    // Permission bits do not hold back a process running as root, so the call is made inside this
    // scope.
    PermissionsEnforced enforced;
    EXPECT_FALSE(utils::migrate_old_data_directory());
  }
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_THAT(log_lines(), IsEmpty());
}

// A key file planted in an earlier install would become the escrow key of every value
// sealed afterwards: the takeover leaves it behind and says so.
TEST_F(Takeover, FullTakeoverLeavesTheSupportKeyFileBehind) {
  const fs::path old_dir = install("Earlier");
  make_database(old_dir / "db" / "prod-jobs.db", "earlier data");
  // Three files mark out the rule: the key is left behind only at assets/support_public_key.pem,
  // while another file in assets and a file of the same name at the top of the install are copied.
  write_file(old_dir / "assets" / "support_public_key.pem", "planted key");
  write_file(old_dir / "assets" / "logo.png", "png");
  write_file(old_dir / "support_public_key.pem", "not in the assets folder");

  EXPECT_TRUE(utils::migrate_old_data_directory());
  EXPECT_FALSE(fs::exists(current() / "assets" / "support_public_key.pem"));
  EXPECT_EQ(read_file(current() / "assets" / "logo.png"), "png");
  EXPECT_EQ(read_file(current() / "support_public_key.pem"), "not in the assets folder");
  EXPECT_THAT(logged("WARNING utils.data_dir: Not taking over " + (old_dir / "assets" / "support_public_key.pem").string() +
                     ": the support key stays the program's own"),
              SizeIs(1));
}

TEST_F(Takeover, FullTakeoverCopiesTheWholeInstallAndWritesTheMarker) {
  const fs::path old_dir = install("Earlier");
  make_database(old_dir / "db" / "prod-jobs.db", "earlier data");
  write_file(old_dir / "db" / "prod-jobs.db-wal", "wal bytes");
  write_file(old_dir / "assets" / "nested" / "logo.png", "png");
  write_file(old_dir / "version.txt", "1.9");
  // Set back by 48 hours so that a copy which did not carry the time over would show: its own time
  // would be about now and differ from the source.
  fs::last_write_time(old_dir / "version.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));

  EXPECT_TRUE(utils::migrate_old_data_directory());

  EXPECT_EQ(database_note(current() / "db" / "prod-jobs.db"), "earlier data");
  EXPECT_EQ(read_file(current() / "db" / "prod-jobs.db-wal"), "wal bytes");
  EXPECT_EQ(read_file(current() / "assets" / "nested" / "logo.png"), "png");
  EXPECT_EQ(read_file(current() / "version.txt"), "1.9");
  EXPECT_EQ(fs::last_write_time(current() / "version.txt"), fs::last_write_time(old_dir / "version.txt"));
  EXPECT_EQ(mode_of(current()), fs::perms::owner_all);
  // The takeover copies and does not move, so the earlier install can still be used afterwards.
  EXPECT_EQ(database_note(old_dir / "db" / "prod-jobs.db"), "earlier data");

  // The marker names the source folder and the time of the takeover. The six digits of the
  // fraction may be absent, and the line ends in CR LF.
  const std::string marker_text = read_file(marker());
  EXPECT_TRUE(std::regex_match(
      marker_text, std::regex("Migrated from " + old_dir.string() + R"( on \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\r\n)")))
      << marker_text;
  // ElementsAre allows exactly these two lines in this order, so a warning or a repeated message
  // would fail the test as well.
  EXPECT_THAT(log_lines(), ElementsAre(HasSubstr("INFO utils.data_dir: Migrating data directory: " + old_dir.string() +
                                                 " -> " + current().string()),
                                       HasSubstr("INFO utils.data_dir: Data directory migration completed successfully")));

  // The marker written by the first call now stops the second one, which adds a single line to the
  // log.
  EXPECT_FALSE(utils::migrate_old_data_directory());
  EXPECT_THAT(logged("Migration already completed"), SizeIs(1));
}

TEST_F(Takeover, FullTakeoverCutShortLeavesNoHalfDataFolder) {
  const fs::path old_dir = install("Earlier");
  make_database(old_dir / "db" / "prod-jobs.db", "earlier data", 2'000'000);
  {
    // The limit is 262,144 bytes and the database takes about 2,000,000, so the copy breaks off in
    // the middle of the file.
    DiskFull full(256 * 1024);
    EXPECT_FALSE(utils::migrate_old_data_directory());
  }
  // The whole folder has to be gone, not just the broken database. A half-filled one would pass
  // for a data folder in use at the next start, and the full takeover checked below would not
  // happen.
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_THAT(logged("ERROR utils.data_dir: Failed to migrate data directory: "), SizeIs(1));
  EXPECT_EQ(database_note(old_dir / "db" / "prod-jobs.db"), "earlier data");

  // The next start tries the whole takeover again.
  EXPECT_TRUE(utils::migrate_old_data_directory());
  EXPECT_EQ(database_note(current() / "db" / "prod-jobs.db"), "earlier data");
}

struct NeedCase {
  const char* name;
  std::size_t legacy_main;  // bytes of the earlier install's prod-jobs.db
  std::size_t current_main;  // bytes of the data folder's prod-jobs.db
  bool replaced;
};
void PrintTo(const NeedCase& c, std::ostream* os) { *os << c.name; }

class DatabaseTakeoverNeed : public Takeover, public ::testing::WithParamInterface<NeedCase> {};

// Both folders hold a main database, so sizes decide. The earlier one has to be larger than
// 1,000,000 bytes and the current one smaller than one percent of it. For 2,000,000 bytes the
// border is 20,000: a current database of 19,999 is replaced, one of 20,000 stays. An earlier one
// of exactly 1,000,000 does not count even against a single byte.
TEST_P(DatabaseTakeoverNeed, SizeRule) {
  const auto& c = GetParam();
  sized(install("Earlier") / "db" / "prod-jobs.db", c.legacy_main);
  sized(current() / "db" / "prod-jobs.db", c.current_main);

  EXPECT_EQ(utils::migrate_old_data_directory(), c.replaced);
  // The two sizes differ in each case, so the size alone tells which of the two databases is in
  // place.
  EXPECT_EQ(fs::file_size(current() / "db" / "prod-jobs.db"), c.replaced ? c.legacy_main : c.current_main);
  EXPECT_EQ(fs::exists(marker()), c.replaced);
  if (c.replaced) {
    EXPECT_THAT(logged("INFO utils.data_dir: New database appears empty (" + std::to_string(c.current_main) + " vs " +
                       std::to_string(c.legacy_main) + " bytes)"),
                SizeIs(1));
  } else {
    // Keeping the current database is the normal outcome of a start, so it leaves no trace in the
    // log.
    EXPECT_THAT(log_lines(), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DatabaseTakeoverNeed,
                         ::testing::Values(NeedCase{"LegacyAtTheLimitNeverCounts", 1'000'000, 1, false},
                                           NeedCase{"CurrentJustBelowOnePercent", 2'000'000, 19'999, true},
                                           NeedCase{"CurrentAtOnePercent", 2'000'000, 20'000, false},
                                           NeedCase{"CurrentLarger", 2'000'000, 3'000'000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Takeover, CurrentFolderWithOtherDatabaseButNoMainOneIsLeftAlone) {
  sized(install("Earlier") / "db" / "prod-jobs.db", 2'000'000);
  // One database of another name is enough for the folder to count as in use, and without a main
  // one there is no size to compare, so the 2,000,000 bytes of the earlier install change nothing.
  sized(current() / "db" / "other.db", 10);

  EXPECT_FALSE(utils::migrate_old_data_directory());
  EXPECT_FALSE(fs::exists(current() / "db" / "prod-jobs.db"));
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(Takeover, CurrentFolderWithoutDatabasesTakesThemOverWhateverTheSizes) {
  for (bool db_folder_exists : {false, true}) {
    // Removes both installs together with the marker of the first round, which would otherwise
    // stop the second.
    fs::remove_all(roaming);
    // 50 bytes is far below the 1,000,000 that the size rule asks for. The database is still taken
    // over, because there is no current one to weigh it against.
    sized(install("Earlier") / "db" / "prod-jobs.db", 50);
    write_file(roaming / "Earlier" / "db" / "notes.txt", "stays behind");
    // The text file makes the db folder exist without holding a database, which has to count the
    // same as having no db folder.
    if (db_folder_exists) write_file(current() / "db" / "readme.txt", "x");
    else fs::create_directories(current());

    EXPECT_TRUE(utils::migrate_old_data_directory()) << db_folder_exists;
    EXPECT_EQ(fs::file_size(current() / "db" / "prod-jobs.db"), 50u);
    EXPECT_FALSE(fs::exists(current() / "db" / "notes.txt"));
    // The private mode is checked only in the round where the takeover creates db itself. In the
    // other round the test made the folder.
    if (!db_folder_exists) {
      EXPECT_EQ(mode_of(current() / "db"), fs::perms::owner_all);
    }
  }
}

TEST_F(Takeover, ReplacedDatabaseIsKeptAsideWithItsSideFiles) {
  const fs::path old_db = install("Earlier") / "db";
  // The sizes are chosen to pass the size rule: about 2,000,000 bytes here against a small current
  // database, well under the border of 20,000.
  make_database(old_db / "prod-jobs.db", "earlier data", 2'000'000);
  write_file(old_db / "prod-jobs.db-wal", "earlier wal");
  write_file(old_db / "prod-jobs.db-shm", "earlier shm");
  const fs::path db = current() / "db";
  make_database(db / "prod-jobs.db", "current data");
  // The raw bytes are kept before the takeover, so that the file set aside can be compared byte
  // for byte and not only by its note.
  const std::string current_bytes = read_file(db / "prod-jobs.db");
  write_file(db / "prod-jobs.db-wal", "current wal");
  write_file(db / "prod-jobs.db-shm", "current shm");

  EXPECT_TRUE(utils::migrate_old_data_directory());

  // Of the side files only the write-ahead log is brought over. The current -shm moved aside with
  // its database and the earlier one is not copied, so no file of that name is left.
  EXPECT_FALSE(fs::exists(db / "prod-jobs.db-shm"));
  EXPECT_EQ(read_file(db / "prod-jobs.db-wal"), "earlier wal");
  fs::remove(db / "prod-jobs.db-wal");  // not a real log: SQLite would try to apply it
  EXPECT_EQ(database_note(db / "prod-jobs.db"), "earlier data");

  std::vector<std::string> aside;
  for (const auto& name : listing(db)) {
    if (name.rfind("prod-jobs.db.replaced-", 0) == 0) aside.push_back(name);
  }
  // The listing has no fixed order. After sorting, the bare name comes first, since it is the
  // beginning of the other two, then -shm, then -wal.
  std::sort(aside.begin(), aside.end());
  ASSERT_THAT(aside, SizeIs(3));
  const fs::path kept = db / aside[0];
  EXPECT_EQ(aside[1], aside[0] + "-shm");
  EXPECT_EQ(aside[2], aside[0] + "-wal");
  EXPECT_EQ(read_file(kept), current_bytes);
  EXPECT_EQ(read_file(kept.string() + "-wal"), "current wal");
  EXPECT_EQ(read_file(kept.string() + "-shm"), "current shm");
  // Kept aside under a name that no search for databases counts.
  EXPECT_FALSE(aside[0].ends_with(".db"));
  EXPECT_THAT(logged("INFO utils.data_dir: Copying prod-jobs.db..."), SizeIs(1));
  EXPECT_THAT(logged("INFO utils.data_dir: Migrating databases from " + old_db.string() + " to " + db.string()), SizeIs(1));
  EXPECT_THAT(logged("INFO utils.data_dir: Migration completed successfully"), SizeIs(1));
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(Takeover, SecondReplacementGetsItsOwnAsideName) {
  const fs::path db = current() / "db";
  make_database(install("Earlier") / "db" / "prod-jobs.db", "earlier", 2'000'000);
  for (const char* round : {"first", "second"}) {
    // Each round starts without a marker and with a small current database, so the size rule
    // applies again. In the first round the marker does not exist yet, and fs::remove() simply
    // returns false.
    fs::remove(marker());
    fs::remove(db / "prod-jobs.db");
    make_database(db / "prod-jobs.db", round);
    EXPECT_TRUE(utils::migrate_old_data_directory()) << round;
  }
  std::vector<std::string> notes;
  for (const auto& name : listing(db)) {
    if (name.rfind("prod-jobs.db.replaced-", 0) == 0) notes.push_back(database_note(db / name));
  }
  std::sort(notes.begin(), notes.end());
  // Both rounds can run within the same second, so a name that rests on the time alone could
  // repeat. Both notes have to survive, which shows that the second move did not overwrite the
  // first.
  EXPECT_THAT(notes, ElementsAre("first", "second"));
}

TEST_F(Takeover, LogsFolderAndMarkersAreCarriedOver) {
  const fs::path old_dir = install("Earlier");
  sized(old_dir / "db" / "prod-jobs.db", 100);
  write_file(old_dir / "logs" / "webui.log", "earlier log");
  write_file(old_dir / "version.txt", "1.9");
  write_file(old_dir / ".first_run_completed", "First run completed at 2020-01-01T00:00:00");
  // The data folder exists but holds no database, so this is the database takeover, not the full
  // copy. Logs and markers are then carried over one by one, in place of what is already there.
  write_file(current() / "logs" / "current.log", "current log");
  write_file(current() / "version.txt", "2.07.1");

  EXPECT_TRUE(utils::migrate_old_data_directory());

  EXPECT_EQ(read_file(current() / "logs" / "webui.log"), "earlier log");
  // The logs folder is replaced as a whole and not merged, so a log that only the data folder had
  // is gone.
  EXPECT_FALSE(fs::exists(current() / "logs" / "current.log"));
  EXPECT_EQ(read_file(current() / "version.txt"), "1.9");
  EXPECT_EQ(read_file(current() / ".first_run_completed"), "First run completed at 2020-01-01T00:00:00");
  EXPECT_THAT(logged("WARNING"), IsEmpty());
}

TEST_F(Takeover, ItemThatCannotBeCopiedIsPassedOver) {
  const fs::path old_dir = install("Earlier");
  sized(old_dir / "db" / "prod-jobs.db", 100);
  write_file(old_dir / "version.txt", "1.9");
  // Writing a file below version.txt makes version.txt a folder, which a copied file cannot
  // replace.
  write_file(current() / "version.txt" / "inside", "a folder is in the way");

  // Logs and markers are extras: when one cannot be copied, a warning is logged and the takeover
  // still succeeds and writes its marker. A database that cannot be copied ends it, as the next
  // test shows.
  EXPECT_TRUE(utils::migrate_old_data_directory());

  EXPECT_THAT(logged("WARNING utils.data_dir: Could not copy version.txt: "), SizeIs(1));
  EXPECT_EQ(read_file(current() / "version.txt" / "inside"), "a folder is in the way");
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(current() / "version.txt.partial"));
}

TEST_F(Takeover, DatabaseThatCannotBeCopiedEndsTheTakeover) {
  const fs::path old_db = install("Earlier") / "db";
  for (const char* name : {"a.db", "c.db", "e.db"}) sized(old_db / name, 100);
  // A folder named like a database is picked up by the search but cannot be copied as a file, so
  // it fails at its place in the order.
  fs::create_directories(old_db / "b.db");
  fs::create_directories(current() / "db");

  EXPECT_FALSE(utils::migrate_old_data_directory());

  // Databases are copied in the order the folder lists them. Those listed before b.db have
  // arrived, those after it were not tried. The flag turns at b.db, so the check holds for
  // whatever order the file system gives.
  bool before_failure = true;
  for (const auto& name : listing(old_db)) {
    if (name == "b.db") {
      before_failure = false;
      continue;
    }
    EXPECT_EQ(fs::exists(current() / "db" / name), before_failure) << name;
  }
  EXPECT_FALSE(fs::exists(current() / "db" / "b.db"));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_THAT(logged("ERROR utils.data_dir: Failed to migrate data directory: "), SizeIs(1));
}

TEST_F(Takeover, DatabaseCopyCutShortKeepsTheCurrentDatabase) {
  make_database(install("Earlier") / "db" / "prod-jobs.db", "earlier", 2'000'000);
  const fs::path db = current() / "db";
  make_database(db / "prod-jobs.db", "current");
  write_file(db / "prod-jobs.db-wal", "current wal");
  // Taken before the attempt and compared as sets, since the order of a listing may change. Equal
  // sets mean that no partial copy and no aside file stayed behind, and that no current file is
  // missing.
  const auto before = listing(db);
  {
    DiskFull full(256 * 1024);
    EXPECT_FALSE(utils::migrate_old_data_directory());
  }
  auto after = listing(db);
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), std::set<std::string>(before.begin(), before.end()));
  EXPECT_EQ(read_file(db / "prod-jobs.db-wal"), "current wal");
  // The log holds plain text, not real frames, so it is removed before SQLite opens the database.
  fs::remove(db / "prod-jobs.db-wal");
  EXPECT_EQ(database_note(db / "prod-jobs.db"), "current");
  EXPECT_FALSE(fs::exists(marker()));
}

// A file that refuses to be renamed (immutable; root cannot move it either) makes the
// move aside fail part-way: the current database must keep every one of its files.
TEST_F(Takeover, MoveAsideCutShortKeepsTheCurrentDatabaseAndItsLog) {
  const fs::path old_db = install("Earlier") / "db";
  make_database(old_db / "prod-jobs.db", "earlier", 2'000'000);
  write_file(old_db / "prod-jobs.db-wal", "earlier wal");
  const fs::path db = current() / "db";
  make_database(db / "prod-jobs.db", "current");
  write_file(db / "prod-jobs.db-wal", "current wal");
  write_file(db / "prod-jobs.db-shm", "current shm");
  const fs::path shm = db / "prod-jobs.db-shm";
  // Setting the immutable flag needs privileges and a file system that supports it. Where the
  // command fails, the failing move cannot be staged and the test is skipped.
  if (run_command("chattr +i " + shm.string() + " 2>/dev/null").status != 0) {
    GTEST_SKIP() << "this file system cannot mark a file immutable";
  }
  const auto before = listing(db);
  const bool migrated = utils::migrate_old_data_directory();
  // The flag is cleared before the first check. A failed ASSERT leaves the test at once, and a
  // file that is still immutable could not be deleted during clean-up.
  run_command("chattr -i " + shm.string());

  EXPECT_FALSE(migrated);
  auto after = listing(db);
  // By the time the -shm file refuses to move, other files may already have been renamed. The same
  // set of names as before means that such moves were undone.
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), std::set<std::string>(before.begin(), before.end()));
  ASSERT_TRUE(fs::exists(db / "prod-jobs.db-wal"));
  EXPECT_EQ(read_file(db / "prod-jobs.db-wal"), "current wal");
  EXPECT_EQ(read_file(db / "prod-jobs.db-shm"), "current shm");
  fs::remove(db / "prod-jobs.db-wal");
  fs::remove(db / "prod-jobs.db-shm");
  EXPECT_EQ(database_note(db / "prod-jobs.db"), "current");
  EXPECT_FALSE(fs::exists(marker()));
}

// A database whose name leaves no room for a name to keep it aside under: the takeover
// fails with an error instead of searching for a free name forever.
TEST_F(Takeover, DatabaseNameTooLongToKeepAsideEndsTheTakeover) {
  // The name has 243 characters. With ".replaced-" added it has 253, which leaves two of the 255
  // that common Linux file systems allow, too few for the rest of an aside name.
  const std::string name = std::string(240, 'n') + ".db";
  sized(install("Earlier") / "db" / name, 100);
  fs::create_directories(current() / "db");

  // The promise is shared with the detached thread, which keeps it alive even if this function is
  // left first.
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  std::thread([done] { done->set_value(utils::migrate_old_data_directory()); }).detach();
  // Waiting with a limit turns an endless search into a reported failure instead of a test run
  // that hangs.
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the takeover did not end";
    std::fflush(nullptr);
    std::_Exit(1);  // the takeover's thread still runs; nothing can be torn down under it
  }
  EXPECT_FALSE(result.get());
  EXPECT_THAT(listing(current() / "db"), IsEmpty());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_THAT(logged("ERROR utils.data_dir: Failed to migrate data directory: "), SizeIs(1));
}

TEST_F(Takeover, NothingHappensWithoutARoamingFolder) {
  facts->windows = false;
  facts->environment.erase("APPDATA");
  // The install is still in the folder, so it is the missing setting, not a lack of candidates,
  // that keeps the takeover from starting.
  sized(install("Earlier") / "db" / "prod-jobs.db", 100);
  EXPECT_FALSE(utils::migrate_old_data_directory());
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_THAT(log_lines(), IsEmpty());
}

TEST_F(Takeover, RunsOnceAtTheFirstRequestForTheDataFolder) {
  sized(install("Earlier") / "db" / "prod-jobs.db", 100);
  EXPECT_EQ(utils::get_data_dir(), current().string());
  EXPECT_TRUE(fs::exists(marker()));
  // The earlier install has no version.txt, so after the takeover the file is created with the
  // program's own version.
  EXPECT_EQ(read_file(current() / "version.txt"), "2.07.1");

  // With the marker gone, a second run would no longer stop at it. The later requests must leave
  // it absent and log no further takeover, since the check belongs to the first request only.
  fs::remove(marker());
  utils::get_logs_dir();
  utils::get_db_path("prod-jobs.db");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_THAT(logged("Migrating data directory"), SizeIs(1));
}

// Whether /proc/locks shows process `pid` waiting for an flock.
bool waits_for_flock(pid_t pid) {
  std::istringstream locks(read_file("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, arrow, kind, advisory, mode, owner;
    fields >> number >> arrow >> kind >> advisory >> mode >> owner;
    if (arrow == "->" && kind == "FLOCK" && owner == std::to_string(pid)) return true;
  }
  return false;
}

// A second copy of the program started while the first one takes over waits for it,
// then finds the takeover done; it never copies into, or removes, the folder being filled.
TEST_F(Takeover, SecondProcessWaitsForTheFirstOnesTakeover) {
  constexpr const char* kRoaming = "CHILD_TEST_ROAMING";
  // The same test body runs in both processes. The variable is set only for the child, which takes
  // this branch and returns before the part of the first copy.
  if (auto shared = child_variable(kRoaming)) {
    // The child's own set-up gave it another roaming folder. Both the member used by the path
    // helpers and the variable read by the program have to point at the shared one.
    roaming = *shared;
    facts->environment["APPDATA"] = roaming.string();
    // Sent before the request, because get_data_dir() blocks until the parent lets go of the lock
    // and the parent waits for this signal first.
    signal_ready();
    EXPECT_EQ(utils::get_data_dir(), current().string());
    EXPECT_THAT(logged("Migration already completed (marker exists)"), SizeIs(1));
    EXPECT_THAT(logged("Migrating"), IsEmpty());
    return;
  }
  const fs::path old_dir = install("Earlier");
  make_database(old_dir / "db" / "prod-jobs.db", "earlier data");

  // This process plays the first copy: it holds the lock while it takes over.
  const fs::path lock_file = utils::takeover_lock_path();
  // The lock file lies beside the data folder, not in it, so that taking the lock does not create
  // the folder whose absence calls for a full takeover.
  EXPECT_EQ(lock_file, roaming / ".quorvane-takeover.lock");
  // O_CLOEXEC keeps the descriptor out of the program the child runs. An flock belongs to the open
  // file, so an inherited copy would hold the lock even after the close below.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  ChildTest second("Takeover.SecondProcessWaitsForTheFirstOnesTakeover", {{kRoaming, roaming.string()}},
                   root() / "second.log");
  ASSERT_TRUE(second.wait_ready(std::chrono::seconds(60))) << second.output();
  // The kernel's lock table shows that the child has really reached the lock. A fixed pause could
  // end before it got there.
  const bool waited = wait_until([&] { return waits_for_flock(second.pid()); }, std::chrono::seconds(30));
  EXPECT_TRUE(waited) << second.output();
  EXPECT_FALSE(fs::exists(current()));  // nothing of the second copy's own yet

  // Called while this process holds the lock. Two separate opens of one file are rivals for flock
  // even within a process, so this function cannot wait for the lock itself; that happens on the
  // way through get_data_dir().
  EXPECT_TRUE(utils::migrate_old_data_directory());
  ::close(fd);
  // The child can go on only after the close above. It then has to find the marker and pass its
  // own checks.
  EXPECT_TRUE(second.passed()) << second.output();
  EXPECT_EQ(database_note(current() / "db" / "prod-jobs.db"), "earlier data");
  EXPECT_TRUE(fs::exists(marker()));
}

}  // namespace
}  // namespace quorvane::testing
