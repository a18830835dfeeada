// A stored job end to end: each outcome's result, the job row, the export file (name,
// content, uniqueness), the processed-payments counter, temporary files and bad input.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <ctime>
#include <regex>

#include "core/convert.h"
#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"
#include "support/convert_fixtures.h"
#include "support/frozen_clock.h"
#include "utils/constants.h"

namespace quorvane::testing {
namespace {

using core::EFTConverter;
using core::ProcessJobResult;
using Strings = std::vector<std::string>;

// The tests run stored jobs through process_job and compare the places where an outcome shows: the
// returned result, the job row, the payments counter and the folders. These must agree, so most
// tests check several of them after one run.
class ConvertJobTest : public AcmeJobTest {
 protected:
  // Memo 1 and the export name both carry the current time. With the clock held still, they can be
  // compared as exact text.
  FrozenClock clock;

  // Has to match the payments that two_payments() builds: 1234.5 becomes 123450 cents, and audit
  // 1001 with reference 55 becomes 1001X55. Only memo 1 depends on the day. The two lines are
  // joined by one line feed with none after the last.
  std::string expected_csv() const {
    const std::string memo1 = clock.local("%Y%m%d");
    return "C,430,123450,310125,1001X55,Acme Ltd," + memo1 + ",003,11111,222222\n" +
           "C,430,2000,310125,1001X56,Acme Ltd," + memo1 + ",003,11111,222222";
  }

  // A new converter is made for every run, so a rerun within a test depends only on what the
  // database and the folders hold.
  ProcessJobResult run(std::int64_t job_id, bool details = true) { return EFTConverter(db).process_job(job_id, details); }

  // Nothing but finished exports in the export folder, and no workbook copy left behind.
  void expect_clean_folders(std::size_t exports_expected) {
    // Counting the names catches an extra or a lost file, and the loop below catches a staging
    // file that merely keeps the count right.
    const auto names = names_in(exports());
    EXPECT_EQ(names.size(), exports_expected) << ::testing::PrintToString(names);
    for (const auto& name : names) {
      // The suffix has 13 characters. The length is tested first because a shorter name would make
      // the subtraction wrap round, and a name made of the suffix alone is refused too.
      EXPECT_TRUE(name.size() > 13 && name.substr(name.size() - 13) == "_Quorvane.csv") << name;
    }
    EXPECT_EQ(names_in(tmp()), Strings{});
  }
};

// A payee name far past any real one is answered whole but shown cut in the job's error,
// which the page shows and the log and the database keep.
TEST_F(ConvertJobTest, HugeMissingPayeeNamesAreCutInTheJobError) {
  // The name has 5005 characters. The error shows its first 1000 and an ellipsis, which here is
  // "Huge " and 995 letters.
  const std::string huge = "Huge " + std::string(5000, 'h');
  PaymentReport r;
  r.audit("1").payment(huge, 10, "1").payment("Zed Farms", 4, "2");
  const std::int64_t job_id = insert_report_job(r, "r.xlsx");
  const auto result = run(job_id);
  // Callers get the full names, so they can still be matched with the vendors that were added.
  EXPECT_EQ(result.missing_vendors, (Strings{huge, "Zed Farms"}));
  // Each name is cut on its own, not the message as a whole, so "Zed Farms" and the closing
  // instructions stay readable after the long one.
  EXPECT_EQ(this->job(job_id)["errors"],
            "Missing vendor banking details detected. The following vendor(s) were added to your vendor list and are "
            "awaiting account details: " + huge.substr(0, 1000) + "\u2026, Zed Farms. Open Vendors to fill in "
            "Institution, Transit, and Account, then re-run Convert.");
  EXPECT_TRUE(vendor(huge).has_value());  // the vendor itself keeps its whole name
}

// The plain successful run, checked in every place it leaves a trace. The upload name ends in
// capitals to show that the extension is removed whatever its case.
TEST_F(ConvertJobTest, ConvertedJobIsExported) {
  const std::int64_t job_id = insert_report_job(two_payments(), "Payments.XLSX");
  const ProcessJobResult result = run(job_id);

  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.errors, Strings{});
  EXPECT_EQ(result.missing_vendors, Strings{});
  ASSERT_TRUE(result.export_path.has_value());
  ASSERT_TRUE(result.details.has_value());
  EXPECT_EQ(result.details->to_json().dump(),
            R"({"preview_ready":true,"export_written":true,"blocked_error_code":null})");

