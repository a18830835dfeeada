// The notices and the SMTP settings tests against a real SMTP server (aiosmtpd on
// 127.0.0.1): what arrives, read back with Python's email package, and what the user
// is told when the server, the network or TLS says no.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/db/base.h"
#include "core/db/factory.h"
#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"
#include "core/notify.h"
#include "platform/smtp/smtp_client.h"
#include "core/notify_fixture.h"
#include "support/frozen_clock.h"
#include "support/smtp_server.h"
#include "support/test_env.h"
#include "utils/constants.h"
#include "utils/log.h"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;
namespace smtp = platform::smtp;
using namespace std::chrono_literals;
using quorvane::testing::FrozenClock;
using quorvane::testing::SmtpServerOptions;
using quorvane::testing::SmtpTestServer;
using Mode = SmtpServerOptions::Mode;

// Serves as login name and as sender address: the notices are expected to carry it both in the
// envelope and in the From header.
const std::string kUser = "payables@example.com";
// Several tests search messages, logs and output for this exact text, so it has to be something
// that ordinary output would not contain.
const std::string kPassword = "Tr0ub4dor&3-smtp";

// Compares at position 0 only, so "mail" matches an event that starts with it but not one that
// merely contains it.
bool has_event(const std::vector<std::string>& events, const std::string& prefix) {
  for (const auto& e : events)
    if (e.rfind(prefix, 0) == 0) return true;
  return false;
}

// Ties each test server to the settings stored in the fixture's database, so notify_job reaches it
// through the same settings a user would save. A test may start several servers; the stored
// settings then point at the newest one.
class NotifySmtp : public quorvane::testing::NotifyFixture {
 protected:
  // The transport overrides are set through a free function and would carry over into the next
  // test if they stayed. The servers go before the base teardown because they were given folders
  // under the test's temp directory.
  void TearDown() override {
    smtp::set_transport_overrides(std::nullopt);
    servers_.clear();
    NotifyFixture::TearDown();
  }

  // Starts a server and stores settings that reach it and log in; the test CA is trusted.
  SmtpTestServer& start(SmtpServerOptions options, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    // Empty credentials are filled with the ones use_server stores, so a login succeeds unless a
    // test changes one side.
    if (options.user.empty()) options.user = kUser;
    if (options.password.empty()) options.password = kPassword;
    // The folder number is the count before the push: server0, then server1. Holding the servers
    // by unique_ptr keeps the returned references valid when a later start() makes the vector
    // grow.
    servers_.push_back(
        std::make_unique<SmtpTestServer>(tmp() / ("server" + std::to_string(servers_.size())), options));
    SmtpTestServer& server = *servers_.back();
    // kTls is stored as "ssl" and kStartTls as "tls". The other modes, kSilent among them, become
    // "plain", so a silent server is met while the client waits for the greeting and not inside a
    // TLS handshake.
    use_server(server.port(), options.mode == Mode::kTls ? "ssl" : options.mode == Mode::kStartTls ? "tls" : "plain");
    // Replaces what an earlier start() set: the CA file and the time-out are now those of the
    // newest server. Without a time-out the client's own limit applies.
    smtp::set_transport_overrides(smtp::TransportOverrides{server.ca_file(), timeout});
    return server;
  }
  // Kept apart from start() so that a test can also store settings for a port where no server
  // listens.
  void use_server(int port, const std::string& security) {
    set("smtp_server", "127.0.0.1");
    set("smtp_port", std::to_string(port));
    set("smtp_security", security);
    set("smtp_user", kUser);
    db().settings->set_setting("smtp_password", kPassword, /*encrypted=*/true);
  }

  // The job must exist: the optional is dereferenced without a check.
  Json job(std::int64_t id) { return *db().jobs->get_job(id); }
  std::vector<std::unique_ptr<SmtpTestServer>> servers_;
  FrozenClock clock;  // the dates of the notices and of the expectations
};

