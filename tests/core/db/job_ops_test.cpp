/*
 * Runs the job operations against a real database and checks results from two sides: the record
 * that get_job or a listing hands back, and the raw columns fetched by plain SQL. Signing in gives
 * the store a key, so CSV text is sealed on the way in and opened on the way out. Tests that sign
 * out or change the password between two calls check what the second call does with the parts
 * stored by the first. Logs are captured too, since some failures show up there while the call
 * itself succeeds.
 */
#include "core/db/job_ops.h"

#include <gtest/gtest.h>

#include "core/db/exceptions.h"
#include "core/db/store_test_support.h"
#include "utils/crypto.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::bytes_of;
using quorvane::testing::keys_of;
using quorvane::testing::LogCapture;

constexpr const char* kLog = "core.db.job_ops";
const std::string kCsv = "C,430,1250,140325,,ACME LTD,INV-1,001,12345,1234567\nC,430,99,140325,,BETA,INV-2,002,54321,7654321";

class JobOpsTest : public quorvane::testing::StoreTest {
 protected:
  JobOperations& jobs() { return *database->jobs; }
  // Reads the stored parts by plain SQL, past the opening that get_job does. The column order
  // matters, as one test walks the four parts by index.
  Row csv_columns(std::int64_t id) {
    return raw_row("SELECT csv_output, csv_salt, csv_user_key, csv_support_key FROM jobs WHERE id = ?", {id});
  }
  static bool all_null(const Row& row) {
    for (const auto& v : row.values())
      if (!v.is_null()) return false;
    return true;
  }
  // An empty blob counts as a failure, so a column set to x'' does not pass for a sealed one.
  static bool all_blobs(const Row& row) {
    for (const auto& v : row.values())
      if (!v.is_blob() || v.as_blob().empty()) return false;
    return true;
  }
};

