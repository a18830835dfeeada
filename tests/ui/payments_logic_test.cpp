// The payments screen's logic on a real database file, the real engine and real workbooks:
// upload, conversion outcomes, the CSV view, deletion, the export folder and its clean-up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/db/job_ops.h"
#include "core/db/settings_ops.h"
#include "support/convert_fixtures.h"
#include "ui/payments_logic.h"
#include "utils/constants.h"
#include "utils/scratch_files.h"

namespace quorvane::testing {
namespace {

using ui::Json;
using ui::PaymentsLogic;
using Strings = std::vector<std::string>;

// Sets or unsets an environment variable for one test and puts it back afterwards.
class ScopedEnv {
 public:
  // The old value is copied into a string, because the pointer from getenv may stop being valid
  // once the environment is changed. A null value asks for the variable to be unset.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An empty optional means the variable did not exist, which differs from an empty value, so it
  // is removed again instead of being set to "".
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the callers here pass
  // literals.
  const char* name_;
  std::optional<std::string> saved_;
};

// The mask drops the file type and keeps the permission bits: a regular file's 0100600 becomes
// 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class PaymentsLogicTest : public AcmeJobTest {
 protected:
  // The base fixture creates db, which the logic object needs; TearDown releases them in the
  // opposite order.
  void SetUp() override {
    AcmeJobTest::SetUp();
    logic = std::make_unique<PaymentsLogic>(db);
  }
  void TearDown() override {
    logic.reset();
    AcmeJobTest::TearDown();
  }

  // Writes the report under root()/in, apart from the export folder, so input files do not show up
  // in the listings of exports().
  fs::path workbook(const std::string& name, const PaymentReport& report) {
    const fs::path path = root() / "in" / name;
    fs::create_directories(path.parent_path());
    report.write(path);
    return path;
  }
  static PaymentReport acme() {
    PaymentReport r;
    r.audit("1001").payment("Acme Ltd", 1234.5, "55");
    return r;
  }
  // A job converted by the engine, with its export file in exports().
  std::int64_t converted_job() {
    // A failed conversion is recorded as a test failure, but the id is still returned, so the
    // caller carries on.
    const auto id = insert_report_job(acme(), "May.xlsx");
    const auto outcome = logic->convert_job(id);
    EXPECT_TRUE(outcome.success) << outcome.message;
    return id;
  }
  // Runs any SQL. The tests mostly pass CREATE TRIGGER statements whose RAISE makes SQLite fail at
  // one chosen statement, which gives real store errors without a fake database.
  void trigger(const std::string& sql) { (void)db->execute_query(sql); }