// Every line is one notice, filled from the stored templates, over STARTTLS with a login.
TEST_F(NotifySmtp, JobNoticesArriveOnePerLine) {
  // With LOGIN as the only mechanism offered, the "auth LOGIN ok" events counted below show that
  // the client can use it as well as PLAIN.
  auto& server = start({.mode = Mode::kStartTls, .auth_mechanisms = "LOGIN"});
  set("smtp_security", " TLS ");  // read trimmed and lower-cased: still STARTTLS
  set("sender_name", "Comptes fournisseurs — Café");
  set("company_name", "Prairie Grain Co-op");
  set("email_subject_template", "Paiement {{vendor_name}} – {reference}");
  set("email_body_template",
      "Bonjour {vendor_name},\n{company_name} vous a versé {amount} $ (compte ****{account_last4}) le {date}.\n"
      "{sender_name} {invoice}");
  add_vendor("Golden Acres Grain & Cattle Company Ltd.", "golden@example.org", "0012345678");
  // An account number shorter than four digits is shown as it is, so the notice ends in "12",
  // while 0012345678 gives 5678.
  add_vendor("Acme Supplies Ltd.", "acme@example.org", "12");
  // Has an address but no line in the CSV. The run follows the lines and not the vendor book, so
  // this vendor must receive nothing.
  add_vendor("Idle Vendor", "idle@example.org");
  // The first payee is a shortened name without the ampersand and still has to find the full
  // vendor record. The amounts are cents: "123456" becomes 1234.56 and "-1250" becomes -12.50. The
  // final line break must not count as a fourth line.
  std::int64_t job_id = add_job(line("Golden Acres Grain Cattle Comp", "123456", "INV-7") + "\n" +
                                line("Acme Supplies Ltd.", "500", "") + "\n" + line("Acme Supplies Ltd.", "-1250") +
                                "\n");
  // Taken from the frozen clock, so a run across midnight cannot make the notice and the
  // expectation disagree.
  const std::string date = clock.local("%Y-%m-%d");

  NotifyResult result = notify_job(job_id, &db());
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "Successfully sent 3 notifications.");
  EXPECT_TRUE(result.failed_vendors.empty());

  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 3u);
  struct Expected {
    std::string to, subject, body;
  };
  // {invoice} is not a known placeholder and stays in the text as written, whereas {{vendor_name}}
  // in the subject is replaced together with both pairs of braces.
  auto body = [&](const std::string& vendor, const std::string& amount, const std::string& last4) {
    return "Bonjour " + vendor + ",\nPrairie Grain Co-op vous a versé " + amount + " $ (compte ****" + last4 +
           ") le " + date + ".\nComptes fournisseurs — Café {invoice}";
  };
  // In the order of the CSV lines, which is also the order of sending. The second line has an
  // empty sundry field, so its reference falls back to the job number; the others use their own
  // INV value.
  const std::vector<Expected> expected = {
      {"golden@example.org", "Paiement Golden Acres Grain & Cattle Company Ltd. – INV-7",
       body("Golden Acres Grain & Cattle Company Ltd.", "1234.56", "5678")},
      {"acme@example.org", "Paiement Acme Supplies Ltd. – Job #" + std::to_string(job_id),
       body("Acme Supplies Ltd.", "5.00", "12")},
      {"acme@example.org", "Paiement Acme Supplies Ltd. – INV-1", body("Acme Supplies Ltd.", "-12.50", "12")},
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& m = messages[i];
    const auto& p = m.parsed;
    EXPECT_EQ(m.mail_from, kUser);
    EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{expected[i].to});
    EXPECT_EQ(p["defects"].size(), 0u);
    EXPECT_EQ(p["content_type"], "multipart/mixed");
    EXPECT_EQ(p["from"][0]["name"], "Comptes fournisseurs — Café");
    EXPECT_EQ(p["from"][0]["address"], kUser);
    EXPECT_EQ(p["to"][0]["address"], expected[i].to);
    EXPECT_EQ(p["decoded"]["Subject"], expected[i].subject);
    EXPECT_NE(m.raw.find("Subject: =?utf-8?"), std::string::npos);  // encoded words on the wire
    ASSERT_EQ(p["parts"].size(), 1u);
    EXPECT_EQ(p["parts"][0]["content_type"], "text/plain");
    EXPECT_EQ(p["parts"][0]["charset"], "utf-8");
    EXPECT_EQ(p["parts"][0]["body"], expected[i].body);
    // The whole list is compared, order included, so an added, missing or repeated header fails
    // here.
    std::vector<std::string> names;
    for (const auto& h : p["headers"]) names.push_back(h[0]);
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "MIME-Version", "From", "To", "Subject"}));
  }
  // One connection, with its own login, per notice.
  auto events = server.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "connect"), 3);
  EXPECT_EQ(std::count(events.begin(), events.end(), "auth LOGIN ok"), 3);

  // After a run with successes the job is marked as notified and its export file is removed.
  Json stored = job(job_id);
  EXPECT_EQ(stored["status"], "notified");
  EXPECT_EQ(stored["export_path"], export_file_.string());  // the path stays, the file goes
  EXPECT_FALSE(fs::exists(export_file_));
}