  const fs::path path = *result.export_path;
  EXPECT_EQ(path.parent_path(), exports());
  const std::string name = path.filename().string();
  EXPECT_EQ(name, "Payments_" + clock.local("%Y%m%d_%H%M%S") + "_Quorvane.csv")
      << name;
  EXPECT_EQ(read_file(path), expected_csv());  // no header, no BOM, no final line feed, no CR
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds account numbers

  const auto job = this->job(job_id);
  EXPECT_EQ(job["status"], "converted");
  EXPECT_EQ(job["csv_output"], expected_csv());
  EXPECT_EQ(job["errors"], "");
  EXPECT_EQ(job["export_path"], path.string());
  // The counter did not exist before, so it starts from zero and grows by the number of payments,
  // not by one for the job.
  EXPECT_EQ(setting("payments_processed_total"), "2");
  expect_clean_folders(1);
}

TEST_F(ConvertJobTest, ExportNameFromTheStoredUploadName) {
  struct Case {
    std::optional<std::string> stored;
    std::string base;
  };
  // Only the last extension is removed, and a name that is nothing but an extension is kept whole.
  // Folders are cut off at both slashes and backslashes, so "../../outside/Pay.xlsx" cannot lead
  // out of the export folder. When no name remains, "export" is used.
  const std::vector<Case> cases = {
      {"report.final.xlsx", "report.final"}, {"data.csv", "data"},     {".xlsx", ".xlsx"},
      {std::nullopt, "export"},             {"", "export"},           {"old-report.xls", "old-report"},
      {"../../outside/Pay.xlsx", "Pay"},     {"C:\\Users\\ap\\Q1.xlsx", "Q1"}, {"folder/", "export"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    const std::int64_t job_id = insert_report_job(two_payments(), c.stored);
    const auto result = run(job_id, false);
    ASSERT_TRUE(result.export_path.has_value());
    // Details are returned only on request, and this run asks for none.
    EXPECT_FALSE(result.details.has_value());
    const fs::path path = *result.export_path;
    EXPECT_EQ(path.parent_path(), exports());
    // Dots and backslashes in the base name are escaped first, so the dot in "report.final"
    // matches only a dot. The optional number allows for the suffix that is added when a name is
    // already taken.
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex(std::regex_replace(c.base, std::regex(R"([.\\])"), R"(\$&)") +
                                            R"(_\d{8}_\d{6}(_\d+)?_Quorvane\.csv)")))
        << path;
    // Three of the cases share the base name "export" and the clock does not move. Removing each
    // file keeps the cases apart and lets the final check expect an empty folder.
    fs::remove(path);
  }
  expect_clean_folders(0);
}

TEST_F(ConvertJobTest, ExportsInTheSameSecondNeverOverwriteEachOther) {
  const std::int64_t job_id = insert_report_job(two_payments(), "Batch.xlsx");
  // Another export holds the name of this second (the clock stands still for the test).
  const std::string stamp = clock.local("%Y%m%d_%H%M%S");
  // The plain name is occupied before the run, so the converter has to step to the suffix _1, and
  // the next run to _2. The contents are compared afterwards because a correct new name alone
  // would not show that the older files survived.
  const fs::path taken = exports() / ("Batch_" + stamp + "_Quorvane.csv");
  write_file(taken, "earlier export");
  const auto result = run(job_id);
  ASSERT_TRUE(result.export_path.has_value());
  EXPECT_EQ(fs::path(*result.export_path).filename(), "Batch_" + stamp + "_1_Quorvane.csv");
  EXPECT_EQ(read_file(*result.export_path), expected_csv());
  EXPECT_EQ(read_file(taken), "earlier export");

  const auto again = run(job_id);
  ASSERT_TRUE(again.export_path.has_value());
  EXPECT_EQ(fs::path(*again.export_path).filename(), "Batch_" + stamp + "_2_Quorvane.csv");
  EXPECT_EQ(read_file(*result.export_path), expected_csv());
  // Two runs of two payments each. Running the same job again counts its payments again, and the
  // file planted by the test adds nothing.
  EXPECT_EQ(setting("payments_processed_total"), "4");
}