  std::unique_ptr<PaymentsLogic> logic;
};

// ---- upload -------------------------------------------------------------------------

TEST_F(PaymentsLogicTest, UploadRefusesWithTheExactTexts) {
  fs::create_directories(root() / "in" / "folder.xlsx");
  // A name that is only ".xlsx" counts as having no extension, and "report.xlsx.bak" is judged by
  // its last one.
  for (const char* name : {"report.csv", "noextension", ".xlsx", "report.xlsx.bak"}) write_file(root() / "in" / name, "x");
  const std::string in = (root() / "in").string();
  // Only regular files are read, and only up to the limit: nothing else may block the call
  // or fill memory. The big file is sparse.
  fs::create_symlink(root() / "in" / "gone.xlsx", root() / "in" / "dangling.xlsx");
  // Reading /dev/zero would never reach an end, and opening a FIFO without a writer would block,
  // so both must be turned away before any read.
  fs::create_symlink("/dev/zero", root() / "in" / "zero.xlsx");
  ASSERT_EQ(::mkfifo((root() / "in" / "fifo.xlsx").c_str(), 0600), 0);
  write_file(root() / "in" / "huge.xlsx", "PK");
  // One byte over the limit, the smallest size that must be refused.
  fs::resize_file(root() / "in" / "huge.xlsx", utils::constants::MAX_WORKBOOK_UPLOAD_BYTES + 1);
  // It starts with the full stop, so a file without an extension gives "Invalid file type: . Only
  // Excel files" and so on, with nothing between the colon and the stop.
  const std::string tail = ". Only Excel files (.xlsx, .xls) are supported.";
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {in + "/missing.xlsx", "File not found: " + in + "/missing.xlsx"},
      {in + "/report.csv", "Invalid file type: .csv" + tail},
      {in + "/noextension", "Invalid file type: " + tail},
      {in + "/.xlsx", "Invalid file type: " + tail},
      {in + "/report.xlsx.bak", "Invalid file type: .bak" + tail},
      {in + "/folder.xlsx", "Error uploading file: [Errno 21] Is a directory: '" + in + "/folder.xlsx'"},
      {in + "/dangling.xlsx", "File not found: " + in + "/dangling.xlsx"},
      {in + "/zero.xlsx", "Error uploading file: Not a regular file: '" + in + "/zero.xlsx'"},
      {in + "/fifo.xlsx", "Error uploading file: Not a regular file: '" + in + "/fifo.xlsx'"},
      {in + "/huge.xlsx", "Error uploading file: The file is larger than " +
                              std::to_string(utils::constants::MAX_WORKBOOK_UPLOAD_BYTES >> 20) + " MiB: '" + in +
                              "/huge.xlsx'"},
  };
  for (const auto& c : cases) {
    const auto result = logic->upload_file(c.path);
    EXPECT_FALSE(result.success) << c.path;
    EXPECT_EQ(result.message, c.message);
    EXPECT_FALSE(result.job_id.has_value());
  }
  // A refusal happens before anything is stored, so none of the cases leaves a job behind.
  EXPECT_EQ(logic->get_total_jobs_count(), 0);
}

TEST_F(PaymentsLogicTest, UploadStoresTheBytesUnderTheRecordedName) {
  // The upper-case extension shows that the type check ignores case.
  const fs::path file = workbook("May payments.XLSX", acme());
  write_file(root() / "in" / "empty.xls", "");
  // Only the last part of the display name is recorded, whether it is split by backslashes or
  // slashes, and an empty one counts as not given. The type check looks at the real file alone, so
  // the display name "notes.txt" is accepted. A file of zero bytes is accepted too.
  const struct {
    fs::path file;
    std::optional<std::string> display;
    std::string recorded;
  } cases[] = {
      {file, std::nullopt, "May payments.XLSX"},
      {file, std::string(), "May payments.XLSX"},
      {file, std::string("C:\\Users\\ap\\June.xlsx"), "June.xlsx"},
      {file, std::string("/home/ap/notes.txt"), "notes.txt"},
      {root() / "in" / "empty.xls", std::nullopt, "empty.xls"},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    const auto result = logic->upload_file(c.file.string(), c.display);
    ASSERT_TRUE(result.success) << result.message;
    // The message names the file that was read, not the display name recorded with the job.
    EXPECT_EQ(result.message, "File uploaded successfully: " + c.file.filename().string());
    ASSERT_TRUE(result.job_id.has_value());
    const auto job = *logic->get_job(*result.job_id);
    EXPECT_EQ(job["input_filename"], c.recorded);
    EXPECT_EQ(job["status"], "uploaded");
    EXPECT_EQ(job["input_file"].get_binary(), file_bytes(c.file));
    ids.push_back(*result.job_id);
  }
  EXPECT_NE(ids[0], ids[1]);  // the same file twice is two jobs
}