TEST_F(NotifySmtp, PlainAsciiNoticeWithDefaultTemplates) {
  auto& server = start({.mode = Mode::kTls});
  add_vendor("ABC Supplies Inc.", "abc@example.org");
  std::int64_t job_id = add_job(line("ABC Supplies Inc.", "123456"));
  NotifyResult result = notify_job(job_id, &db());
  EXPECT_EQ(result.message, "Successfully sent 1 notifications.");
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& p = messages[0].parsed;
  EXPECT_EQ(p["decoded"]["Subject"], "Payment for ABC Supplies Inc.");
  // No sender_name is stored, so the default name stands in.
  EXPECT_EQ(p["from"][0]["name"], "Payment Notifier");
  // Text that is pure ASCII is labelled us-ascii; the accented notice in the test above is
  // labelled utf-8.
  EXPECT_EQ(p["parts"][0]["charset"], "us-ascii");
  EXPECT_EQ(p["parts"][0]["body"], "Hello ABC Supplies Inc., we send you EFT for 1234.56");
}

// A workbook can add a payee with a 40,000-character name (and a NUL in it): its notice
// must still be taken by the server and read back with the whole name.
TEST_F(NotifySmtp, HugeVendorNameArrivesWhole) {
  auto& server = start({.mode = Mode::kPlain});
  // The length 3 is needed: built from the literal alone, the string would end at the NUL and lose
  // "Co".
  const std::string name = "Long Payee " + std::string(40000, 'N') + std::string("\0Co", 3);
  add_vendor(name, "long@example.org");
  // The line carries just the beginning of the name, and that has to be enough to find the vendor
  // with the full one.
  std::int64_t job_id = add_job(line("Long Payee NNNNNNNNNNNNNNNNNNN", "100"));
  NotifyResult result = notify_job(job_id, &db());
  EXPECT_EQ(result.message, "Successfully sent 1 notifications.");
  EXPECT_TRUE(result.failed_vendors.empty());
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& p = messages[0].parsed;
  EXPECT_EQ(p["defects"].size(), 0u);
  // A header cannot carry the NUL, so the subject has a space in its place. The body below is
  // compared with the unchanged name, NUL included.
  EXPECT_EQ(p["decoded"]["Subject"], "Payment for Long Payee " + std::string(40000, 'N') + " Co");
  ASSERT_EQ(p["parts"].size(), 1u);
  EXPECT_EQ(p["parts"][0]["body"], "Hello " + name + ", we send you EFT for 1.00");
}

// Some lines go out, some do not: the job is notified, the reasons are per line.
TEST_F(NotifySmtp, MixedRunNotifiesTheJobAndListsTheFailures) {
  auto& server = start({.mode = Mode::kPlain});
  add_vendor("Acme Supplies Ltd.", "acme@example.org");
  add_vendor("Valley Tractor", std::nullopt);
  // Two records whose names differ only in case and a full stop. The payee SMITHFARMS must not be
  // settled on either of them, so neither address gets a notice.
  add_vendor("Smith Farms", "smith1@example.org");
  add_vendor("SMITH FARMS.", "smith2@example.org");
  // One line for each outcome: a match despite case and punctuation, a vendor without an address,
  // an unknown payee, and the payee that resembles two vendors.
  std::int64_t job_id = add_job(line("ACME SUPPLIES LTD", "100") + "\n" + line("Valley Tractor", "200") + "\n" +
                                line("Nobody Known", "300") + "\n" + line("SMITHFARMS", "400"));

  NotifyResult result = notify_job(job_id, &db());
  // One notice sent is enough for success, for the notified status and for deleting the export.
  // The failures show up in the message and in failed_vendors, under the names written in the CSV.
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.message, "Sent 1 notifications, but 3 failed.");
  EXPECT_EQ(result.failed_vendors, (std::vector<FailedVendor>{{"Valley Tractor", "No email address configured"},
                                                              {"Nobody Known", "Vendor not found in database"},
                                                              {"SMITHFARMS", "Vendor not found in database"}}));
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{"acme@example.org"});
  EXPECT_EQ(job(job_id)["status"], "notified");
  EXPECT_FALSE(fs::exists(export_file_));

  // A second run sends again; the file is gone, so there is nothing to warn about.
  NotificationRun again = SMTPNotifier(&db()).notify_vendors_for_job(job_id);
  EXPECT_EQ(again.success_count, 1);
  // The same three lines fail again. A fourth entry would mean that the missing export file had
  // been reported as a problem.
  EXPECT_EQ(again.errors.size(), 3u);
  // The server keeps the messages of both runs, so two means one more than after the first run.
  EXPECT_EQ(server.messages().size(), 2u);
}