// Outer spaces are accepted, so " 12 " grows to 14. A negative, fractional or unreadable value is
// treated as zero and the count restarts at 2. At the largest 64-bit integer the addition would
// overflow, so the stored value stays and the run still succeeds.
TEST_F(ConvertJobTest, ProcessedTotalCounter) {
  struct Case {
    std::optional<std::string> stored;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "2"}, {" 12 ", "14"}, {"-5", "2"}, {"abc", "2"}, {"3.5", "2"}, {"", "2"},
      {"9223372036854775807", "9223372036854775807"},  // cannot grow: kept as it is
  };
  const std::int64_t job_id = insert_report_job(two_payments(), "r.xlsx");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    (void)db->settings->delete_setting("payments_processed_total");
    // An absent setting and an empty one are separate cases, so nothing is stored when the case
    // has no value.
    if (c.stored) set_setting("payments_processed_total", *c.stored);
    const auto result = run(job_id);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(setting("payments_processed_total"), c.expected);
  }
}

TEST_F(ConvertJobTest, MissingVendorsAreAddedThenTheRerunConverts) {
  PaymentReport r;
  // The rows mix both kinds of trouble: unknown payees, one of them twice, and amounts that are
  // not whole cents. The first run must report only the vendors, and the amounts come up once the
  // vendors are complete.
  r.audit("7")
      .payment("Acme Ltd", 10, "1")
      .payment("Acme Ltd", 1.001, "2")
      .payment("Zed Farms", 2.005, "3")
      .payment("Birch Co", 3, "4")
      .payment("Zed Farms", 4, "5");
  const std::int64_t job_id = insert_report_job(r, "r.xlsx");
  const auto result = run(job_id);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.errors, Strings{});  // Acme's amount message is neither stored nor returned
  // One entry for each affected payment, in sheet order, so a payee paid twice is listed twice.
  EXPECT_EQ(result.missing_vendors, (Strings{"Zed Farms", "Birch Co", "Zed Farms"}));
  EXPECT_FALSE(result.export_path.has_value());
  ASSERT_TRUE(result.details.has_value());
  EXPECT_EQ(result.details->to_json().dump(), R"({"preview_ready":false})");
  auto job = this->job(job_id);
  EXPECT_EQ(job["status"], "missing_vendors");
  EXPECT_EQ(job["errors"],
            "Missing vendor banking details detected. The following vendor(s) were added to your vendor list and are "
            "awaiting account details: Zed Farms, Birch Co, Zed Farms. Open Vendors to fill in Institution, Transit, "
            "and Account, then re-run Convert.");
  EXPECT_TRUE(job["csv_output"].is_null());
  EXPECT_TRUE(job["export_path"].is_null());
  EXPECT_FALSE(setting("payments_processed_total").has_value());
  // Acme plus two new vendors: the repeated payee is added to the vendor list only once.
  EXPECT_EQ(vendor_count(), 3);
  expect_clean_folders(0);

  // The user fills in the bank details and converts again.
  for (const char* name : {"Zed Farms", "Birch Co"}) {
    core::db::VendorData bank;
    bank.institution_number = "004";
    bank.transit_number = "33333";
    bank.account_number = "4444444";
    // The id can be looked up by name because the first run has already created these vendors.
    ASSERT_TRUE(db->vendors->update_vendor((*vendor(name))["id"].get<std::int64_t>(), bank));
  }
  const auto rerun = run(job_id);
  EXPECT_FALSE(rerun.success);
  // 1.001 is 100.1 cents and 2.005 is 200.5 cents. Neither is rounded, and each payment gets its
  // own message in sheet order.
  const Strings amount_errors = {"Invalid amount (not exact cents) for vendor 'Acme Ltd': 1.001",
                                 "Invalid amount (not exact cents) for vendor 'Zed Farms': 2.005"};
  EXPECT_EQ(rerun.errors, amount_errors);
  EXPECT_EQ(rerun.missing_vendors, Strings{});
  job = this->job(job_id);
  EXPECT_EQ(job["status"], "validation_failed");
  EXPECT_EQ(job["errors"], amount_errors[0] + "\n" + amount_errors[1]);
  const std::string csv = job["csv_output"];
  // Five payments less the two with bad amounts leave three lines, and therefore two line feeds.
  // The text is stored on the job even though the run failed and no file was exported.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2);
  EXPECT_NE(csv.find(",7X4,Birch Co,"), std::string::npos) << csv;
  expect_clean_folders(0);
}