TEST_F(JobOpsTest, InsertedJobReadsBackWithItsCsvOpenedAndEveryColumnInOrder) {
  sign_in();
  const Blob workbook = {0x50, 0x4b, 0x03, 0x04, 0x00, 0xff, 0x10};
  const auto id = jobs().insert_job({.input_file = workbook, .input_filename = "March.xlsx", .csv_output = kCsv});
  EXPECT_EQ(id, 1);

  const Row stored = csv_columns(id);
  ASSERT_TRUE(all_blobs(stored));
  const Blob& ciphertext = stored["csv_output"].as_blob();
  EXPECT_EQ(std::string(ciphertext.begin(), ciphertext.end()).find("ACME"), std::string::npos);

  auto job = jobs().get_job(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(keys_of(*job), (std::vector<std::string>{"id", "input_file", "input_filename", "status", "timestamp",
                                                      "errors", "csv_output", "csv_salt", "csv_user_key",
                                                      "csv_support_key", "export_path"}));
  EXPECT_EQ((*job)["id"], 1);
  EXPECT_EQ((*job)["input_file"], Json::binary(workbook));
  EXPECT_EQ((*job)["input_filename"], "March.xlsx");
  EXPECT_EQ((*job)["status"], "uploaded");
  EXPECT_TRUE((*job)["errors"].is_null());
  EXPECT_EQ((*job)["csv_output"], kCsv);
  EXPECT_EQ((*job)["csv_salt"], Json::binary(stored["csv_salt"].as_blob()));
  EXPECT_EQ((*job)["csv_user_key"], Json::binary(stored["csv_user_key"].as_blob()));
  EXPECT_TRUE((*job)["export_path"].is_null());
}

TEST_F(JobOpsTest, TheStoredCsvOpensWithPythonFollowingTheEnvelope) {
  sign_in();
  // The insert seals a different text first, so the match below can only come from the parts
  // written by the update.
  const auto id = jobs().insert_job({.input_filename = "a.xlsx", .csv_output = "x"});
  ASSERT_TRUE(jobs().update_job(id, {.status = "converted", .csv_output = kCsv + "\u00e9"}));
  EXPECT_EQ(open_with_python("jobs", std::to_string(id), "csv_output", "csv_salt", "csv_user_key"), kCsv + "\u00e9");
}

TEST_F(JobOpsTest, CsvTextWithoutEncryptionIsDroppedQuietlyAndTheJobStillStored) {
  LogCapture capture({kLog});
  // Nobody has signed in, so there is no key to seal with. The text is left out rather than stored
  // readable, and the insert still returns an id.
  const auto id = jobs().insert_job({.input_filename = "a.xlsx", .csv_output = kCsv});
  EXPECT_TRUE(all_null(csv_columns(id)));
  EXPECT_TRUE(capture.messages(kLog, spdlog::level::err).empty());
  EXPECT_TRUE(capture.messages(kLog, spdlog::level::warn).empty());
}

TEST_F(JobOpsTest, EmptyCsvTextIsNothingOnInsertButIsSealedOnUpdate) {
  sign_in();
  const auto id = jobs().insert_job({.csv_output = ""});
  EXPECT_TRUE(all_null(csv_columns(id)));
  // For an update, a given empty text is a value like any other: sealing it yields four non-empty
  // blobs, and opening them gives the empty text back. Insert takes the same input as no CSV at
  // all.
  ASSERT_TRUE(jobs().update_job(id, {.csv_output = ""}));
  EXPECT_TRUE(all_blobs(csv_columns(id)));
  EXPECT_EQ((*jobs().get_job(id))["csv_output"], "");
}

TEST_F(JobOpsTest, UpdateKeepsLeftOutFieldsAndStoresGivenOnesEvenWhenEmpty) {
  sign_in();
  const auto id = jobs().insert_job({.input_file = bytes_of("wb"), .input_filename = "in.xlsx", .status = "uploaded",
                                     .errors = "first", .export_path = "/x/a.csv"});
  const Row before = raw_row("SELECT * FROM jobs WHERE id = ?", {id});

  EXPECT_TRUE(jobs().update_job(id));  // rewritten with its own values
  EXPECT_EQ(raw_row("SELECT * FROM jobs WHERE id = ?", {id}).values(), before.values());

  // A left-out field and a given empty one differ: export_path is not named and keeps /x/a.csv,
  // while errors goes from "first" to the empty text.
  EXPECT_TRUE(jobs().update_job(id, {.status = "validation_failed", .errors = ""}));
  auto job = *jobs().get_job(id);
  EXPECT_EQ(job["status"], "validation_failed");
  EXPECT_EQ(job["errors"], "");  // the empty text, not null
  EXPECT_EQ(job["export_path"], "/x/a.csv");
  EXPECT_EQ(job["input_file"], Json::binary(bytes_of("wb")));
  EXPECT_EQ(job["timestamp"], before["timestamp"].as_text());

  EXPECT_TRUE(jobs().update_job(id, {.export_path = ""}));
  EXPECT_EQ((*jobs().get_job(id))["export_path"], "");
  EXPECT_EQ((*jobs().get_job(id))["errors"], "");
}

TEST_F(JobOpsTest, CsvUpdatesDrawFreshPartsAndWithoutEncryptionKeepTheStoredOnes) {
  sign_in();
  const auto id = jobs().insert_job({.csv_output = kCsv});
  const Row first = csv_columns(id);
  // Same text and same password as in the insert, so a part that stayed equal would mean that a
  // salt or key had been reused.
  ASSERT_TRUE(jobs().update_job(id, {.csv_output = kCsv}));
  const Row second = csv_columns(id);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(first[i], second[i]) << first.columns()[i];

  sign_out();
  // After signing out the new text cannot be sealed. The update still reports success, and the
  // stored parts stay as they were instead of being cleared or replaced by plain text.
  EXPECT_TRUE(jobs().update_job(id, {.status = "converted", .csv_output = "replacement"}));
  EXPECT_EQ(csv_columns(id).values(), second.values());
  sign_in();
  EXPECT_EQ((*jobs().get_job(id))["csv_output"], kCsv);
}

TEST_F(JobOpsTest, UpdatingAMissingJobIsNotFoundWithItsEntity) {
  LogCapture capture({kLog});
  try {
    (void)jobs().update_job(42, {.status = "converted"});
    FAIL() << "no error";
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "Job with ID 42 not found");
    EXPECT_EQ(e.code(), "NOT_FOUND_ERROR");
    EXPECT_EQ(e.details()["entity"], "job");
    EXPECT_EQ(e.details()["entity_id"], 42);
  }
  EXPECT_EQ(capture.messages(kLog, spdlog::level::warn), std::vector<std::string>{"Job with ID 42 not found"});
  EXPECT_TRUE(capture.messages(kLog, spdlog::level::err).empty());
}