// A status update that fails must not leave notices sent on a job that still looks
// unsent: the next run would send them all again.
TEST_F(NotifySmtp, AFailingStatusUpdateSendsNothingAndTheNextRunSendsEachNoticeOnce) {
  auto& server = start({.mode = Mode::kPlain});
  add_vendor("Acme Supplies Ltd.", "acme@example.org");
  add_vendor("Beta Farms", "beta@example.org");
  std::int64_t job_id = add_job(line("Acme Supplies Ltd.", "500") + "\n" + line("Beta Farms", "700"));
  (void)db().execute_query(
      "CREATE TRIGGER jobs_refuse BEFORE UPDATE ON jobs BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");

  // The trigger aborts any UPDATE on jobs. The error leaves notify_job as an exception and is not
  // turned into a NotifyResult.
  EXPECT_THROW(notify_job(job_id, &db()), std::exception);
  // Nothing has arrived although both vendors could be reached, so the status update has to be
  // tried before the first notice goes out.
  EXPECT_EQ(server.messages().size(), 0u);
  EXPECT_EQ(job(job_id)["status"], "converted");
  EXPECT_TRUE(fs::exists(export_file_));

  (void)db().execute_query("DROP TRIGGER jobs_refuse");
  EXPECT_EQ(notify_job(job_id, &db()).message, "Successfully sent 2 notifications.");
  // Two in total over both runs, so each vendor was notified once.
  EXPECT_EQ(server.messages().size(), 2u);
  EXPECT_EQ(job(job_id)["status"], "notified");
  EXPECT_FALSE(fs::exists(export_file_));
}

// The vendor book cannot be read: each line fails with the store's reason, nothing is
// sent, and the job and its export stay as they were for a later run.
TEST_F(NotifySmtp, AVendorBookThatCannotBeReadFailsEachLineAndKeepsTheJob) {
  auto& server = start({.mode = Mode::kPlain});
  add_vendor("Acme Supplies Ltd.", "acme@example.org");
  std::int64_t job_id = add_job(line("Acme Supplies Ltd.", "500") + "\n" + line("ACME SUPPLIES LTD", "700"));
  (void)db().execute_query("ALTER TABLE vendors RENAME TO vendors_away");

  NotifyResult result = notify_job(job_id, &db());
  EXPECT_FALSE(result.success);
  // Each layer puts its own text in front: the lookup by name, then the query, then SQLite's
  // message. The expectation therefore depends on the wording of all three.
  const std::string reason = "Failed to get vendor by name: Failed to execute query: no such table: vendors";
  // The errors are joined with "; " and not merged, so two lines that fail for the same reason
  // repeat it.
  EXPECT_EQ(result.message, "Failed to send notifications: Error processing notification: " + reason +
                                "; Error processing notification: " + reason);
  EXPECT_EQ(result.failed_vendors,
            (std::vector<FailedVendor>{{"Acme Supplies Ltd.", "Processing error: " + reason},
                                       {"ACME SUPPLIES LTD", "Processing error: " + reason}}));
  EXPECT_EQ(server.messages().size(), 0u);
  EXPECT_EQ(job(job_id)["status"], "converted");
  EXPECT_TRUE(fs::exists(export_file_));

  (void)db().execute_query("ALTER TABLE vendors_away RENAME TO vendors");
  // With the table back under its name the same job can be run again, which works because the
  // failed run left both the status and the export in place.
  EXPECT_EQ(notify_job(job_id, &db()).message, "Successfully sent 2 notifications.");
  EXPECT_EQ(server.messages().size(), 2u);
}

TEST_F(NotifySmtp, ExportFileThatCannotBeDeletedIsOnlyAWarning) {
  start({.mode = Mode::kPlain});
  add_vendor("Acme", "acme@example.org");
  std::int64_t job_id = add_job(line("Acme", "100"));
  // A folder where the file was: never removed, only reported.
  fs::remove(export_file_);
  // export_path now names a folder with a file in it. Deleting must fail on it and must not reach
  // into it, which keep.txt shows afterwards.
  fs::create_directories(export_file_);
  quorvane::testing::write_file(export_file_ / "keep.txt", "x");

  NotificationRun run = SMTPNotifier(&db()).notify_vendors_for_job(job_id);
  EXPECT_EQ(run.success_count, 1);
  // The warning is listed in errors but not counted as a failure, so callers cannot take the
  // length of errors as the number of failed notices.
  EXPECT_EQ(run.failure_count, 0);
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0], "Warning: Could not delete exported file: Is a directory: '" + export_file_.string() + "'");
  EXPECT_TRUE(fs::exists(export_file_ / "keep.txt"));
  EXPECT_EQ(job(job_id)["status"], "notified");
  // As no line failed, the message is the plain success text, even though the folder is still
  // there and still cannot be deleted.
  EXPECT_EQ(notify_job(job_id, &db()).message, "Successfully sent 1 notifications.");
}

