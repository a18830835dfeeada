// The copy from the oldest install folder (~/.config/velmor here) and its lines on
// standard output, alone and as the data folder's first request runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/data_dir.h"
#include "utils/data_dir_testing.h"
#include "utils/data_dir_fixture.h"

namespace quorvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class OldestCopy : public DataDirTest {
 protected:
  fs::path oldest() const { return home() / ".config" / "velmor"; }
  // Just a path: the fixture does not create it, so a test can tell whether the copy did.
  fs::path target() const { return root() / "target"; }
};

TEST_F(OldestCopy, OldestFolderLocation) {
  // Has to come before use_windows(), which switches the shared facts for the rest of the test.
  EXPECT_EQ(utils::get_old_data_dir(), oldest().string());

  fs::path roaming = use_windows();
  EXPECT_EQ(utils::get_old_data_dir(), (roaming / "Velmor").string());
  // The system still counts as Windows here, so without APPDATA there is no base folder and the
  // call throws instead of falling back to the ~/.config path.
  facts->environment.erase("APPDATA");
  EXPECT_THROW(utils::get_old_data_dir(), std::exception);
}

TEST_F(OldestCopy, MissingOldestFolderCreatesNothing) {
  StdoutCapture out;
  EXPECT_FALSE(utils::migrate_data_from_old_dir(oldest().string(), target().string()));
  EXPECT_EQ(out.text(), "Old data directory not found: " + oldest().string() + "\n");
  // The source is checked before anything is created, so a false return leaves no empty target
  // behind.
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(OldestCopy, LeavesTheSupportKeyFileBehind) {
  write_file(oldest() / "assets" / "support_public_key.pem", "planted key");
  write_file(oldest() / "assets" / "logo.png", "png");
  StdoutCapture out;
  EXPECT_TRUE(utils::migrate_data_from_old_dir(oldest().string(), target().string()));
  EXPECT_FALSE(fs::exists(target() / "assets" / "support_public_key.pem"));
  EXPECT_EQ(read_file(target() / "assets" / "logo.png"), "png");
  // Two files lie in assets but the count is 1: a file left behind is not counted as copied.
  EXPECT_THAT(out.text(), HasSubstr("Successfully copied 1 asset files\n"));
  // ElementsAre with one matcher also demands that this warning is the whole log, which the
  // fixture records from DEBUG up.
  EXPECT_THAT(log_lines(), ElementsAre(HasSubstr("WARNING utils.data_dir: Not taking over " +
                                                 (oldest() / "assets" / "support_public_key.pem").string())));
}

TEST_F(OldestCopy, CopiesDatabasesWithTheirLogAndRegularAssetFiles) {
  make_database(oldest() / "db" / "prod-jobs.db", "oldest");
  write_file(oldest() / "db" / "prod-jobs.db-wal", "wal");
  write_file(oldest() / "db" / "notes.txt", "stays");
  write_file(oldest() / "assets" / "logo.png", "png");
  write_file(oldest() / "assets" / "sub" / "deep.png", "deep");

  StdoutCapture out;
  EXPECT_TRUE(utils::migrate_data_from_old_dir(oldest().string(), target().string()));

  // Compared as a whole, so order counts: db first, then assets. The -wal file travels with its
  // database without a line or a count of its own, hence "1 database files" for two files copied.
  // Each half has a single file to report because the order of a folder listing is not fixed.
  std::string expected = "Created/ensured new data directory: " + target().string() + "\n" +
                         "Created/ensured new db directory: " + (target() / "db").string() + "\n" +
                         "Copied database file: prod-jobs.db\n" + "Successfully copied 1 database files\n" +
                         "Created/ensured new assets directory: " + (target() / "assets").string() + "\n" +
                         "Copied asset file: logo.png\n" + "Successfully copied 1 asset files\n";
  EXPECT_EQ(out.text(), expected);
  EXPECT_EQ(read_file(target() / "db" / "prod-jobs.db-wal"), "wal");
  EXPECT_FALSE(fs::exists(target() / "db" / "notes.txt"));
  EXPECT_EQ(read_file(target() / "assets" / "logo.png"), "png");
  EXPECT_FALSE(fs::exists(target() / "assets" / "sub"));
  // The new db folder is open to its owner alone (0700).
  EXPECT_EQ(mode_of(target() / "db"), fs::perms::owner_all);
  EXPECT_THAT(log_lines(), IsEmpty());
  fs::remove(target() / "db" / "prod-jobs.db-wal");  // not a real log
  EXPECT_EQ(database_note(target() / "db" / "prod-jobs.db"), "oldest");
}

// Both source folders exist but hold nothing that qualifies. That still counts as success, and
// both target folders are made.
TEST_F(OldestCopy, HalvesThatFindNothing) {
  write_file(oldest() / "db" / "notes.txt", "x");
  fs::create_directories(oldest() / "assets" / "only-a-folder");

  StdoutCapture out;
  EXPECT_TRUE(utils::migrate_data_from_old_dir(oldest().string(), target().string()));
  EXPECT_THAT(out.text(), HasSubstr("No database files found to copy\n"));
  EXPECT_THAT(out.text(), HasSubstr("No asset files found to copy\n"));
  EXPECT_TRUE(fs::is_directory(target() / "db"));
  EXPECT_TRUE(fs::is_empty(target() / "assets"));
}

TEST_F(OldestCopy, AssetsWithoutDb) {
  write_file(oldest() / "assets" / "logo.png", "png");
  // An existing target is accepted and prints the same "Created/ensured" line as a new one.
  fs::create_directories(target());

  StdoutCapture out;
  EXPECT_TRUE(utils::migrate_data_from_old_dir(oldest().string(), target().string()));
  EXPECT_EQ(out.text(), "Created/ensured new data directory: " + target().string() + "\n" +
                            "Old db directory not found: " + (oldest() / "db").string() + "\n" +
                            "Created/ensured new assets directory: " + (target() / "assets").string() + "\n" +
                            "Copied asset file: logo.png\nSuccessfully copied 1 asset files\n");
  // A missing source half makes no target folder, unlike a half that exists but has nothing to
  // copy.
  EXPECT_FALSE(fs::exists(target() / "db"));
}

TEST_F(OldestCopy, OneDatabaseThatCannotBeCopiedIsReportedAndLeftOut) {
  // Each database stores its own file name as its note, so a mix-up of contents would show below.
  for (const char* name : {"a.db", "c.db"}) make_database(oldest() / "db" / name, name);
  // A folder whose name ends in .db is picked up as a database and then fails to copy, which must
  // not stop a.db and c.db.
  fs::create_directories(oldest() / "db" / "b.db");

  StdoutCapture out;
  EXPECT_TRUE(utils::migrate_data_from_old_dir(oldest().string(), target().string()));

  EXPECT_THAT(out.text(), HasSubstr("Failed to copy database file b.db: "));
  EXPECT_THAT(out.text(), HasSubstr("Successfully copied 2 database files\n"));
  EXPECT_THAT(out.text(), HasSubstr("Old assets directory not found: " + (oldest() / "assets").string() + "\n"));
  EXPECT_EQ(database_note(target() / "db" / "a.db"), "a.db");
  EXPECT_EQ(database_note(target() / "db" / "c.db"), "c.db");
  EXPECT_FALSE(fs::exists(target() / "db" / "b.db"));
}

TEST_F(OldestCopy, UnreadableOldestDbFolderIsAnError) {
  make_database(oldest() / "db" / "prod-jobs.db", "oldest");
  fs::permissions(oldest() / "db", fs::perms::none);
  StdoutCapture out;
  // Needed when the tests run as root, who could list the folder despite its mode. The
  // capabilities come back when the test body ends, before TearDown.
  PermissionsEnforced enforced;
  // A try block instead of EXPECT_THROW, because the message must name the folder. Failing to list
  // the folder ends the copy, while one bad database is merely reported.
  try {
    utils::migrate_data_from_old_dir(oldest().string(), target().string());
    FAIL() << "listing an unreadable folder must fail";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr((oldest() / "db").string()));
  }
}