TEST_F(JobOpsTest, FailuresCarryTheStorePrefixBeforeTheDatabaseText) {
  LogCapture capture({kLog});
  // A job inserted without a status gets "uploaded", so null has to be passed on purpose to break
  // the NOT NULL rule.
  try {
    (void)jobs().insert_job({.status = std::nullopt});
    FAIL() << "no error";
  } catch (const QueryError& e) {
    EXPECT_STREQ(e.what(), "Failed to insert job: Failed to execute query: NOT NULL constraint failed: jobs.status");
    EXPECT_TRUE(e.details().empty());
  }
  EXPECT_EQ(capture.messages(kLog, spdlog::level::err).front(),
            "Error inserting job: Failed to execute query: NOT NULL constraint failed: jobs.status");
  EXPECT_EQ(capture.messages(kLog, spdlog::level::err).size(), 2u);  // the line and its trace
  EXPECT_EQ(database->execute_query("SELECT COUNT(*) FROM jobs").fetchone()->values()[0].as_int(), 0);

  (void)database->execute_query("DROP TABLE jobs");
  const std::string cause = "Failed to execute query: no such table: jobs";
  // With the table gone each call fails for the same cause, and the messages differ in their
  // prefix alone. For update_job this also pins that a failing statement raises a query error, not
  // the not-found error.
  quorvane::testing::expect_query_errors({
      {"get_job", [&] { (void)jobs().get_job(1); }, "Failed to get job: " + cause},
      {"get_jobs", [&] { (void)jobs().get_jobs(); }, "Failed to get jobs: " + cause},
      {"get_jobs_light", [&] { (void)jobs().get_jobs_light(); }, "Failed to get jobs (light): " + cause},
      {"delete_job", [&] { (void)jobs().delete_job(1); }, "Failed to delete job: " + cause},
      {"update_job", [&] { (void)jobs().update_job(1); }, "Failed to update job: " + cause},
  });
}

TEST_F(JobOpsTest, ASealingFailureNestsThroughEveryLayerAndWritesNothing) {
  sign_in();
  const auto id = jobs().insert_job({.status = "uploaded"});
  const auto before = raw_row("SELECT * FROM jobs WHERE id = ?", {id}).values();
  // A support key that does not parse makes every sealing fail.
  quorvane::testing::write_file(data_dir() / "assets" / "support_public_key.pem", "not a key");
  LogCapture capture({kLog});
  const std::string nested = "Failed to encrypt CSV output: Failed to encrypt data: ";
  try {
    (void)jobs().insert_job({.csv_output = kCsv});
    ADD_FAILURE() << "no error";
  } catch (const QueryError& e) {
    // rfind with position 0 returns 0 just when the text starts with the prefix. The tail after it
    // is left open and printed on failure.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to insert job: " + nested, 0), 0u) << e.what();
  }
  try {
    (void)jobs().update_job(id, {.status = "converted", .csv_output = kCsv});
    ADD_FAILURE() << "no error";
  } catch (const QueryError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to update job: " + nested, 0), 0u) << e.what();
  }
  auto errors = capture.messages(kLog, spdlog::level::err);
  ASSERT_EQ(errors.size(), 8u);  // per call: the sealing's line and trace, the store's line and trace
  EXPECT_EQ(errors[0].rfind("Error encrypting CSV output: Failed to encrypt data: ", 0), 0u) << errors[0];
  // Index 2 is the store's line for the insert, after the sealing's line and trace at 0 and 1. The
  // update fills 4 to 7.
  EXPECT_EQ(errors[2].rfind("Error inserting job: " + nested, 0), 0u) << errors[2];
  EXPECT_EQ(database->execute_query("SELECT COUNT(*) FROM jobs").fetchone()->values()[0].as_int(), 1);
  EXPECT_EQ(raw_row("SELECT * FROM jobs WHERE id = ?", {id}).values(), before);
}