// Every way a send can fail: the server's or the network's own text in the error, a
// short reason for the vendor, and the job and its file left as they were.
TEST_F(NotifySmtp, SendFailuresKeepTheJobConverted) {
  // One vendor and one job serve all the cases. That works only because a failed send leaves the
  // job converted and its file in place, as the end of the loop checks each time.
  add_vendor("Acme", "acme@example.org");
  std::int64_t job_id = add_job(line("Acme", "100"));

  struct Case {
    std::string name;
    std::optional<SmtpServerOptions> server;  // nullopt: a closed port
    std::string error;                        // after "Failed to send email: "; "*" stands for the port
    std::string reason;
    // Empty means that the password stored by start() or use_server() stays.
    std::string wrong_password{};
    // Set to two seconds for the cases where the server goes quiet, so they don't wait for the
    // client's own limit.
    std::optional<std::chrono::milliseconds> timeout{};
  };
  // Refusals, time-outs, network and certificate errors each have a short reason for the vendor.
  // The last two cases have none, so their reason repeats the full error after "Email sending
  // failed: ".
  const std::vector<Case> cases = {
      {"wrong password", SmtpServerOptions{.mode = Mode::kStartTls},
       "SMTP authentication failed: 535 5.7.8 Authentication credentials invalid",
       "SMTP authentication failed - Check email credentials", "not-the-password"},
      {"recipient refused", SmtpServerOptions{.mode = Mode::kPlain, .refuse_rcpt = "550 5.1.1 No such user here"},
       "Recipient rejected: 550 5.1.1 No such user here", "Email rejected by server - Check email address"},
      {"message refused", SmtpServerOptions{.mode = Mode::kTls, .refuse_data = "554 5.7.1 Message looks like spam"},
       "Message rejected: 554 5.7.1 Message looks like spam", "Email rejected by server - Check email address"},
      {"silent server", SmtpServerOptions{.mode = Mode::kSilent},
       "The SMTP server 127.0.0.1:* timed out: no answer within 2 seconds (no greeting)",
       "Connection timeout - Check network and SMTP settings", "", 2s},
      {"no answer to the message", SmtpServerOptions{.mode = Mode::kPlain, .stall_data = true},
       "The SMTP server 127.0.0.1:* timed out: no answer within 2 seconds (waiting for a reply)",
       "Connection timeout - Check network and SMTP settings", "", 2s},
      {"closed port", std::nullopt, "Could not connect to 127.0.0.1:*: Connection refused",
       "Network connection failed - Check SMTP server settings"},
      {"certificate for another host", SmtpServerOptions{.mode = Mode::kTls, .cert_for_other_host = true},
       "SSL error: SSL: no alternative certificate subject name matches target host name '127.0.0.1'",
       "SSL/TLS connection error - Check security settings"},
      {"STARTTLS not offered", SmtpServerOptions{.mode = Mode::kStartTls, .offer_starttls = false},
       "The SMTP server 127.0.0.1:* does not offer STARTTLS",
       "Email sending failed: The SMTP server 127.0.0.1:* does not offer STARTTLS"},
      {"credentials but no AUTH offered", SmtpServerOptions{.mode = Mode::kPlain, .offer_auth = false},
       "The SMTP server 127.0.0.1:* offers no AUTH, so the user name and password could not be checked",
       "Email sending failed: The SMTP server 127.0.0.1:* offers no AUTH, so the user name and password could "
       "not be checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpTestServer* server = nullptr;
    int port = 0;
    // A case without a server gets a port on which nothing listens. The connection is refused
    // before TLS begins, so the overrides left by the case before play no part.
    if (c.server) {
      server = &start(*c.server, c.timeout);
      port = server->port();
    } else {
      port = quorvane::testing::closed_port();
      use_server(port, "tls");
    }
    // Has to follow the set-up above, which stores kPassword again. For the same reason a wrong
    // password does not carry over into the next case.
    if (!c.wrong_password.empty()) db().settings->set_setting("smtp_password", c.wrong_password, true);
    // Replaces the first "*" only, and no text in the table has more than one. The port is known
    // once the server runs, so it cannot be written into the table.
    auto with_port = [&](std::string text) {
      auto at = text.find('*');
      return at == std::string::npos ? text : text.replace(at, 1, std::to_string(port));
    };

    // A time-out case names the short time-out it was given, so the message shows which applied.
    NotifyResult result = notify_job(job_id, &db());
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Failed to send notifications: Failed to send email: " + with_port(c.error));
    EXPECT_EQ(result.failed_vendors, (std::vector<FailedVendor>{{"Acme", with_port(c.reason)}}));
    // The message is shown to the user, so the password must not appear in it, whatever the server
    // answered.
    EXPECT_EQ(result.message.find(kPassword), std::string::npos);
    Json stored = job(job_id);
    EXPECT_EQ(stored["status"], "converted");
    EXPECT_TRUE(fs::exists(export_file_));
    if (server) {
      EXPECT_TRUE(server->messages().empty());
    }
  }
}

// Line breaks in a vendor's name or the sender name never make a header of their own; an
// address with one is refused before any connection.
TEST_F(NotifySmtp, HeaderInjectionIsFoldedOrRefused) {
  auto& server = start({.mode = Mode::kPlain});
  set("sender_name", "Payables\r\nBcc: spy@evil.example");
  // The name itself is acceptable, so this notice is sent, with the line break made harmless in
  // the subject. The address of the next vendor is refused as a whole.
  add_vendor("Evil Co\r\nBcc: spy@evil.example", "evil@example.org");
  add_vendor("Acme", "acme@example.org\r\nBcc: spy@evil.example");
  // The CSV holds the names as the converter cleaned them.
  std::int64_t job_id = add_job(line("Evil Co Bcc spy evil.example", "100") + "\n" + line("Acme", "200"));

  NotificationRun run = SMTPNotifier(&db()).notify_vendors_for_job(job_id);
  EXPECT_EQ(run.success_count, 1);
  ASSERT_EQ(run.errors.size(), 1u);
  // Just the beginning is compared, since the rest of the message follows the refused address.
  EXPECT_EQ(run.errors[0].rfind("Failed to send email: Invalid email address: ", 0), 0u) << run.errors[0];
  EXPECT_EQ(*run.failed_vendors_detailed, (std::vector<FailedVendor>{{"Acme", "Invalid email address format"}}));

  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& p = messages[0].parsed;
  EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{"evil@example.org"});
  // The same five headers as in an ordinary notice; a sixth would mean that the text after a line
  // break had become a Bcc header.
  EXPECT_EQ(p["headers"].size(), 5u);
  // The carriage return and the line feed each become a space, which is why two of them stand
  // after "Evil Co".
  EXPECT_EQ(p["decoded"]["Subject"], "Payment for Evil Co  Bcc: spy@evil.example");
  EXPECT_EQ(p["from"].size(), 1u);
  EXPECT_EQ(p["from"][0]["address"], kUser);
  EXPECT_EQ(p["to"].size(), 1u);
  auto events = server.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "connect"), 1);  // none for the refused address
}