TEST_F(ConvertJobTest, ValidationFailureIsStoredAndNothingIsExported) {
  add_vendor("Bad Bank Ltd", "0001", "11111", "222222");
  PaymentReport r;
  r.payment("Bad Bank Ltd", 5, "1");
  const std::int64_t job_id = insert_report_job(r, "r.xlsx");
  const auto result = run(job_id);
  // Two separate checks object to the four-digit number, one to the field's length and one to the
  // banking details. Both messages are kept, in this order, and the job row joins them with a line
  // feed.
  const Strings expected = {"Row 1, Field 'Receiver bank number' exceeds maximum length of 3 (value: '0001')",
                            "Row 1, Banking details: Institution number must be 1-3 digits"};
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.errors, expected);
  EXPECT_EQ(result.missing_vendors, Strings{});
  EXPECT_FALSE(result.export_path.has_value());
  const auto job = this->job(job_id);
  EXPECT_EQ(job["status"], "validation_failed");
  EXPECT_EQ(job["errors"], expected[0] + "\n" + expected[1]);
  // The rejected value is stored as it was entered, neither shortened nor stripped of its zeros.
  EXPECT_NE(std::string(job["csv_output"]).find(",0001,11111,222222"), std::string::npos);
  EXPECT_FALSE(setting("payments_processed_total").has_value());
  expect_clean_folders(0);
}

// A report with an audit row but no payments is readable, yet it must not count as a successful
// empty export.
TEST_F(ConvertJobTest, NoRecordsIsAValidationFailure) {
  PaymentReport r;
  r.audit("1");
  const std::int64_t job_id = insert_report_job(r, "r.xlsx");
  const auto result = run(job_id);
  EXPECT_EQ(result.errors, Strings{"No valid records found for conversion."});
  EXPECT_EQ(job(job_id)["status"], "validation_failed");
  EXPECT_EQ(job(job_id)["errors"], "No valid records found for conversion.");
}

TEST_F(ConvertJobTest, TestModeExportsWithoutStoppingForMissingVendors) {
  PaymentReport r;
  r.payment("Acme Ltd", 1, "1").payment("Unknown Ltd", 2, "2");
  const std::int64_t job_id = insert_report_job(r, "r.xlsx");
  ::testing::internal::CaptureStdout();
  // In this mode an unknown payee does not stop the run, whereas the normal mode would end with
  // missing vendors. The payment of 1 shows up as 100 cents at the start of the file.
  const auto result = EFTConverter(db, true).process_job(job_id, true);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.missing_vendors, Strings{});
  ASSERT_TRUE(result.export_path.has_value());
  EXPECT_EQ(read_file(*result.export_path).substr(0, 13), "C,430,100,310");
  EXPECT_EQ(job(job_id)["status"], "converted");
}

TEST_F(ConvertJobTest, UnwritableExportFolderLeavesTheConvertersOutcome) {
  write_file(root() / "not-a-folder", "x");
  // The setting names an ordinary file, so no folder can be made there and the export has to fail.
  set_setting("export_folder", (root() / "not-a-folder").string());
  const std::int64_t job_id = insert_report_job(two_payments(), "r.xlsx");
  ::testing::internal::CaptureStdout();
  const auto result = run(job_id);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // A failed export does not undo the conversion: the run succeeds and the job keeps its text and
  // its converted status. Callers have to look at export_path or the details to learn that no file
  // was written.
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.errors, Strings{});
  EXPECT_FALSE(result.export_path.has_value());
  ASSERT_TRUE(result.details.has_value());
  EXPECT_EQ(result.details->to_json().dump(),
            R"({"preview_ready":true,"export_written":false,"blocked_error_code":"EXPORT_FAILED"})");
  EXPECT_EQ(out.rfind("Error exporting CSV: ", 0), 0u) << out;
  const auto job = this->job(job_id);
  EXPECT_EQ(job["status"], "converted");
  EXPECT_EQ(job["csv_output"], expected_csv());
  EXPECT_TRUE(job["export_path"].is_null());
  // The counter follows written exports, not conversions, so it is not even created here.
  EXPECT_FALSE(setting("payments_processed_total").has_value());
  EXPECT_EQ(names_in(root() / "not-a-folder"), Strings{});
  EXPECT_EQ(names_in(tmp()), Strings{});
}