TEST_F(JobOpsTest, TimestampDropsTheFractionOnlyAtZeroMicroseconds) {
  struct Case {
    std::int64_t seconds, micros;
    std::string text;
  };
  // Read as UTC, 1741944413 is 09:26:53 on 14 March 2025. A fraction of 7 is padded to six digits,
  // while 0 drops the point as well, so stored timestamps have two lengths, 26 and 19 characters.
  for (const auto& c : std::vector<Case>{{1741944413, 589793, "2025-03-14T09:26:53.589793"},
                                         {1741944413, 0, "2025-03-14T09:26:53"},
                                         {1741944413, 7, "2025-03-14T09:26:53.000007"},
                                         {946684799, 999999, "1999-12-31T23:59:59.999999"}}) {
    fix_clock(c.seconds, c.micros);
    const auto id = jobs().insert_job();
    EXPECT_EQ((*jobs().get_job(id))["timestamp"], c.text);
  }
}

TEST_F(JobOpsTest, IdsAreNeverHandedOutTwice) {
  const auto first = jobs().insert_job();
  const auto second = jobs().insert_job();
  EXPECT_TRUE(jobs().delete_job(second));
  // The row with the highest id is gone by now. SQLite would give a plain integer key the same
  // number again; here ids 1 and 2 are followed by 3.
  EXPECT_EQ(jobs().insert_job(), second + 1);
  EXPECT_GT(second, first);
}

TEST_F(JobOpsTest, ReadingWithAnotherKeyGivesNullCsvAndWithoutEncryptionTheStoredBytes) {
  sign_in();
  const auto id = jobs().insert_job({.input_filename = "a.xlsx", .csv_output = kCsv});
  const Row stored = csv_columns(id);

  {
    // The stored keys were made for the first password, so the CSV cannot be opened. The read goes
    // on all the same: the CSV is null, the other columns are filled, and the cause is in the log.
    sign_in("another password");
    LogCapture capture({kLog});
    auto job = jobs().get_job(id);
    ASSERT_TRUE(job);
    EXPECT_TRUE((*job)["csv_output"].is_null());
    EXPECT_EQ((*job)["input_filename"], "a.xlsx");
    EXPECT_EQ((*job)["csv_salt"], Json::binary(stored["csv_salt"].as_blob()));
    auto errors = capture.messages(kLog, spdlog::level::err);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("Error decrypting CSV output: Failed to decrypt data: ", 0), 0u) << errors[0];
  }
  {
    // Without a key no opening is tried, so nothing is logged and the ciphertext comes back as
    // binary. Callers can thus tell a failed opening (null) from missing encryption (bytes).
    sign_out();
    LogCapture capture({kLog});
    auto job = jobs().get_job(id);
    EXPECT_EQ((*job)["csv_output"], Json::binary(stored["csv_output"].as_blob()));
    EXPECT_TRUE(capture.messages(kLog, spdlog::level::err).empty());
  }
}

TEST_F(JobOpsTest, WithoutBothWrappedKeysTheDirectFormIsOpened) {
  sign_in();
  const auto id = jobs().insert_job();
  // Encrypts straight from password and machine id, with no wrapped key involved. Both values have
  // to match those behind sign_in, or the text could not be opened below.
  const utils::Crypto direct(quorvane::testing::kPassword, quorvane::testing::kMachineId);
  (void)database->execute_query(
      "UPDATE jobs SET csv_output = ?, csv_salt = ?, csv_user_key = ?, csv_support_key = NULL WHERE id = ?",
      {direct.encrypt(std::string_view("direct,form")), direct.get_salt(), bytes_of("not a wrapped key"), id});
  // The user key is junk and the support key is null. Had the envelope been tried with just one
  // key present, it would have failed and left a debug line before the direct form was used; the
  // check after the read rules out that detour.
  LogCapture capture({"core.db.base"});
  EXPECT_EQ((*jobs().get_job(id))["csv_output"], "direct,form");
  EXPECT_FALSE(capture.contains("core.db.base", spdlog::level::debug, "Envelope decryption failed"));

  // Without a salt nothing is tried and the stored value is handed back.
  (void)database->execute_query("UPDATE jobs SET csv_salt = x'' WHERE id = ?", {id});
  EXPECT_TRUE((*jobs().get_job(id))["csv_output"].is_binary());
}