struct ActivationCase {
  const char* name;
  std::vector<std::string> files;    // made under data/db
  std::vector<std::string> folders;  // made under data/db
  bool activated;
};
// GoogleTest finds this by argument lookup and prints the case name instead of the struct's raw
// bytes.
void PrintTo(const ActivationCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds just the parameter; TestWithParam would bring in a second
// ::testing::Test base.
class Activation : public OldestCopy, public ::testing::WithParamInterface<ActivationCase> {};

TEST_P(Activation, NeedsANameEndingInDotDb) {
  const fs::path data = root() / "data";
  fs::create_directories(data);
  for (const auto& f : GetParam().files) write_file(data / "db" / f, "x");
  for (const auto& d : GetParam().folders) fs::create_directories(data / "db" / d);
  EXPECT_EQ(utils::is_data_dir_activated(data.string()), GetParam().activated);
}

// The end of the name decides, and case matters: x.DB, x.db-wal and x.db.partial do not count,
// while a folder y.db does. Contents play no part, since prod-jobs.db holds a bare "x". The lambda
// turns each name into the test's suffix, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Cases, Activation,
                         ::testing::Values(ActivationCase{"NoDbFolder", {}, {}, false},
                                           ActivationCase{"EmptyDb", {}, {""}, false},
                                           ActivationCase{"UpperCaseSuffix", {"x.DB"}, {}, false},
                                           ActivationCase{"SideFilesOnly", {"x.db-wal", "x.db.partial"}, {}, false},
                                           ActivationCase{"FolderNamedLikeADatabase", {}, {"y.db"}, true},
                                           ActivationCase{"Database", {"prod-jobs.db"}, {}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing db folder means "not activated", but a db that exists and cannot be listed throws.
TEST_F(OldestCopy, DbThatIsAFileCannotBeListed) {
  write_file(root() / "data" / "db", "x");
  EXPECT_THROW(utils::is_data_dir_activated((root() / "data").string()), std::exception);
}

TEST_F(OldestCopy, FirstRequestForTheDataFolderCopiesOnce) {
  make_database(oldest() / "db" / "prod-jobs.db", "oldest");
  {
    StdoutCapture out;
    EXPECT_EQ(utils::get_data_dir(), data_dir().string());
    EXPECT_THAT(out.text(), HasSubstr("New data directory " + data_dir().string() +
                                      " is not activated, attempting to migrate from " + oldest().string() + "\n"));
    EXPECT_THAT(out.text(), HasSubstr("Copied database file: prod-jobs.db\n"));
  }
  EXPECT_EQ(database_note(data_dir() / "db" / "prod-jobs.db"), "oldest");
  EXPECT_EQ(read_file(data_dir() / "version.txt"), "2.07.1");

  // Later requests in this process only form the path, even with the database gone.
  fs::remove_all(data_dir() / "db");
  {
    StdoutCapture out;
    utils::get_logs_dir();
    utils::initialize_data_dir();
    // With the database gone, a repeated check would print "is not activated", so silence shows
    // that none ran.
    EXPECT_EQ(out.text(), "");
  }

  // The next process finds the data folder not activated and copies again; once a
  // database is there it stays quiet.
  utils::testing::reset_takeovers();
  {
    StdoutCapture out;
    utils::get_data_dir();
    EXPECT_THAT(out.text(), HasSubstr("is not activated"));
  }
  // Without this second reset the silence below could come from the once-per-process rule instead
  // of from the database that the previous request copied back.
  utils::testing::reset_takeovers();
  {
    StdoutCapture out;
    utils::get_data_dir();
    EXPECT_EQ(out.text(), "");
  }
}

TEST_F(OldestCopy, UnreadableDbFolderFailsTheDataFolderRequest) {
  write_file(oldest() / "db" / "prod-jobs.db", "x");
  fs::create_directories(data_dir() / "db");
  fs::permissions(data_dir() / "db", fs::perms::none);
  StdoutCapture out;
  PermissionsEnforced enforced;
  // The error reaches the caller; taking the unreadable folder for "not activated" would start a
  // copy into a folder that may already hold data.
  EXPECT_THROW(utils::get_data_dir(), std::exception);
}

}  // namespace
}  // namespace quorvane::testing