TEST_F(ConvertJobTest, DefaultExportFolderIsCreated) {
  (void)db->settings->set_setting("export_folder", std::string());
  const std::int64_t job_id = insert_report_job(two_payments(), "r.xlsx");
  const auto result = run(job_id);
  ASSERT_TRUE(result.export_path.has_value());
  // The test stores an empty folder setting, which selects the default folder instead of the
  // working folder.
  EXPECT_EQ(fs::path(*result.export_path).parent_path(), fs::path(utils::constants::DEFAULT_EXPORT_FOLDER()));
  EXPECT_EQ(read_file(*result.export_path), expected_csv());
  fs::remove(*result.export_path);
}

TEST_F(ConvertJobTest, RelativeExportFolderIsTakenFromTheWorkingFolder) {
  const fs::path saved = fs::current_path();
  // The working folder belongs to the whole process. It is put back before the first assertion,
  // because a failed ASSERT leaves the test at once and later tests would then run from the wrong
  // place.
  fs::current_path(root());
  set_setting("export_folder", "out/nested");
  const auto result = run(insert_report_job(two_payments(), "r.xlsx"));
  fs::current_path(saved);
  ASSERT_TRUE(result.export_path.has_value());
  // The returned path is absolute, so it still leads to the file after the working folder has
  // changed back.
  EXPECT_EQ(fs::path(*result.export_path).parent_path(), fs::absolute(root() / "out" / "nested"));
}

TEST_F(ConvertJobTest, AFailureAfterWritingRemovesTheExportFile) {
  (void)db->execute_query(
      "CREATE TRIGGER no_export_path BEFORE UPDATE OF export_path ON jobs WHEN NEW.export_path IS NOT NULL "
      "BEGIN SELECT RAISE(ABORT, 'disk quota exceeded'); END");
  // The trigger refuses only an update that sets an export path. The earlier updates with the text
  // and status go through, and the failure comes once the file is already on disk.
  const std::int64_t job_id = insert_report_job(two_payments(), "r.xlsx");
  const auto result = run(job_id);
  EXPECT_FALSE(result.success);
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].rfind("Error processing job: Failed to update job: ", 0), 0u) << result.errors[0];
  EXPECT_NE(result.errors[0].find("disk quota exceeded"), std::string::npos);
  EXPECT_FALSE(result.export_path.has_value());
  EXPECT_EQ(result.details->to_json().dump(), R"({"preview_ready":false})");
  const auto job = this->job(job_id);
  // The job was already converted when the path was refused, so its status has to be changed to
  // failed afterwards.
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["errors"], result.errors[0]);
  EXPECT_EQ(job["csv_output"], expected_csv());  // the converter's text stays
  EXPECT_FALSE(setting("payments_processed_total").has_value());
  // The row has no path to the export, so a file left behind would be one that no job refers to.
  expect_clean_folders(0);
}

TEST_F(ConvertJobTest, AFailedGuardUpdateReachesTheCaller) {
  const std::int64_t job_id = insert_report_job(two_payments(), "r.xlsx");
  (void)db->execute_query(
      "CREATE TRIGGER no_updates BEFORE UPDATE ON jobs BEGIN SELECT RAISE(ABORT, 'jobs are read-only'); END");
  // The trigger blocks every update of a job, so the failure itself cannot be recorded either. The
  // error must then reach the caller as an exception instead of ending in a result that the row
  // does not show.
  EXPECT_THROW((void)run(job_id), core::db::QueryError);
  expect_clean_folders(0);
}

// A workbook copy that cannot be written whole (the disk is full) fails the run and
// leaves no partial copy of the payment report in the temporary folder.
TEST_F(ConvertJobTest, AWorkbookCopyThatCannotBeWrittenLeavesNothingBehind) {
  // One mebibyte of data, well above the 64 KiB file size limit set below.
  const std::int64_t job_id = insert_job(std::vector<std::uint8_t>(1 << 20, 'x'), "big.xlsx");
  const fs::path db_file = db_path();
  {
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the code can handle.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered and the hard one keeps its value, so the process may raise
    // the soft limit again without special rights.
    limited.rlim_cur = 64 * 1024;
    setrlimit(RLIMIT_FSIZE, &limited);
    // EXPECT carries on after a failure where ASSERT would return. The two restoring calls below
    // must run in either case, or the limit would spoil the tests that follow.
    EXPECT_THROW((void)run(job_id), std::runtime_error);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
  }
  EXPECT_EQ(names_in(tmp()), Strings{});
  // The run stored no outcome, so the job can still be converted later.
  EXPECT_EQ(job(job_id)["status"], "uploaded");
}