TEST_F(JobOpsTest, FullListingIsNewestFirstAndOneBadRowDoesNotSpoilThePage) {
  sign_in();
  for (int i = 0; i < 30; ++i) {
    // One second apart, so the order by time is strict. Job i gets id i + 1, as the table starts
    // empty.
    fix_clock(1741944413 + i, 0);
    (void)jobs().insert_job({.input_filename = "job" + std::to_string(i) + ".xlsx",
                             .csv_output = i < 3 ? std::optional<std::string>("csv " + std::to_string(i)) : std::nullopt});
  }
  auto first = jobs().get_jobs(12, 0);
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first.front()["input_filename"], "job29.xlsx");
  EXPECT_EQ(first.back()["input_filename"], "job18.xlsx");
  auto last = jobs().get_jobs(12, 24);
  ASSERT_EQ(last.size(), 6u);
  EXPECT_EQ(last.back()["input_filename"], "job0.xlsx");
  EXPECT_TRUE(jobs().get_jobs(12, 30).empty());

  // Job 2 gets a damaged ciphertext: its csv reads null, its neighbours still open.
  (void)database->execute_query("UPDATE jobs SET csv_output = x'00' WHERE id = 2");
  // Offset 27 of 30 leaves job2, job1 and job0, that is ids 3, 2 and 1, so the damaged id 2 sits
  // in the middle of the page.
  auto page = jobs().get_jobs(3, 27);
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0]["csv_output"], "csv 2");
  EXPECT_TRUE(page[1]["csv_output"].is_null());
  EXPECT_EQ(page[2]["csv_output"], "csv 0");
}

// Adds four rows whose order depends on the column: 1, 2, 3, 4 by id and time, 3, 2, 1, 4 by name,
// and 4, 1, 2, 3 by errors. The null name and the null and empty errors serve the edge cases of
// sorting and searching.
class JobListTest : public JobOpsTest {
 protected:
  void SetUp() override {
    JobOpsTest::SetUp();
    // ids 1..4, timestamps rising with the id, file names not in id order.
    const std::vector<NewJob> rows = {
        {.input_filename = "beta.xlsx", .status = "converted", .errors = ""},
        {.input_filename = "Alpha Report.xlsx", .status = "failed", .errors = "Error processing job: boom"},
        {.input_filename = std::nullopt, .status = "missing_vendors", .errors = "Missing vendor banking details"},
        {.input_filename = "gamma.xlsx", .status = "uploaded", .errors = std::nullopt},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
      fix_clock(1741944413 + static_cast<std::int64_t>(i) * 60, 0);
      (void)jobs().insert_job(rows[i]);
    }
  }
  std::vector<std::int64_t> ids(const std::vector<Json>& page) {
    std::vector<std::int64_t> out;
    for (const auto& r : page) out.push_back(r["id"].get<std::int64_t>());
    return out;
  }
};

TEST_F(JobListTest, LightRecordsHoldSixColumnsAndNothingLarge) {
  auto page = jobs().get_jobs_light();
  ASSERT_EQ(page.size(), 4u);
  EXPECT_EQ(keys_of(page[0]),
            (std::vector<std::string>{"id", "input_filename", "status", "errors", "timestamp", "export_path"}));
  EXPECT_EQ(page[0]["timestamp"], "2025-03-14T09:29:53");
}