TEST_F(PaymentsLogicTest, UploadReportsAStoreFailure) {
  trigger("CREATE TRIGGER no_jobs BEFORE INSERT ON jobs BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const auto result = logic->upload_file(workbook("r.xlsx", acme()).string());
  EXPECT_FALSE(result.success);
  // Each layer puts its own prefix before the text from the trigger, so the whole chain is part of
  // what the user sees.
  EXPECT_EQ(result.message, "Error uploading file: Failed to insert job: Failed to execute query: disk full");
}

// ---- conversion -------------------------------------------------------------------------

TEST_F(PaymentsLogicTest, ConversionOutcomesAreTheScreensMaps) {
  // The institution number has four digits where at most three are allowed, so the vendor is found
  // but its payment fails validation.
  add_vendor("Bad Bank Ltd", "0001", "11111", "222222");
  PaymentReport missing, invalid;
  // Three payments but only two different names: the expected message says 3, so it counts payment
  // rows, not distinct vendors.
  missing.payment("New One", 1, "1").payment("New Two", 2, "2").payment("New One", 3, "3");
  invalid.payment("Bad Bank Ltd", 5, "1");
  // Run before the table is built, because its expected values contain the path chosen by the
  // export.
  const auto converted = logic->convert_job(insert_report_job(acme(), "May.xlsx"));
  ASSERT_TRUE(converted.export_path.has_value());
  const std::string path = *converted.export_path;
  EXPECT_EQ(fs::path(path).parent_path(), exports());
  EXPECT_TRUE(fs::exists(path));

  // The set of keys is part of the contract. A converted job also carries blocked_error_code,
  // halted and invalid ones do not, and an unknown id gets three keys only.
  const struct {
    ui::ConversionOutcome outcome;
    Json expected;
  } cases[] = {
      {converted,
       Json{{"success", true},
            {"message", "Conversion successful. File exported to: " + path},
            {"status", "converted"},
            {"preview_ready", true},
            {"export_written", true},
            {"export_path", path},
            {"blocked_error_code", nullptr}}},
      {logic->convert_job(insert_report_job(missing, "m.xlsx")),
       Json{{"success", false},
            {"message", "Conversion halted: 3 vendors are missing required details."},
            {"status", "missing_vendors"},
            {"preview_ready", false},
            {"export_written", false},
            {"export_path", nullptr}}},
      {logic->convert_job(insert_report_job(invalid, "v.xlsx")),
       Json{{"success", false},
            {"message",
             "Conversion failed: Row 1, Field 'Receiver bank number' exceeds maximum length of 3 (value: '0001'); "
             "Row 1, Banking details: Institution number must be 1-3 digits"},
            {"status", "validation_failed"},
            {"preview_ready", false},
            {"export_written", false},
            {"export_path", nullptr}}},
      {logic->convert_job(999), Json{{"success", false}, {"message", "Job with ID 999 not found."}, {"status", nullptr}}},
      {logic->convert_job("abc"), Json{{"success", false}, {"message", "Job with ID abc not found."}, {"status", nullptr}}},
  };
  // Comparing the dumped text also checks the order of the keys and tells a null value from an
  // absent key.
  for (const auto& c : cases) EXPECT_EQ(c.outcome.to_json().dump(), c.expected.dump());
}

TEST_F(PaymentsLogicTest, EngineFailureReportedAsAnErrorLineIsAFailedValidation) {
  // Fires only when a non-null export_path is written, so the conversion itself gets through and
  // the failure comes when the export is recorded.
  trigger(
      "CREATE TRIGGER no_export_path BEFORE UPDATE OF export_path ON jobs WHEN NEW.export_path IS NOT NULL "
      "BEGIN SELECT RAISE(ABORT, 'disk quota exceeded'); END");
  const auto id = insert_report_job(acme(), "r.xlsx");
  const Json out = logic->convert_job(id).to_json();
  EXPECT_EQ(out["status"], "validation_failed");
  EXPECT_EQ(out["success"], false);
  EXPECT_EQ(out["message"].get<std::string>().rfind("Conversion failed: Error processing job: Failed to update job: ", 0),
            0u)
      << out.dump();
  // The two statuses differ: the screen is told validation_failed, while the stored row says
  // failed.
  EXPECT_EQ(job(id)["status"], "failed");
}

TEST_F(PaymentsLogicTest, ExportNotWrittenIsStillAConversion) {
  // A regular file stands where the folder should be, so the export cannot be written although the
  // conversion works.
  write_file(root() / "not-a-folder", "x");
  set_setting("export_folder", (root() / "not-a-folder").string());
  ::testing::internal::CaptureStdout();
  const Json out = logic->convert_job(insert_report_job(acme(), "r.xlsx")).to_json();
  (void)::testing::internal::GetCapturedStdout();
  // Success and preview_ready stay true because the CSV is stored with the job; only the export
  // fields and the error code tell of the failed file.
  EXPECT_EQ(out.dump(), Json({{"success", true},
                              {"message", "Conversion successful. Preview is ready, but the export file could not be written."},
                              {"status", "converted"},
                              {"preview_ready", true},
                              {"export_written", false},
                              {"export_path", nullptr},
                              {"blocked_error_code", "EXPORT_FAILED"}})
                            .dump());
}

// ---- CSV view -----------------------------------------------------------------------------

TEST_F(PaymentsLogicTest, ViewWritesTheStoredCsvToA0600FileTheCallerOwns) {
  const auto id = converted_job();
  const std::string csv = job(id)["csv_output"];
  const auto first = logic->view_csv(id);
  // The id is passed as text here, which must reach the same job as the number.
  const auto second = logic->view_csv(Json(std::to_string(id)));
  ASSERT_TRUE(first.success && second.success) << first.message << second.message;
  // Without a target path each call makes a file of its own, so a second view does not overwrite
  // one that is still open.
  EXPECT_NE(*first.file_path, *second.file_path);
  for (const auto& r : {first, second}) {
    EXPECT_EQ(r.message, "CSV file saved to: " + *r.file_path);
    EXPECT_TRUE(r.file_path->ends_with(".csv"));
    EXPECT_EQ(read_file(*r.file_path), csv);
    EXPECT_EQ(mode_of(*r.file_path), 0600u);
    // The logic does not remove these files, so the test does it as their owner.
    fs::remove(*r.file_path);
  }
}

TEST_F(PaymentsLogicTest, ViewKeepsLineEndsAndReplacesANamedFile) {
  core::db::NewJob crlf;
  // Mixed line ends and no final newline: translating or adding any line end would change the
  // result.
  crlf.csv_output = "a,b\r\nc,d\ne";
  const auto id = db->jobs->insert_job(crlf);
  const fs::path target = root() / "view.csv";
  // The old text has 43 bytes and the new one 10, so writing without truncation would leave a
  // visible tail.
  write_file(target, "old content that is longer than the new one");
  const auto result = logic->view_csv(id, target.string());
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(read_file(target), "a,b\r\nc,d\ne");
}

TEST_F(PaymentsLogicTest, ViewRefusals) {
  const auto uploaded = logic->upload_file(workbook("r.xlsx", acme()).string()).job_id.value();
  const auto converted = converted_job();
  const std::string missing_folder = (root() / "nope" / "v.csv").string();
  // The flag true must not pass as job 1, and the message shows it in the Python form, "True". A
  // job that exists but was never converted gets a text of its own.
  const struct {
    Json id;
    std::optional<std::string> path;
    std::string message;
  } cases[] = {
      {12345, std::nullopt, "Job with ID 12345 not found."},
      {true, std::nullopt, "Job with ID True not found."},
      {uploaded, std::nullopt, "Job has no CSV output."},
      {converted, missing_folder, "Error viewing CSV: [Errno 2] No such file or directory: '" + missing_folder + "'"},
  };
  for (const auto& c : cases) {
    const auto r = logic->view_csv(c.id, c.path);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, c.message);
    EXPECT_FALSE(r.file_path.has_value());
  }
  // Signed out, the CSV is still sealed: no file, and no temporary file left behind.
  db->set_crypto(std::nullopt);
  const auto sealed = logic->view_csv(converted);
  EXPECT_FALSE(sealed.success);
  EXPECT_EQ(sealed.message.rfind("Error viewing CSV: ", 0), 0u) << sealed.message;
  EXPECT_EQ(names_in(tmp()), Strings{});
}