TEST_F(NotifySmtp, SettingsTestWithoutRecipientOnlyLogsIn) {
  auto& server = start({.mode = Mode::kStartTls});
  SendResult r = test_smtp_settings("127.0.0.1", server.port(), "tls", kUser, kPassword);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "SMTP connection test successful.");
  // The server notes the end of the session in its own time. Without this wait the event list
  // could be read before it is complete.
  ASSERT_TRUE(server.wait_for_event("quit"));
  auto events = server.events();
  EXPECT_TRUE(has_event(events, "auth PLAIN ok"));
  // No MAIL command was given, so the test ended after the login and no message was begun.
  EXPECT_FALSE(has_event(events, "mail"));

  // The notifier's own test reads the stored settings.
  EXPECT_EQ(SMTPNotifier(&db()).test_smtp_connection().message, "SMTP connection test successful.");
  // The server still expects kPassword, so changing the stored value alone is enough to make the
  // login fail.
  db().settings->set_setting("smtp_password", "wrong", true);
  SendResult failed = SMTPNotifier(&db()).test_smtp_connection();
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.message,
            "SMTP connection test failed: SMTP authentication failed: 535 5.7.8 Authentication credentials invalid");

  // A user without a password never logs in, so nothing is checked.
  EXPECT_TRUE(test_smtp_settings("127.0.0.1", server.port(), "TLS", kUser, "").success);
}