TEST_F(JobListTest, SortKeysGoThroughTheWhiteList) {
  struct Case {
    Json sort_by, sort_dir;
    std::vector<std::int64_t> order;
  };
  // Column names match in any letter case, and CREATED_AT and FileName stand for timestamp and
  // input_filename. A name off the list, an empty one or null falls back to a fixed order instead
  // of reaching the SQL. For the direction, "asc" in any letter case sorts upwards; the other
  // values here sort downwards, even "asc" with a blank beside it. By errors, null (4) comes
  // before the empty text (1), then "Error" (2) and "Missing" (3).
  const std::vector<Case> cases = {
      {"timestamp", "DESC", {4, 3, 2, 1}},
      {"CREATED_AT", "asc", {1, 2, 3, 4}},
      {"FileName", "ASC", {3, 2, 1, 4}},  // null first, then byte order: "Alpha" < "beta" < "gamma"
      {"input_filename", "desc", {4, 1, 2, 3}},
      {"id", "Asc", {1, 2, 3, 4}},
      {"status", "asc", {1, 2, 3, 4}},
      {"errors", "asc", {4, 1, 2, 3}},
      {"timestamp; DROP TABLE jobs", "asc", {1, 2, 3, 4}},
      {"", "asc", {1, 2, 3, 4}},
      {nullptr, "asc", {1, 2, 3, 4}},
      {"id", "asc ", {4, 3, 2, 1}},
      {"id", " asc", {4, 3, 2, 1}},
      {"id", "ascending", {4, 3, 2, 1}},
      {"id", nullptr, {4, 3, 2, 1}},
      {"id", "", {4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort_by.dump() + " " + c.sort_dir.dump());
    EXPECT_EQ(ids(jobs().get_jobs_light(12, 0, nullptr, c.sort_by, c.sort_dir)), c.order);
  }
  EXPECT_EQ(database->execute_query("SELECT COUNT(*) FROM jobs").fetchone()->values()[0].as_int(), 4);
  EXPECT_EQ(ids(jobs().get_jobs_light(2, 1, nullptr, "id", "asc")), (std::vector<std::int64_t>{2, 3}));
}

TEST_F(JobListTest, SearchMatchesNameStatusAndErrorsAsTyped) {
  struct Case {
    Json search;
    std::vector<std::int64_t> ids;
  };
  // A row matches when the text occurs in its name, status or errors, in any letter case. Blanks
  // alone mean no filter, yet blanks beside a word are kept, so "beta " misses beta.xlsx. The
  // characters %, _ and the backslash need care because they can have a special meaning in an SQL
  // LIKE pattern.
  const std::vector<Case> cases = {
      {"ALPHA", {2}},
      {"xlsx", {1, 2, 4}},
      {"missing", {3}},               // found through status and errors while the name is null
      {"boom", {2}},
      {"uploaded", {4}},
      {"   ", {1, 2, 3, 4}},          // blanks only: no filter
      {"", {1, 2, 3, 4}},
      {nullptr, {1, 2, 3, 4}},
      {"alpha ", {2}},                // the blank stays in the pattern: "Alpha Report"
      {"beta ", {}},
      {"%", {}},                      // wildcards typed by the user match as typed
      {"_", {3}},                     // "missing_vendors"
      {"g_v", {3}},
      {"a_p", {}},                    // "_" is no stand-in for "l" of "alpha"
      {"\\", {}},
      {"' OR 1=1 --", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search.dump());
    EXPECT_EQ(ids(jobs().get_jobs_light(12, 0, c.search, "id", "asc")), c.ids);
    // The count follows the same search, with a page smaller than the matches.
    EXPECT_EQ(jobs().count_jobs(c.search), static_cast<std::int64_t>(c.ids.size()));
    EXPECT_LE(jobs().get_jobs_light(1, 0, c.search).size(), 1u);
  }
  (void)jobs().insert_job({.input_filename = "50%_paid\\march.xlsx", .status = "uploaded"});  // 5
  // The new name holds a percent sign, an underscore and a backslash, so these searches must now
  // find row 5 and no other.
  EXPECT_EQ(jobs().count_jobs("%"), 1);
  EXPECT_EQ(ids(jobs().get_jobs_light(12, 0, "%", "id", "asc")), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(ids(jobs().get_jobs_light(12, 0, "0%_p", "id", "asc")), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(ids(jobs().get_jobs_light(12, 0, "d\\m", "id", "asc")), (std::vector<std::int64_t>{5}));
}

TEST_F(JobListTest, DeletionReportsItsResultAndArmsCompaction) {
  LogCapture capture({kLog});
  EXPECT_FALSE(database->had_deletions());
  // Job 99 does not exist and the call says so with false, yet the flag is set: it follows the
  // attempt, not the number of rows removed.
  EXPECT_FALSE(jobs().delete_job(99));
  EXPECT_TRUE(database->had_deletions());
  EXPECT_TRUE(jobs().delete_job(2));
  EXPECT_FALSE(jobs().get_job(2));
  EXPECT_EQ(capture.messages(kLog, spdlog::level::warn), std::vector<std::string>{"Job with ID 2 not found"});
  auto info = capture.messages(kLog, spdlog::level::info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Job deletion result: False"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "Job deletion result: True"), info.end());
}

}  // namespace
}  // namespace quorvane::core::db