// ---- deletion -----------------------------------------------------------------------------

TEST_F(PaymentsLogicTest, DeleteJobRemovesTheExportFileThenTheRow) {
  const auto id = converted_job();
  // Read before the deletion, since the row that holds the path is gone afterwards.
  const std::string export_path = job(id)["export_path"];
  EXPECT_EQ(logic->delete_job(id).message, "Job deleted successfully.");
  EXPECT_FALSE(fs::exists(export_path));
  EXPECT_FALSE(logic->get_job(id).has_value());

  const auto again = logic->delete_job(id);
  EXPECT_FALSE(again.success);
  EXPECT_EQ(again.message, "Job with ID " + std::to_string(id) + " not found.");
}

TEST_F(PaymentsLogicTest, DeleteJobLeavesAFolderAtTheExportPath) {
  // The name ends like an export file, so only the file type can save this folder. The entry
  // inside it shows that nothing is deleted recursively.
  const fs::path folder = root() / "looks_like_Quorvane.csv";
  fs::create_directories(folder / "inside");
  core::db::NewJob with_folder, with_gone_file;
  with_folder.export_path = folder.string();
  with_gone_file.export_path = (root() / "gone_Quorvane.csv").string();
  const auto a = db->jobs->insert_job(with_folder);
  const auto b = db->jobs->insert_job(with_gone_file);

  ::testing::internal::CaptureStdout();
  // The output is captured separately for each deletion, so the warning can be tied to the folder
  // and the silence to the missing file.
  const auto ra = logic->delete_job(a);
  const std::string out_a = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  const auto rb = logic->delete_job(b);
  const std::string out_b = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(ra.success);
  // A file that cannot be removed only causes a warning; the row is deleted all the same and the
  // call succeeds.
  EXPECT_EQ(out_a, "Warning: Could not delete exported file: [Errno 21] Is a directory: '" + folder.string() + "'\n");
  EXPECT_TRUE(fs::exists(folder / "inside"));
  EXPECT_TRUE(rb.success);
  EXPECT_EQ(out_b, "");
  EXPECT_EQ(logic->get_total_jobs_count(), 0);
}