TEST_F(NotifySmtp, SettingsTestWithRecipientSendsATestNotice) {
  auto& server = start({.mode = Mode::kTls});
  // An empty vendor book and no stored templates: the sample values fill the defaults.
  SendResult r = test_smtp_settings("127.0.0.1", server.port(), "ssl", kUser, kPassword, "me@example.org");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "SMTP test successful. Test email sent.");

  set("sender_name", "Stored Desk");
  set("company_name", "Prairie Grain");
  set("email_subject_template", "Paid {vendor_name}");
  set("email_body_template", "{vendor_name}|{amount}|{account_last4}|{date}|{reference}|{sender_name}|{company_name}");
  // Two vendors, so that the test notice has to choose: the one added last supplies the name, and
  // its account 9876543 gives the last four digits 6543.
  add_vendor("Older Farms", "older@example.org", "1111111");
  add_vendor("Newest Farms", "newest@example.org", "9876543");
  // An empty sender name counts as not given and falls back to the stored "Stored Desk". In the
  // next call a typed name wins over the stored one.
  EXPECT_TRUE(test_smtp_settings("127.0.0.1", server.port(), "ssl", kUser, kPassword, "me@example.org", "").success);
  EXPECT_TRUE(
      test_smtp_settings("127.0.0.1", server.port(), "ssl", kUser, kPassword, "me@example.org", "Typed Desk").success);

  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 3u);
  const auto& first = messages[0].parsed;
  EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{"me@example.org"});
  EXPECT_EQ(first["decoded"]["Subject"], "Payment for ABC Supplies Inc. - TEST NOTIFICATION");
  // The sample amount has a thousands separator, 1,234.56, whereas the notice for a real job
  // writes 1234.56.
  EXPECT_EQ(first["parts"][0]["body"], "Hello ABC Supplies Inc., we send you EFT for 1,234.56");
  EXPECT_EQ(first["from"][0]["name"], "Payment Notifier");
  EXPECT_EQ(first["from"][0]["address"], kUser);

  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    const auto& p = messages[i].parsed;
    std::string desk = i == 1 ? "Stored Desk" : "Typed Desk";
    EXPECT_EQ(p["decoded"]["Subject"], "Paid Newest Farms - TEST NOTIFICATION");
    EXPECT_EQ(p["from"][0]["name"], desk);
    std::string body = p["parts"][0]["body"];
    std::string head = "Newest Farms|1,234.56|6543|" + clock.local("%Y-%m-%d") + "|TEST-";
    EXPECT_EQ(body.rfind(head, 0), 0u) << body;
    // Fourteen characters after "TEST-" differ from run to run. They are checked to be digits and
    // then skipped, so that the rest of the body can be compared exactly.
    std::string reference = body.substr(head.size(), 14);
    EXPECT_TRUE(std::all_of(reference.begin(), reference.end(), ::isdigit)) << body;
    EXPECT_EQ(body.substr(head.size() + 14), "|" + desk + "|Prairie Grain");
  }
}

TEST_F(NotifySmtp, SettingsTestFailuresCarryTheReason) {
  auto& refusing = start({.mode = Mode::kPlain, .refuse_rcpt = "550 5.1.1 No such user here"});
  EXPECT_EQ(test_smtp_settings("127.0.0.1", refusing.port(), "plain", kUser, kPassword, "me@example.org").message,
            "SMTP test failed: Recipient rejected: 550 5.1.1 No such user here");
  // This server would also refuse the recipient, but the login comes first, so the wrong password
  // is what gets reported.
  EXPECT_EQ(test_smtp_settings("127.0.0.1", refusing.port(), "plain", kUser, "wrong").message,
            "SMTP test failed: SMTP authentication failed: 535 5.7.8 Authentication credentials invalid");
  // An address with a line break is turned down with its own message, not with the server's
  // refusal of the recipient.
  EXPECT_EQ(test_smtp_settings("127.0.0.1", refusing.port(), "plain", kUser, kPassword,
                               "me@example.org\r\nBcc: spy@evil.example")
                .message.rfind("SMTP test failed: Invalid email address: ", 0),
            0u);
  int closed = quorvane::testing::closed_port();
  EXPECT_EQ(test_smtp_settings("127.0.0.1", closed, "tls", kUser, kPassword).message,
            "SMTP test failed: Could not connect to 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
  // A second server in the same test: its CA file replaces the one set before, which the plain
  // server above did not need.
  auto& other = start({.mode = Mode::kStartTls, .cert_for_other_host = true});
  EXPECT_EQ(test_smtp_settings("127.0.0.1", other.port(), "tls", kUser, kPassword).message.rfind(
                "SMTP test failed: SSL error: ", 0),
            0u);
  auto& no_starttls = start({.mode = Mode::kStartTls, .offer_starttls = false});
  EXPECT_EQ(test_smtp_settings("127.0.0.1", no_starttls.port(), "tls", kUser, kPassword).message,
            "SMTP test failed: The SMTP server 127.0.0.1:" + std::to_string(no_starttls.port()) +
                " does not offer STARTTLS");
}

// The settings test gives a silent server its 10-second time-out, then gives up.
TEST_F(NotifySmtp, SettingsTestGivesUpOnASilentServer) {
  // Started without a time-out of its own, so the limit built into the settings test applies and
  // this test takes that long to run.
  auto& silent = start({.mode = Mode::kSilent});
  SendResult r = test_smtp_settings("127.0.0.1", silent.port(), "tls", kUser, kPassword);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "SMTP test failed: The SMTP server 127.0.0.1:" + std::to_string(silent.port()) +
                           " timed out: no answer within 10 seconds (no greeting)");
}