// A stored upload name is outside input: a NUL in it must not cut the export's path short
// (a file without the export suffix would hold bank data that no clean-up finds).
TEST_F(ConvertJobTest, ANulInTheUploadNameNeverShortensTheExportName) {
  // The length is given because a string built from the literal alone would end at the NUL and
  // hold just "pay". The 14 characters count the NUL as one.
  const std::int64_t job_id = insert_report_job(two_payments(), std::string("pay\0ments.xlsx", 14));
  const auto result = run(job_id);
  ASSERT_TRUE(result.success) << ::testing::PrintToString(result.errors);
  ASSERT_TRUE(result.export_path.has_value());
  EXPECT_EQ(result.export_path->find('\0'), std::string::npos);
  expect_clean_folders(1);
  const auto names = names_in(exports());
  ASSERT_EQ(names.size(), 1u);
  // The NUL is dropped and the letters on both sides of it are joined.
  EXPECT_EQ(names[0].rfind("payments_", 0), 0u) << names[0];
  EXPECT_EQ(read_file(exports() / names[0]), expected_csv());
}

TEST_F(ConvertJobTest, MissingJobOrWorkbook) {
  auto missing = run(424242);
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.errors, Strings{"Job with ID 424242 not found."});
  EXPECT_EQ(missing.missing_vendors, Strings{});
  EXPECT_FALSE(missing.export_path.has_value());
  ASSERT_TRUE(missing.details.has_value());
  EXPECT_EQ(missing.details->to_json().dump(), R"({"preview_ready":false})");
  // A failed run respects the details flag as well.
  EXPECT_FALSE(run(424242, false).details.has_value());

  // A job stored with zero bytes and one stored without any file are different rows, but they give
  // the same message.
  const std::int64_t empty_job = insert_job({}, "r.xlsx");
  EXPECT_EQ(run(empty_job).errors, Strings{"Job has no input file."});
  core::db::NewJob no_file;
  const std::int64_t no_file_job = db->jobs->insert_job(no_file);
  EXPECT_EQ(run(no_file_job).errors, Strings{"Job has no input file."});
  // The run stops before it touches the job, so the status and the empty error column stay as they
  // were after the upload.
  EXPECT_EQ(job(empty_job)["status"], "uploaded");
  EXPECT_TRUE(job(empty_job)["errors"].is_null());
  expect_clean_folders(0);
}

// Bad uploads end in a clear error on the job, and leave no file anywhere.
TEST_F(ConvertJobTest, BadWorkbooksFailCleanly) {
  // A real workbook is written once to get its bytes, because the truncated upload needs the first
  // half of a valid file. The helper files are deleted straight away, since only the bytes are
  // needed.
  const auto good = [&] {
    two_payments().write(root() / "good.xlsx");
    return file_bytes(root() / "good.xlsx");
  }();
  fs::remove(root() / "good.xlsx");
  write_zip(root() / "notes.zip", {{"notes.txt", "hello"}, {"data/figures.csv", "1,2,3"}});
  const auto zip = file_bytes(root() / "notes.zip");
  fs::remove(root() / "notes.zip");
  std::vector<std::uint8_t> ole = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  ole.resize(4096, 0);
  // One payment row given twice: neither payment may silently win.
  const std::string payment_row = "<row r=\"3\">" + xml_text_cell("C3", "Acme Ltd") + xml_number_cell("M3", "1234.5") + "</row>";
  // Row 3 appears twice in the sheet with the same number and the same cells, which a reader that
  // simply keeps the last value would accept without a word.
  write_sheet_xml(root() / "twice.xlsx", "<row r=\"1\">" + xml_text_cell("A1", "Audit") + "</row><row r=\"2\">" +
                                             xml_text_cell("A2", "Audit #: 1001") + "</row>" + payment_row + payment_row);
  const auto twice = file_bytes(root() / "twice.xlsx");
  fs::remove(root() / "twice.xlsx");
  struct Upload {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string says;  // what the reader's message names
  };
  const std::vector<Upload> uploads = {
      {"notes.xlsx", zip, "a zip archive but not an Excel workbook"},
      {"truncated.xlsx", std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2), "damaged"},
      {"old.xls", ole, "Excel 97-2003 workbook (.xls)"},
      {"text.xlsx", std::vector<std::uint8_t>{'a', ',', 'b', '\n'}, "not an Excel workbook"},
      {"twice.xlsx", twice, "row 3 is given twice"},
  };
  for (const auto& upload : uploads) {
    SCOPED_TRACE(upload.name);
    const std::int64_t job_id = insert_job(upload.bytes, upload.name);
    const auto result = run(job_id);
    EXPECT_FALSE(result.success);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].rfind("Error converting Excel to EFT: ", 0), 0u) << result.errors[0];
    // The shared prefix alone would pass for any failure. The second text shows that each upload
    // is recognised for its own defect.
    EXPECT_NE(result.errors[0].find(upload.says), std::string::npos) << result.errors[0];
    const auto job = this->job(job_id);
    EXPECT_EQ(job["status"], "validation_failed");
    EXPECT_EQ(job["errors"], result.errors[0]);
    // No line was produced, so the text stays null, unlike a validation failure of a readable
    // sheet, which keeps its rows.
    EXPECT_TRUE(job["csv_output"].is_null());
  }
  // Only the fixture's vendor exists: no payee was added from a workbook that could not be read in
  // full.
  EXPECT_EQ(vendor_count(), 1);
  expect_clean_folders(0);
}