TEST_F(PaymentsLogicTest, DeleteJobsTakesAListOfIds) {
  // The text "[5]" is refused as well: a string is not parsed to find a list in it.
  for (const Json& not_a_list : {Json(5), Json("[5]"), Json::object(), Json(nullptr)}) {
    const auto r = logic->delete_jobs(not_a_list);
    EXPECT_EQ(r.message, "job_ids must be a list") << not_a_list.dump();
    EXPECT_EQ(r.deleted_count, 0);
  }
  // An empty list passes the type check, but deleting nothing is not reported as a success.
  const auto empty = logic->delete_jobs(Json::array());
  EXPECT_FALSE(empty.success);
  EXPECT_EQ(empty.message, "No jobs deleted");

  const auto first = db->jobs->insert_job({});  // must survive a `true` in the list
  const auto a = converted_job();
  const auto b = db->jobs->insert_job({});
  const std::string export_path = job(a)["export_path"];
  // Only a and b count, so the result is 2. The padded text is read as b, "word" and true are no
  // ids, the second a is already gone, and 2.9e30 is far beyond a 64-bit id.
  const auto r = logic->delete_jobs(Json::array({a, " " + std::to_string(b) + " ", "word", a, true, 2.9e30}));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "Deleted 2 job(s)");
  EXPECT_EQ(r.deleted_count, 2);
  EXPECT_FALSE(fs::exists(export_path));
  EXPECT_TRUE(logic->get_job(first).has_value());
  EXPECT_EQ(logic->get_total_jobs_count(), 1);
}

TEST_F(PaymentsLogicTest, DeleteJobsStopsAtAStoreFailure) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(db->jobs->insert_job({}));
  // Only the third of four rows refuses to go, so the checks can tell the rows before the failure
  // from the one after it.
  trigger("CREATE TRIGGER keep_third BEFORE DELETE ON jobs WHEN OLD.id = " + std::to_string(ids[2]) +
          " BEGIN SELECT RAISE(ABORT, 'locked'); END");
  const auto r = logic->delete_jobs(Json(ids));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "Error deleting jobs: Failed to delete job: Failed to execute query: locked");
  EXPECT_EQ(r.deleted_count, 0);
  // There is no rollback across the list: the first two rows stay deleted though the answer counts
  // 0, and the fourth is never reached.
  EXPECT_FALSE(logic->get_job(ids[0]).has_value());
  EXPECT_FALSE(logic->get_job(ids[1]).has_value());
  EXPECT_TRUE(logic->get_job(ids[3]).has_value());
}

