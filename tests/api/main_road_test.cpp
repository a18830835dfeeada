// The product's main road through the page methods, on a real database file, the real
// conversion engine and the test SMTP server: set-up, sign-in, vendors, upload, conversion,
// the job views, notices, figures, backup, the e-mail settings file, a password reset that
// keeps every sealed value readable, and sign-out with its clean-up.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/api_fixture.h"
#include "core/db/settings_ops.h"
#include "platform/smtp/smtp_client.h"
#include "support/convert_fixtures.h"
#include "support/smtp_server.h"
#include "utils/constants.h"
#include "utils/log.h"

namespace quorvane::api {
namespace {

using namespace api::testing;
using quorvane::testing::PaymentReport;
using quorvane::testing::read_file;
using quorvane::testing::run_command;
using quorvane::testing::SmtpServerOptions;
using quorvane::testing::SmtpTestServer;
using quorvane::testing::write_file;

// The tests drive the page methods by name and check their JSON answers against what really
// happened: files in the export and temporary folders, rows read with the sqlite3 tool, and mail
// and logins seen by a local SMTP server. The long first test is one chain in which later steps
// use the job, vendor and settings of earlier ones, so its order matters. The shorter tests start
// from their own set-up and cover upload names and size limits, sign-in rules, a failing first
// set-up and the log of a password reset.
const std::string kSmtpUser = "notices@example.com";
const std::string kSmtpPassword = "smtp-secret";
const std::string kVendorCsv =
    "name,email,contact_name,institution_number,transit_number,account_number,notes\r\n"
    "Acme Ltd,acme@example.com,Ann,003,11111,222222,first\r\n";

// The path sits in single quotes and the query in double quotes for the shell, so a query may hold
// single quotes but no double ones. The tool ends each row with a line break, which is why
// expected values end in "\n".
std::string sql(const fs::path& db, const std::string& query) {
  auto result = run_command("sqlite3 '" + db.string() + "' \"" + query + "\"");
  return result.output;
}

class MainRoadTest : public ApiFixture {
 protected:
  // The transport overrides name the server's CA file, so they are cleared before the server goes.
  // The server works in a folder under root(), so it ends before the base fixture is torn down.
  void TearDown() override {
    platform::smtp::set_transport_overrides(std::nullopt);
    server.reset();
    ApiFixture::TearDown();
  }
  std::unique_ptr<SmtpTestServer> server;
};

void expect_none_of(const std::vector<std::string>& keys, const Json& record, const std::string& what) {
  // A null record contains no keys and would pass every check below, so a failed call must be
  // caught here first. The assertion leaves only this helper; the calling test goes on.
  ASSERT_TRUE(record.is_object()) << what << ": " << record.dump();
  for (const auto& key : keys) EXPECT_FALSE(record.contains(key)) << what << " holds " << key;
}

TEST_F(MainRoadTest, FromFirstSetUpToSignOut) {
  // First set-up and sign-in.
  EXPECT_EQ(call("user_exists"), (Json{{"success", true}, {"user_exists", false}}));
  sign_in();
  // A fixed due date makes the converted line predictable: 2025-01-31 appears in the CSV as
  // 310125, whatever day the test runs.
  EXPECT_EQ(call("update_setting", {"due_date_mode", "fixed"})["success"], true);
  EXPECT_EQ(call("update_setting", {"due_date_fixed", "2025-01-31"})["success"], true);

  // Vendors from a dropped CSV file.
  Json imported = call("import_vendors_from_csv_content", {base64(kVendorCsv), "book.CSV"});
  EXPECT_EQ(imported["success"], true) << imported.dump();
  EXPECT_EQ(imported["imported_count"], 1);
  Json vendors = call("get_vendors");
  ASSERT_EQ(vendors["data"].size(), 1u) << vendors.dump();
  const Json vendor = vendors["data"][0];
  // Only the last four digits of 222222 are shown, behind four bullets. Passing false as the
  // second argument of get_vendor asks for the number in clear.
  EXPECT_EQ(vendor["account_number"], "\u2022\u2022\u2022\u2022 2222");
  // No key material of a sealed value ever reaches the page, in a list or in one record.
  const std::vector<std::string> vendor_keys = {"account_salt", "account_user_key", "account_support_key"};
  expect_none_of(vendor_keys, vendor, "listed vendor");
  expect_none_of(vendor_keys, call("get_vendor", {vendor["id"]})["data"], "masked vendor");
  expect_none_of(vendor_keys, call("get_vendor", {vendor["id"], false})["data"], "vendor in clear");
  EXPECT_EQ(vendors["total_count"], 1);

  // A workbook dropped onto the page, converted into the export folder.
  const fs::path workbook = root() / "April.xlsx";
  PaymentReport().audit("1001").payment("Acme Ltd", 1234.5, "55").write(workbook);
  Json uploaded = call("upload_file_content", {base64(read_file(workbook)), "April.xlsx"});
  ASSERT_EQ(uploaded["success"], true) << uploaded.dump();
  const Json job_id = uploaded["job_id"];
  EXPECT_TRUE(quorvane::testing::names_in(tmp()).empty());  // the temporary upload is gone
  EXPECT_EQ(call("get_job_status", {job_id})["data"]["progress"]["percentage"], 10);

  Json converted = call("convert_job", {job_id});
  ASSERT_EQ(converted["success"], true) << converted.dump();
  EXPECT_EQ(converted["status"], "converted");
  EXPECT_EQ(converted["export_written"], true);
  const fs::path export_path = converted["export_path"].get<std::string>();
  EXPECT_EQ(export_path.parent_path(), exports());
  const std::string csv = read_file(export_path);
  // The line can be traced to its inputs: 1234.5 becomes 123450, the fixed date becomes 310125,
  // and "1001" and "55" join as 1001X55.
  EXPECT_NE(csv.find("C,430,123450,310125,1001X55,Acme Ltd,"), std::string::npos) << csv;

  // The job views.
  Json jobs = call("get_jobs");
  ASSERT_EQ(jobs["data"].size(), 1u);
  EXPECT_EQ(jobs["total_count"], 1);
  EXPECT_EQ(jobs["data"][0]["filename"], "April.xlsx");
  const std::vector<std::string> job_keys = {"input_file", "csv_output", "csv_salt", "csv_user_key", "csv_support_key"};
  expect_none_of(job_keys, jobs["data"][0], "listed job");
  expect_none_of(job_keys, call("get_job", {job_id})["data"], "one job");
  // total_count follows the search text, not the whole table: one job exists, yet a search that
  // matches nothing counts 0.
  EXPECT_EQ(call("get_jobs", {12, 0, "no such file"})["total_count"], 0);
  // The id is passed as text here and still finds the job, while the answer carries it as a
  // number. The percentage has moved from 10 after the upload to 100 after the conversion.
  EXPECT_EQ(call("get_job_status", {std::to_string(job_id.get<int>())})["data"],
            (Json{{"id", job_id}, {"status", "converted"}, {"progress", {{"percentage", 100}}}}));
  EXPECT_EQ(call("view_csv", {job_id}), (Json{{"success", true}, {"message", "CSV content loaded"}, {"csv_content", csv}}));

  // SMTP settings, their test, and the notices.
  SmtpServerOptions options;
  options.mode = SmtpServerOptions::Mode::kStartTls;
  options.user = kSmtpUser;
  options.password = kSmtpPassword;
  server = std::make_unique<SmtpTestServer>(root() / "smtp", options);
  // The client is given the test server's own CA file, so its certificate can be verified over
  // STARTTLS. This has to happen before the first test_smtp call.
  platform::smtp::set_transport_overrides(platform::smtp::TransportOverrides{server->ca_file(), std::nullopt});
  // The page's short names end up under the stored smtp_ keys, which the reads further down use.
  // "TLS" is saved in lower case, as the exported file shows.
  for (auto [key, value] : std::vector<std::pair<std::string, Json>>{{"server", "127.0.0.1"},
                                                                   {"port", server->port()},
                                                                   {"smtp_security", "TLS"},
                                                                   {"username", kSmtpUser},
                                                                   {"password", kSmtpPassword}}) {
    EXPECT_EQ(call("update_setting", {key, value})["success"], true) << key;
  }
  Json settings = call("get_settings")["data"];
  EXPECT_EQ(settings["smtp_password"], "");
  EXPECT_EQ(settings["smtp_password_set"], true);
  // Saving complete settings is not enough to open the gate. It opens once a connection test has
  // succeeded, as the same question after the tests below shows.
  EXPECT_EQ(call("is_smtp_configured")["configured"], false);
  // The page never holds the stored password: a test with the field left empty logs in with
  // it, but only for the stored server and user.
  auto logins = [&] {
    const auto events = server->events();
    return std::count_if(events.begin(), events.end(),
                         [](const std::string& e) { return e.starts_with("auth ") && e.ends_with(" ok"); });
  };
  call("test_smtp", {{{"server", "127.0.0.1"}, {"port", server->port()}, {"username", "someone-else"}, {"password", ""}}});
  EXPECT_EQ(logins(), 0);
  Json kept = call("test_smtp", {{{"server", "127.0.0.1"},
                                  {"port", server->port()},
                                  {"username", kSmtpUser},
                                  {"password", ""}}});
  EXPECT_EQ(kept, (Json{{"success", true}, {"message", "SMTP connection test successful."}}));
  EXPECT_EQ(logins(), 1);
  Json tested = call("test_smtp", {{{"server", "127.0.0.1"},
                                    {"port", server->port()},
                                    {"username", kSmtpUser},
                                    {"password", kSmtpPassword}}});
  EXPECT_EQ(tested, (Json{{"success", true}, {"message", "SMTP connection test successful."}}));
  EXPECT_EQ(call("is_smtp_configured")["configured"], true);
  Json notified = call("notify_job", {job_id});
  EXPECT_EQ(notified["success"], true) << notified.dump();
  EXPECT_EQ(notified["status"], "notified");
  ASSERT_EQ(server->messages().size(), 1u);
  EXPECT_EQ(server->messages()[0].rcpt_tos, std::vector<std::string>{"acme@example.com"});
  // Sending the notices removes the exported file.
  EXPECT_FALSE(fs::exists(export_path));
  EXPECT_EQ(call("view_csv", {job_id})["csv_content"], csv);  // still readable from the job itself

  EXPECT_EQ(call("get_system_stats")["data"],
            (Json{{"total_jobs", 1}, {"total_vendors", 1}, {"payments_processed_total", 1}, {"time_saved_seconds", 15}}));

  // A backup holds the rows that are still only in the write-ahead log.
  EXPECT_EQ(call("update_setting", {"company_name", "Backup Check Ltd"})["success"], true);
  // The setting just saved is the row to look for, and the -wal file must exist for the check to
  // mean anything: a plain copy of the main database file could miss that row.
  ASSERT_TRUE(fs::exists(db_path().string() + "-wal"));
  const fs::path backups = root() / "backups";
  fs::create_directories(backups);
  Json backup = call("backup_database", {backups.string()});
  ASSERT_EQ(backup["success"], true) << backup.dump();
  EXPECT_EQ(fs::path(backup["backup_path"].get<std::string>()).parent_path(), backups);
  EXPECT_EQ(sql(backup["backup_path"].get<std::string>(), "SELECT value FROM settings WHERE key='company_name'"),
            "Backup Check Ltd\n");
  EXPECT_EQ(call("backup_database", {db_path().string()})["success"], false);  // never over the live file

  // The e-mail settings file: no password in it; importing it keeps the stored one.
  const fs::path transfer = root() / "mail.txt";
  EXPECT_EQ(call("export_email_settings", {transfer.string()}),
            (Json{{"success", true}, {"message", "Email settings exported to: " + transfer.string()}}));
  // The password line is empty although a password is stored. sender_name was never set in this
  // test, so its default is written.
  EXPECT_EQ(read_file(transfer), "smtp_server=127.0.0.1\nsmtp_port=" + std::to_string(server->port()) +
                                     "\nsmtp_security=tls\nsmtp_user=" + kSmtpUser +
                                     "\nsmtp_password=\nsender_name=Payment Notifier\n");
  EXPECT_EQ(call("import_email_settings", {transfer.string()}),
            (Json{{"success", true}, {"message", "Email settings imported"}}));
  EXPECT_EQ(api->db()->settings->get_setting("smtp_password"), kSmtpPassword);
  EXPECT_EQ(call("is_smtp_configured")["configured"], true);  // nothing changed
  // This file has a blank before one "=" and after another, a security mode in capitals and a key
  // that does not belong; the import takes it all the same. Its empty password line leaves the
  // stored password in place, which the last password check relies on.
  write_file(root() / "other.txt", "smtp_server =other.example\nsmtp_port= 2525\nsmtp_security=SSL\n"
                                   "smtp_user=\nsmtp_password=\nsender_name=Desk\nexport_folder=/tmp/x\n");
  EXPECT_EQ(call("import_email_settings", {(root() / "other.txt").string()})["success"], true);
  settings = call("get_settings")["data"];
  EXPECT_EQ(settings["smtp_server"], "other.example");
  EXPECT_EQ(settings["smtp_security"], "ssl");
  EXPECT_EQ(settings["export_folder"], exports().string());  // only the six SMTP keys are taken
  EXPECT_EQ(call("is_smtp_configured")["configured"], false);  // a changed server closes the gate
  // The new server comes before the bad port, so an import that stored line by line would already
  // have changed the server when it reached "abc".
  write_file(root() / "bad.txt", "smtp_server=third.example\nsmtp_port=abc\nsmtp_security=tls\nsmtp_user=u\n"
                                 "smtp_password=p\nsender_name=S\n");
  EXPECT_EQ(call("import_email_settings", {(root() / "bad.txt").string()}),
            (Json{{"success", false}, {"error", "Invalid SMTP port: abc"}}));
  EXPECT_EQ(call("get_settings")["data"]["smtp_server"], "other.example");  // nothing of it stored
  write_file(root() / "short.txt", "smtp_server=x\n");
  EXPECT_EQ(call("import_email_settings", {(root() / "short.txt").string()}),
            (Json{{"success", false},
                  {"error", "Missing settings: smtp_port, smtp_security, smtp_user, smtp_password, sender_name"}}));

  // A password reset re-wraps every sealed value: all of them open after signing in again.
  EXPECT_EQ(call("reset_password", {"  new secret 2  "}), (Json{{"success", true}, {"message", "Password updated"}}));
  write_file(exports() / "left_Quorvane.csv", "x");
  Json signed_out = call("logout");
  EXPECT_EQ(signed_out["success"], true);
  EXPECT_EQ(signed_out["files_left"], 0) << signed_out.dump();
  EXPECT_FALSE(fs::exists(exports() / "left_Quorvane.csv"));  // sign-out clears the exports
  EXPECT_EQ(call("get_jobs"), (Json{{"success", false}, {"error", "Not authenticated"}}));
  // The old password must stop working, or the reads after the next login would prove nothing
  // about the reset.
  EXPECT_EQ(call("login", {"admin", kPassword}), (Json{{"success", false}, {"error", "Invalid credentials"}}));
  EXPECT_EQ(call("login", {" admin ", "new secret 2"})["success"], true);
  // These three reads each open a different stored value: the vendor's account number, the job's
  // CSV and the SMTP password.
  EXPECT_EQ(call("get_vendor", {vendor["id"], false})["data"]["account_number"], "222222");
  EXPECT_EQ(call("view_csv", {job_id})["csv_content"], csv);
  EXPECT_EQ(api->db()->settings->get_setting("smtp_password"), kSmtpPassword);

  // Deleting the job.
  EXPECT_EQ(call("delete_job", {job_id})["success"], true);
  EXPECT_EQ(call("get_job", {job_id}), (Json{{"success", false}, {"error", "Job not found"}}));
}

TEST_F(MainRoadTest, UploadsKeepTheirNamesAndTheirTemporaryFilesGo) {
  sign_in();
  struct Case {
    Json filename;
    std::string stored_name_prefix;  // the job's stored file name begins with it
  };
  const std::vector<Case> cases = {
      {"April.XLS", "April.XLS"},
      {"notes.txt", "notes.txt"},
      {"", "quorvane_upload_"},  // no name: the temporary file's own
  };
  for (const auto& c : cases) {
    // The content is no workbook and one name ends in .txt, yet each upload succeeds: neither the
    // bytes nor the extension is checked at this step.
    Json uploaded = call("upload_file_content", {base64("not a workbook"), c.filename});
    ASSERT_EQ(uploaded["success"], true) << uploaded.dump();
    Json job = call("get_job", {uploaded["job_id"]})["data"];
    EXPECT_EQ(job["filename"].get<std::string>().rfind(c.stored_name_prefix, 0), 0u) << job.dump();
    EXPECT_TRUE(quorvane::testing::names_in(tmp()).empty()) << c.filename;
  }
  // Line breaks inside the Base64 text are skipped; a broken last group fails and stores nothing.
  Json wrapped = call("upload_file_content", {"bm90IGEg\nd29y\r\na2Jvb2s=", "x.xlsx"});
  EXPECT_EQ(wrapped["success"], true);
  // Four characters carry three whole bytes; the fifth adds only six bits, too few for another
  // byte, and padding could not complete it.
  EXPECT_EQ(call("upload_file_content", {"QUJDR", "x.xlsx"})["error"],
            "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a multiple of 4");
  // Three named cases and the wrapped text make 4; the broken one left no row.
  EXPECT_EQ(call("get_jobs")["total_count"], 4);
  EXPECT_TRUE(quorvane::testing::names_in(tmp()).empty());
}

TEST_F(MainRoadTest, ContentUploadsAboveTheWorkbookLimitAreRefusedBeforeDecoding) {
  sign_in();
  const std::uint64_t limit = utils::constants::MAX_WORKBOOK_UPLOAD_BYTES;
  // The smallest text whose data characters decode to exactly the limit, then one more.
  const std::size_t at_limit = static_cast<std::size_t>((limit * 4 + 2) / 3);
  std::string text(at_limit, 'A');
  text += "==";
  text.insert(1000, "\r\n  \r\n");  // noise is no data
  Json accepted = call("upload_file_content", {text, "big.xlsx"});
  ASSERT_EQ(accepted["success"], true) << accepted.dump().substr(0, 300);
  // The length stored in the row proves that all bytes arrived, not only that the call was
  // accepted.
  EXPECT_EQ(sql(db_path(), "SELECT length(input_file) FROM jobs WHERE id = " + accepted["job_id"].dump()),
            std::to_string(limit) + "\n");

  // One more data character makes 89478487, or 67108865.25 bytes. The message therefore names
  // limit + 1, worked out from the text without the padding or the blanks.
  text.insert(0, "A");
  Json refused = call("upload_file_content", {text, "big.xlsx"});
  EXPECT_EQ(refused, (Json{{"success", false},
                           {"error", "File too large: " + std::to_string(limit + 1) +
                                         " bytes. Workbooks of up to 64 MiB can be uploaded."}}));
  EXPECT_EQ(call("get_jobs")["total_count"], 1);
  EXPECT_TRUE(quorvane::testing::names_in(tmp()).empty());
}

TEST_F(MainRoadTest, FirstSetUpAndSignInRules) {
  // Without a user, reset_password creates the admin and needs no sign-in, but it does not sign
  // anyone in either. From then on the same call is refused until someone has.
  EXPECT_EQ(call("reset_password", {"secret1"}), (Json{{"success", true}, {"message", "Admin user created"}}));
  EXPECT_EQ(call("get_current_user"), (Json{{"success", false}, {"error", "Not authenticated"}}));
  EXPECT_EQ(call("reset_password", {"secret2"}),
            (Json{{"success", false}, {"error", "Password reset requires authentication"}}));
  // The user name is matched with its case, and null is answered like a wrong name rather than as
  // a bad call.
  const std::vector<std::pair<Json, Json>> refused = {
      {"Admin", "secret1"}, {"admin", "   "}, {"", "secret1"}, {nullptr, nullptr}, {"root", "secret1"}};
  for (const auto& [user, password] : refused) {
    EXPECT_EQ(call("login", {user, password}), (Json{{"success", false}, {"error", "Invalid credentials"}}));
  }
  EXPECT_EQ(api->failed_login_attempts(), 0);  // none of these is counted
  // After 100 wrong passwords even the right one is refused. A wrong user name still gets the
  // plain answer, so the limit tells nothing about names that do not exist.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(call("login", {"admin", "wrong"})["error"], "Invalid credentials");
  EXPECT_EQ(call("login", {"admin", "secret1"}), (Json{{"success", false}, {"error", "Rate limit exceeded"}}));
  EXPECT_EQ(call("login", {"Admin", "secret1"})["error"], "Invalid credentials");
}

TEST_F(MainRoadTest, AFailedFirstSetUpSaysWhy) {
  ASSERT_EQ(call("user_exists")["user_exists"], false);  // the tables exist now
  // The trigger makes the insert of the first user fail inside the database, and its own text must
  // reach the page's error. It can only be created once the users table exists.
  sql(db_path(), "CREATE TRIGGER no_users BEFORE INSERT ON users BEGIN SELECT RAISE(ABORT, 'users are read-only'); END;");
  Json answer = call("reset_password", {"secret12"});
  EXPECT_EQ(answer["success"], false);
  EXPECT_NE(answer.value("error", std::string()).find("users are read-only"), std::string::npos) << answer.dump();
  EXPECT_EQ(call("user_exists")["user_exists"], false);
}

TEST_F(MainRoadTest, AResetWhileSignedInLogsNoRefusedPasswordChange) {
  const fs::path log = root() / "api.log";
  utils::remove_all_outputs();
  // Trace level lets every line through, so the absence checked below cannot come from filtering.
  utils::add_file_output(log, spdlog::level::trace);
  sign_in();
  EXPECT_EQ(call("reset_password", {"another secret"}), (Json{{"success", true}, {"message", "Password updated"}}));
  // The second reset sets the password that is already in force, and must succeed just as quietly.
  EXPECT_EQ(call("reset_password", {"another secret"}), (Json{{"success", true}, {"message", "Password updated"}}));
  // Lines may still be buffered, so they are flushed before the file is read.
  utils::flush_logs();
  utils::remove_all_outputs();
  EXPECT_EQ(read_file(log).find("Invalid old password"), std::string::npos);
  EXPECT_EQ(call("logout")["success"], true);
  EXPECT_EQ(call("login", {"admin", "another secret"})["success"], true);
}

}  // namespace
}  // namespace quorvane::api