TEST_F(ConvertJobTest, ExportCsvToFileReplacesWholeOrWritesNothing) {
  const fs::path target = root() / "a" / "b" / "out_Quorvane.csv";
  // The two parent folders do not exist yet, so this call also shows that they are created. The
  // next call replaces the content with nothing, which must leave an empty file and not the old
  // text.
  EXPECT_TRUE(EFTConverter::export_csv_to_file("C,430\nC,431", target.string()));
  EXPECT_EQ(read_file(target), "C,430\nC,431");
  EXPECT_TRUE(EFTConverter::export_csv_to_file("", target.string()));
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(target.parent_path()), Strings{"out_Quorvane.csv"});

  write_file(root() / "file", "x");
  ::testing::internal::CaptureStdout();
  // The parent of this target is an ordinary file, so its folder cannot be made. The call reports
  // false and does not throw.
  EXPECT_FALSE(EFTConverter::export_csv_to_file("C", (root() / "file" / "out.csv").string()));
  EXPECT_FALSE(EFTConverter::export_csv_to_file("C", root().string()));  // a folder has the name
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Error exporting CSV: ", 0), 0u) << out;
  // Each failed call prints exactly one line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(read_file(root() / "file"), "x");
  // The second failing target is the root folder itself, which can be reached only after the text
  // has been prepared, so a leftover staging file is looked for here.
  for (const auto& name : names_in(root())) EXPECT_EQ(name.find(".quorvane-export-"), std::string::npos) << name;
}

TEST_F(ConvertJobTest, HundredThousandRowSheet) {
  // 100,000 data rows: 20 audits, each with one payment and 4,998 rows that carry no amount.
  PaymentReport r;
  for (int block = 0; block < 20; ++block) {
    r.audit(std::to_string(5000 + block)).payment("Acme Ltd", 1 + block, std::to_string(block));
    // Text in the amount column means that the row is not a payment. These rows are skipped
    // without an error, or the run could not succeed.
    for (int i = 0; i < 4998; ++i) r.payment("Acme Ltd", "see memo");
  }
  const std::int64_t job_id = insert_report_job(r, "big.xlsx", WbOptions{true});
  const auto result = run(job_id);
  ASSERT_TRUE(result.success) << ::testing::PrintToString(result.errors);
  const std::string csv = read_file(*result.export_path);
  // Twenty payments give twenty lines and 19 line feeds, as the last line has none.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 19);
  EXPECT_EQ(csv.substr(0, 24), "C,430,100,310125,5000X0,");
  // The last block is number 19: audit 5019, reference 19 and an amount of 20, which is 2000
  // cents. Checking the first and the last line shows that the sheet was read to its end and in
  // order.
  EXPECT_EQ(csv.substr(csv.rfind('\n') + 1, 26), "C,430,2000,310125,5019X19,");
  EXPECT_EQ(setting("payments_processed_total"), "20");
  expect_clean_folders(1);
}

}  // namespace
}  // namespace quorvane::testing