TEST_F(PaymentsLogicTest, SignOutCleanUpRemovesOnlyExportedFiles) {
  // The names test the match: the first three are removed, including c_Quorvan.csv, while the
  // lower-case d_quorvane.csv and notes.txt stay.
  for (const char* name : {"a_Quorvane.csv", "b_Quorvane.csv", "c_Quorvan.csv", "d_quorvane.csv", "notes.txt"})
    write_file(exports() / name, "x");
  write_file(exports() / "sub" / "e_Quorvane.csv", "x");
  fs::create_directories(exports() / "dir_Quorvane.csv");
  // A killed export's hidden staging copy goes too (uncounted); look-alike names stay.
  {
    // keep() makes the file outlast the object, so leaving the block leaves it on disk as a killed
    // process would.
    utils::ScratchFile killed(utils::ScratchPlace{exports(), ".quorvane-export-", ""});
    killed.write_all("123456789");
    killed.keep();
  }
  // Sharing the staging prefix is not enough for removal: both this name and the next one, which
  // has a random-looking ending, must survive.
  write_file(exports() / ".quorvane-export-notmine", "x");
  write_file(exports() / ".quorvane-export-Ab12Cd34Ef56Gh78", "x");

  ::testing::internal::CaptureStdout();
  // The three are a, b and c. The staging copy is gone too but does not add to the number.
  EXPECT_EQ(logic->cleanup_exported_files(), 3);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // A folder with a matching name gives one error line, and the clean-up goes on to the other
  // entries.
  EXPECT_EQ(out, "Error deleting file " + (exports() / "dir_Quorvane.csv").string() +
                     ": [Errno 21] Is a directory: '" + (exports() / "dir_Quorvane.csv").string() + "'\n");
  EXPECT_EQ(names_in(exports()),
            (Strings{".quorvane-export-Ab12Cd34Ef56Gh78", ".quorvane-export-notmine", "d_quorvane.csv",
                     "dir_Quorvane.csv", "notes.txt", "sub"}));
  // Only the top level of the export folder is cleaned, so a matching name in a subfolder is left
  // alone.
  EXPECT_TRUE(fs::exists(exports() / "sub" / "e_Quorvane.csv"));

  // A folder that does not exist means there is nothing to clean: the answer is 0 and no error is
  // printed.
  set_setting("export_folder", (root() / "absent").string());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(logic->cleanup_exported_files(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(PaymentsLogicTest, SignOutCleanUpAlsoClearsStagingLeftInAnEarlierExportFolder) {
  // The export_folder setting is never pointed here in this test, yet the staging copy left behind
  // must still be found.
  const fs::path earlier = root() / "earlier exports";
  fs::create_directories(earlier);
  const utils::ScratchPlace staging{earlier, ".quorvane-export-", ""};
  std::string left;
  {
    utils::ScratchFile killed(staging);  // as a run killed before it placed its export leaves it
    killed.write_all("C,430,123450,20250131,55,Acme Ltd,1001,003,11111,222222\r\n");
    killed.keep();
    // The path is copied out because the object that knows it ends with the block.
    left = killed.path();
  }
  // This object stays alive during the clean-up and stands for an export in progress, so its file
  // must not be taken for a leftover in the same folder.
  utils::ScratchFile running(staging);
  // Staging copies are not counted, so the answer is 0 although one file is removed.
  EXPECT_EQ(logic->cleanup_exported_files(), 0);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(running.path()));
}

// ---- export folder -------------------------------------------------------------------------

TEST_F(PaymentsLogicTest, ExportFolderIsTheSettingOrTheDesktop) {
  // Only a missing or empty setting falls back to the default. Three blanks are returned
  // untrimmed, and the path need not exist.
  const struct {
    std::optional<std::string> stored;
    std::string expected;
  } cases[] = {
      {std::nullopt, utils::constants::DEFAULT_EXPORT_FOLDER()},
      {"", utils::constants::DEFAULT_EXPORT_FOLDER()},
      {"   ", "   "},
      {"/nowhere/at all", "/nowhere/at all"},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      set_setting("export_folder", *c.stored);
    } else {
      (void)db->settings->delete_setting("export_folder");
    }
    EXPECT_EQ(logic->get_export_folder(), c.expected);
  }
}

TEST_F(PaymentsLogicTest, OpeningTheExportFolder) {
  // Unset for the whole test, so that a value from the surrounding test run cannot influence
  // whether the folder is really opened.
  ScopedEnv no_runner("QUORVANE_TEST_RUNNER", nullptr);
  std::vector<std::string> opened;
  // Replaces the real opener with one that records the path, so no file manager starts and the
  // calls can be counted.
  logic->open_folder = [&](const std::string& path) { opened.push_back(path); };
  // None of the three levels exists yet, so opening has to create the parents too.
  const fs::path nested = root() / "a" / "b" / "exports";
  set_setting("export_folder", nested.string());

  {  // test mode: created, not opened
    logic->test_mode = true;
    EXPECT_EQ(logic->open_export_folder().message, "Opened export folder (simulated): " + nested.string());
    EXPECT_TRUE(fs::is_directory(nested));
    logic->test_mode = false;
  }
  {
    ScopedEnv mode("QUORVANE_TEST_MODE", "1");
    EXPECT_EQ(logic->open_export_folder().message, "Opened export folder (simulated): " + nested.string());
  }
  {
    // Only the value "1" was seen to simulate above; "true" leaves the real opening in place.
    ScopedEnv mode("QUORVANE_TEST_MODE", "true");
    const auto r = logic->open_export_folder();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.message, "Opened export folder: " + nested.string());
  }
  // Exactly one entry: the two simulated calls did not reach the opener.
  EXPECT_EQ(opened, Strings{nested.string()});

  // An exception from the opener must come back as a message and not escape to the screen.
  logic->open_folder = [](const std::string&) { throw std::runtime_error("no handler for inode/directory"); };
  EXPECT_EQ(logic->open_export_folder().message, "Error opening export folder: no handler for inode/directory");

  write_file(root() / "plain-file", "x");
  set_setting("export_folder", (root() / "plain-file").string());
  EXPECT_EQ(logic->open_export_folder().message,
            "Error opening export folder: Not a folder: " + (root() / "plain-file").string());
  // The parent is a regular file, so the folder cannot be created. This gives the "creating"
  // message, whereas an existing plain file gives the "opening" one.
  set_setting("export_folder", (root() / "plain-file" / "sub").string());
  const auto under_file = logic->open_export_folder();
  EXPECT_FALSE(under_file.success);
  EXPECT_EQ(under_file.message.rfind("Error creating export folder: ", 0), 0u) << under_file.message;
}