TEST_F(NotifySmtp, SavingSettingsStoresThemAndTheVerdict) {
  auto& server = start({.mode = Mode::kStartTls});
  set("sender_name", "Kept Desk");
  // True means that the settings were stored, not that they work; the result of the connection
  // test goes into smtp_valid. No sender name is passed, so the stored one has to survive.
  EXPECT_TRUE(save_smtp_settings(db(), "127.0.0.1", server.port(), "tls", kUser, kPassword));
  auto get = [&](const std::string& key) { return db().settings->get_setting(key).value_or("<none>"); };
  EXPECT_EQ(get("smtp_server"), "127.0.0.1");
  EXPECT_EQ(get("smtp_port"), std::to_string(server.port()));
  EXPECT_EQ(get("smtp_security"), "tls");
  EXPECT_EQ(get("smtp_user"), kUser);
  EXPECT_EQ(get("smtp_password"), kPassword);
  EXPECT_EQ(get("sender_name"), "Kept Desk");
  EXPECT_EQ(get("smtp_valid"), "true");
  EXPECT_TRUE(server.messages().empty());
  // The password is stored sealed only.
  auto row = db().execute_query("SELECT value, encrypted FROM settings WHERE key = 'smtp_password'").fetchone();
  ASSERT_TRUE(row.has_value());
  // The value column, where a plain setting would be readable, stays NULL for the password, while
  // get() above still returns it opened.
  EXPECT_TRUE((*row)[0].is_null());
  EXPECT_EQ((*row)[1].as_int(), 1);

  int closed = quorvane::testing::closed_port();
  // A server that cannot be reached does not stop the saving: the new port and sender name are
  // stored, and only smtp_valid turns to "false".
  EXPECT_TRUE(save_smtp_settings(db(), "127.0.0.1", closed, "tls", kUser, kPassword, "New Desk"));
  EXPECT_EQ(get("smtp_port"), std::to_string(closed));
  EXPECT_EQ(get("sender_name"), "New Desk");
  EXPECT_EQ(get("smtp_valid"), "false");

  // Without the sign-in keys the password cannot be stored: nothing claims success, and
  // the half-written settings are not taken for tested ones.
  set("smtp_valid", "true");
  // A second Database on the same file that is given no password or machine id. It is built
  // directly and not by the factory, so the stores have to be attached by hand.
  db::Database locked(db_path_.string());
  for (const auto& binding : db::store_bindings()) binding.attach(locked);
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(save_smtp_settings(locked, "127.0.0.1", server.port(), "tls", kUser, kPassword));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("Error saving SMTP settings: Failed to set setting: Failed to encrypt setting: ", 0), 0u) << out;
  // Read through the signed-in Database, which shares the file. The "true" set just before has to
  // be gone, or the old verdict would seem to cover settings saved only in part.
  EXPECT_EQ(get("smtp_valid"), "false");
  EXPECT_EQ(out.find(kPassword), std::string::npos);
}

// Neither the log file nor standard output ever holds the SMTP password, whatever happens.
TEST_F(NotifySmtp, PasswordIsNeverLoggedOrPrinted) {
  const fs::path log_file = tmp() / "logs" / "webui.log";
  fs::create_directories(log_file.parent_path());
  // Logging is set for the whole process, so the level is kept here and restored after the run.
  auto saved_level = utils::root_level();
  utils::set_root_level(spdlog::level::debug);
  // At debug level the file also receives the most detailed lines, where a password would be most
  // likely to slip through.
  utils::add_file_output(log_file, spdlog::level::debug);
  ::testing::internal::CaptureStdout();

  auto& server = start({.mode = Mode::kStartTls});
  add_vendor("Acme", "acme@example.org", "1234567");
  EXPECT_TRUE(save_smtp_settings(db(), "127.0.0.1", server.port(), "tls", kUser, kPassword));
  EXPECT_TRUE(test_smtp_settings("127.0.0.1", server.port(), "tls", kUser, kPassword, "me@example.org").success);
  // The wrong password contains the right one, so the searches at the end would find either of
  // them.
  EXPECT_FALSE(test_smtp_settings("127.0.0.1", server.port(), "tls", kUser, kPassword + "x").success);
  std::int64_t job_id = add_job(line("Acme", "100"));
  db().settings->set_setting("smtp_password", kPassword + "x", true);
  // The failed run leaves the job converted, so the same job can be sent once the right password
  // is stored again.
  EXPECT_FALSE(notify_job(job_id, &db()).success);
  db().settings->set_setting("smtp_password", kPassword, true);
  EXPECT_TRUE(notify_job(job_id, &db()).success);

  std::string out = ::testing::internal::GetCapturedStdout();
  // Buffered lines have to be in the file before it is read, or the search could miss them.
  // Removing the outputs then ends the writing to a file in the test's temp folder.
  utils::flush_logs();
  utils::remove_all_outputs();
  utils::set_root_level(saved_level);
  std::string log = quorvane::testing::read_file(log_file);
  EXPECT_NE(log.find("Getting setting"), std::string::npos);  // the file did get the run's lines
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(out.find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace quorvane::core