// A store that fails under the screen's calls (a trigger in the database, a table gone): each
// call answers its own message and changes nothing else.
TEST_F(PaymentsLogicTest, StoreFailuresAnswerEachCallsMessage) {
  const auto kept = db->jobs->insert_job({});
  // RAISE(IGNORE) skips the deletion without an error, so the statement succeeds and the row
  // stays. This reaches the plain "Failed to delete job." answer, while the ABORT below reaches
  // the one that carries the error text.
  trigger("CREATE TRIGGER keep_jobs BEFORE DELETE ON jobs WHEN OLD.id = " + std::to_string(kept) +
          " BEGIN SELECT RAISE(IGNORE); END");
  EXPECT_EQ(logic->delete_job(kept).message, "Failed to delete job.");  // the row stayed
  EXPECT_TRUE(logic->get_job(kept).has_value());

  const auto locked = db->jobs->insert_job({});
  trigger("CREATE TRIGGER lock_jobs BEFORE DELETE ON jobs WHEN OLD.id = " + std::to_string(locked) +
          " BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
  const auto refused = logic->delete_job(locked);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message, "Error deleting job: Failed to delete job: Failed to execute query: database is locked");
  EXPECT_TRUE(logic->get_job(locked).has_value());

  // The export folder's setting names a file: the clean-up cannot list it.
  write_file(root() / "a-file", "x");
  set_setting("export_folder", (root() / "a-file").string());
  ::testing::internal::CaptureStdout();
  // A folder that cannot be listed counts as nothing removed; the reason goes to standard output
  // and no exception is thrown.
  EXPECT_EQ(logic->cleanup_exported_files(), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Error cleaning up exported files: ", 0), 0u) << out;
  EXPECT_TRUE(fs::exists(root() / "a-file"));

  // No settings table: the export folder cannot be read.
  db->execute_query("DROP TABLE settings");
  const auto opened = logic->open_export_folder();
  EXPECT_FALSE(opened.success);
  EXPECT_EQ(opened.message.rfind("Error opening export folder: Failed to get setting: ", 0), 0u) << opened.message;

  // No jobs table: the conversion cannot look its job up.
  db->execute_query("ALTER TABLE jobs RENAME TO jobs_elsewhere");
  // A failed lookup differs from an unknown id: the status is "failed" instead of null, and the
  // preview and export fields are present.
  EXPECT_EQ(logic->convert_job(kept).to_json().dump(),
            Json({{"success", false},
                  {"message", "Error converting job: Failed to get job: Failed to execute query: no such table: jobs"},
                  {"status", "failed"},
                  {"preview_ready", false},
                  {"export_written", false},
                  {"export_path", nullptr}})
                .dump());
}

// ---- the job list ---------------------------------------------------------------------------

TEST_F(PaymentsLogicTest, JobListIsTheLightListing) {
  for (const char* status : {"uploaded", "converted", "failed"}) {
    core::db::NewJob job;
    job.input_filename = std::string(status) + ".xlsx";
    job.status = status;
    (void)db->jobs->insert_job(job);
  }
  // With no arguments the last job inserted comes first, which is why "failed" leads.
  const auto newest_first = logic->get_jobs();
  ASSERT_EQ(newest_first.size(), 3u);
  EXPECT_EQ(newest_first[0]["status"], "failed");
  Strings keys;
  for (const auto& [key, value] : newest_first[0].items()) keys.push_back(key);
  // The workbook bytes and the CSV are not among the keys, so a listing does not load them;
  // get_job() gives the whole record.
  EXPECT_EQ(keys, (Strings{"id", "input_filename", "status", "errors", "timestamp", "export_path"}));
  // Empty sort texts mean the default order, not an error.
  EXPECT_EQ(logic->get_jobs(12, 0, nullptr, "", ""), newest_first);
  const auto by_status = logic->get_jobs(12, 0, nullptr, "status", "ASC");
  EXPECT_EQ(by_status[0]["status"], "converted");
  EXPECT_EQ(logic->get_jobs(12, 0, "conv").size(), 1u);
  // An offset equal to the number of jobs is just past the last one and gives an empty page.
  EXPECT_EQ(logic->get_jobs(12, 3).size(), 0u);
  EXPECT_EQ(logic->get_total_jobs_count(), 3);
  EXPECT_FALSE(logic->get_job(999).has_value());
  EXPECT_FALSE(logic->get_job(true).has_value());  // job 1 exists; a flag is no id
  EXPECT_TRUE(logic->get_job("1").has_value());
}

TEST_F(PaymentsLogicTest, TotalCountSwallowsAFailure) {
  (void)db->execute_query("DROP TABLE jobs");
  ::testing::internal::CaptureStdout();
  // A failed count is answered with 0, the same as an empty table; only the printed line tells the
  // two apart.
  EXPECT_EQ(logic->get_total_jobs_count(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Error getting total jobs count: Failed to count jobs: Failed to execute query: no such table: jobs\n");
}

}  // namespace
}  // namespace quorvane::testing
