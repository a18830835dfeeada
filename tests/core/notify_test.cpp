// The notifier without a mail server: settings read at construction, the refusals of a
// notice, flexible vendor matching, the run's handling of lines that never reach a
// send, the short reasons, and the entry point's answers.
#include "core/notify.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/db/base.h"
#include "core/db/factory.h"
#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"
#include "support/smtp_server.h"
#include "core/notify_fixture.h"
#include "support/test_env.h"
#include "utils/constants.h"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;

// Everything the tests call without declaring it here (db(), set(), add_vendor(), add_job(),
// line(), export_file_) comes from NotifyFixture; this class adds just a way to read a job's
// status.
class Notify : public quorvane::testing::NotifyFixture {
 protected:
  // The job is dereferenced without a check, so pass the id of a job that exists. The status is
  // read from the store at the time of the call, so it shows what a run has written.
  std::string status_of(std::int64_t job_id) { return db().jobs->get_job(job_id)->at("status").get<std::string>(); }
};

TEST_F(Notify, SettingsAreReadOnceWithTheirFallbacks) {
  {
    // The block ends this notifier before the settings change, so the one built below is a fresh
    // reading and not a reused object.
    SMTPNotifier n(&db());
    EXPECT_EQ(n.smtp_server(), utils::constants::DEFAULT_SMTP_SERVER);
    EXPECT_EQ(n.smtp_port(), 587);
    EXPECT_EQ(n.smtp_security(), "tls");
    EXPECT_EQ(n.smtp_user(), "");
    EXPECT_EQ(n.sender_name(), "Payment Notifier");
  }
  set("smtp_server", "mail.example.org");
  set("smtp_port", " 2525 ");
  set("smtp_security", "SSL");
  set("smtp_user", "payables@example.org");
  set("sender_name", "Accounts Payable");
  SMTPNotifier n(&db());
  EXPECT_EQ(n.smtp_server(), "mail.example.org");
  // The port was stored as ' 2525 ', so outer blanks are dropped before the number is read. A
  // blank inside, as in '2 5', fails construction in the next test.
  EXPECT_EQ(n.smtp_port(), 2525);
  // The value comes back in the case it was stored in, while the fallback is lower-case 'tls'.
  // Code that compares the mode has to allow for both.
  EXPECT_EQ(n.smtp_security(), "SSL");
  EXPECT_EQ(n.smtp_user(), "payables@example.org");
  EXPECT_EQ(n.sender_name(), "Accounts Payable");

  // Changes after construction do not reach a notifier already built.
  set("sender_name", "Someone Else");
  EXPECT_EQ(n.sender_name(), "Accounts Payable");

  set("smtp_port", "");
  set("smtp_server", "");
  // A setting that is present but empty counts as missing: port and server go back to their
  // fallbacks. A new notifier is needed to see it, since n keeps the values it was built with.
  SMTPNotifier empty(&db());
  EXPECT_EQ(empty.smtp_port(), 587);
  EXPECT_EQ(empty.smtp_server(), utils::constants::DEFAULT_SMTP_SERVER);

  // Without a Database the notifier works on the calling thread's own.
  SMTPNotifier own;
  // Addresses are compared, so this also relies on the fixture's db() being the calling thread's
  // Database and not a second one open on the same file.
  EXPECT_EQ(&own.db(), &db());
}

TEST_F(Notify, PortThatIsNotANumberFailsConstruction) {
  // '25a' and '2 5' begin with good digits: a parser that stopped at the first bad character would
  // accept them as 25 and 2.
  for (const char* port : {"abc", "25a", "2 5"}) {
    set("smtp_port", port);
    try {
      SMTPNotifier n(&db());
      // Reached when the constructor did not throw; without it a port wrongly accepted would let
      // the test pass.
      ADD_FAILURE() << port;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid SMTP port setting: '") + port + "'");
    }
  }
}

TEST_F(Notify, NoticeRefusalsComeInTheirOrder) {
  // Nothing is listening here: a notice that got past its refusals would fail to connect.
  set("smtp_server", "127.0.0.1");
  set("smtp_port", std::to_string(quorvane::testing::closed_port()));
  // A vendor added without an address and one added with an empty address are refused with the
  // same words.
  std::int64_t no_email = add_vendor("Valley Tractor");
  std::int64_t empty_email = add_vendor("Delta Ag", "");
  std::int64_t with_email = add_vendor("North Star", "ns@example.org");
  std::int64_t job = add_job(line("North Star", "100"));
  SMTPNotifier n(&db());

  struct Case {
    std::int64_t vendor, job;
    std::string expected;
  };
  // Job 7 does not exist, yet the first two cases report the vendor: vendor, then address, then
  // job is the order of the checks. The third case has a real job, so the empty address alone
  // causes its refusal.
  for (const Case& c : {Case{9999, 7, "Vendor with ID 9999 not found."},
                        Case{no_email, 7, "Vendor 'Valley Tractor' has no email address."},
                        Case{empty_email, job, "Vendor 'Delta Ag' has no email address."},
                        Case{with_email, 7, "Job with ID 7 not found."}}) {
    SendResult r = n.send_payment_notification(c.vendor, c.job, 12.5);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, c.expected);
  }
  SendResult r = n.send_payment_notification(with_email, job, 12.5);
  EXPECT_FALSE(r.success);
  // rfind with position 0 tests for a prefix. The port and the system's reason that follow differ
  // between runs, so they are left out of the comparison.
  EXPECT_EQ(r.message.rfind("Failed to send email: Could not connect to 127.0.0.1:", 0), 0u) << r.message;
}

TEST_F(Notify, FlexibleMatchingFindsOneVendorOrNone) {
  std::int64_t golden = add_vendor("Golden Acres Grain & Cattle Company Ltd.");
  std::int64_t acme = add_vendor("Acme Supplies Ltd.");
  std::int64_t smith = add_vendor("Smith Farms");
  add_vendor("SMITH FARMS.");
  add_vendor("&&&");  // cleans to the placeholder
  SMTPNotifier n(&db());
  // Reduces a found vendor to its id and a miss to nullopt, so hits and misses compare in the same
  // way.
  auto id_of = [&](const std::string& name) -> std::optional<std::int64_t> {
    auto v = n.find_vendor_by_name_flexible(name);
    if (!v) return std::nullopt;
    return v->at("id").get<std::int64_t>();
  };

  EXPECT_EQ(id_of("Acme Supplies Ltd."), acme);                  // exact
  // Without the '&' the stored name reads 'Golden Acres Grain Cattle Company Ltd.'; its first 30
  // characters are the text looked up here. Stored names therefore have to go through the same
  // cleaning and cut before they are compared.
  EXPECT_EQ(id_of("Golden Acres Grain Cattle Comp"), golden);    // the converter's cut form
  EXPECT_EQ(id_of("ACME SUPPLIES LTD"), acme);                   // case, spaces, periods
  EXPECT_EQ(id_of("acme supplies  ltd"), acme);
  EXPECT_EQ(id_of("Smith Farms"), smith);                        // exact wins over the ambiguity
  // 'Smith Farms' and 'SMITH FARMS.' both reduce to the same key once case, blanks and periods are
  // gone. Choosing either could send a notice to the wrong payee, so the answer is none.
  EXPECT_EQ(id_of("SMITHFARMS"), std::nullopt);                  // two vendors share the key
  EXPECT_EQ(id_of("PlaceholderCo"), std::nullopt);               // never a guess for the placeholder
  // The reduced names must be equal as a whole: a name that lacks the final 'Ltd.' is a beginning
  // of the stored one and still no match.
  EXPECT_EQ(id_of("Acme Supplies"), std::nullopt);
  EXPECT_EQ(id_of(""), std::nullopt);
}

TEST_F(Notify, VendorBookIsReadOncePerRunAndAgainAfterClearing) {
  SMTPNotifier n(&db());
  EXPECT_EQ(n.find_vendor_by_name_flexible("ACME SUPPLIES"), std::nullopt);  // loads the (empty) book
  std::int64_t acme = add_vendor("Acme Supplies");
  // The vendor was added after the first lookup had loaded the book, so this order of calls is
  // what makes the miss visible. Adding the vendor first would hide a stale book.
  EXPECT_EQ(n.find_vendor_by_name_flexible("ACME SUPPLIES"), std::nullopt);  // not in the loaded book
  EXPECT_EQ(n.find_vendor_by_name_flexible("Acme Supplies")->at("id"), acme);  // exact always asks the store
  n.clear_caches();
  EXPECT_EQ(n.find_vendor_by_name_flexible("ACME SUPPLIES")->at("id"), acme);
}

TEST_F(Notify, VendorBookIsReadPastTheFirstPage) {
  std::int64_t oldest = add_vendor("Oldest Vendor Inc.");
  // Together with the oldest vendor this makes 501, so a load that stopped after 500 would leave
  // one out.
  for (int i = 0; i < 500; ++i) add_vendor("Vendor " + std::to_string(i));
  SMTPNotifier n(&db());
  EXPECT_EQ(n.get_cached_vendors().size(), 501u);
  // Case and the missing period keep the exact lookup from answering, so the vendor must come from
  // the loaded book.
  EXPECT_EQ(n.find_vendor_by_name_flexible("OLDEST VENDOR INC")->at("id"), oldest);
}

TEST_F(Notify, ShortReasons) {
  struct Case {
    std::string message, vendor, expected;
  };
  // The order and reach of the rules show in these pairs. A timeout is recognised in any case of
  // letters, but a bare 'connection refused' is passed on unchanged. Text after the first colon is
  // kept whole, so 'a: b' survives. The vendor's name is used to strip "Vendor 'Acme' " from the
  // front, and when nothing would remain the full message stays. 'Not found in database' is
  // recognised even if the vendor passed in is another one.
  const std::vector<Case> cases = {
      {"Failed to send email: timed out", "X", "Connection timeout - Check network and SMTP settings"},
      {"Failed to send email: [SSL: WRONG_VERSION_NUMBER] wrong version number", "X",
       "Email sending failed: [SSL: WRONG_VERSION_NUMBER] wrong version number"},
      {"Failed to send email: a: b", "X", "Email sending failed: a: b"},
      {"Failed to send email", "X", "Email sending failed"},
      {"Vendor 'ABC Supplies Inc.' has no email address.", "ABC Supplies Inc.", "No email address configured"},
      {"Vendor with ID 12 not found.", "X", "Vendor with ID 12 not found."},
      {"Job with ID 7 not found.", "X", "Job with ID 7 not found."},
      {"Vendor 'Acme' is inactive", "Acme", "is inactive"},
      {"Vendor 'Acme'", "Acme", "Vendor 'Acme'"},
      {"Connection Timeout", "X", "Connection timeout - Check network and SMTP settings"},
      {"connection refused", "X", "connection refused"},
      {"Failed to send email: SMTP authentication failed: 535 5.7.8 Bad", "X",
       "SMTP authentication failed - Check email credentials"},
      {"Failed to send email: Could not connect to h:25: Connection refused", "X",
       "Network connection failed - Check SMTP server settings"},
      {"Failed to send email: Invalid email address: 'a\\r\\nb'", "X", "Invalid email address format"},
      {"Failed to send email: Recipient rejected: 550 No such user", "X",
       "Email rejected by server - Check email address"},
      {"Failed to send email: Message rejected: 554 Spam", "X", "Email rejected by server - Check email address"},
      {"Failed to send email: SSL error: certificate verify failed", "X",
       "SSL/TLS connection error - Check security settings"},
      {"Vendor 'Q' not found in database.", "Z", "Vendor not found in database"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SMTPNotifier::extract_specific_error(c.message, c.vendor), c.expected) << c.message;
}

TEST_F(Notify, EarlyRefusalsOfARun) {
  db::NewJob no_csv;
  // The status alone would let this job through; csv_output is left unset, which is what the
  // refusal is about.
  no_csv.status = "converted";
  std::int64_t without_csv = db().jobs->insert_job(no_csv);
  std::int64_t not_exported = add_job(line("Acme", "100"), /*exported=*/false);

  struct Case {
    std::int64_t job;
    std::string refusal;
  };
  for (const Case& c : {Case{7777, "Job with ID 7777 not found."}, Case{without_csv, "Job has no CSV output."},
                        Case{not_exported, "Job has not been exported."}}) {
    SMTPNotifier n(&db());
    NotificationRun run = n.notify_vendors_for_job(c.job);
    EXPECT_EQ(run.success_count, 0);
    EXPECT_EQ(run.failure_count, 0);
    // A refused run puts its reason in errors but counts no failure, because no line was handled.
    // A caller that looks at failure_count alone would take it for a quiet success.
    EXPECT_EQ(run.errors, std::vector<std::string>{c.refusal});
    // No value here differs from an empty list: the run stopped before it had lines to report on.
    // notify_job turns it into the empty failed_vendors checked below.
    EXPECT_FALSE(run.failed_vendors_detailed.has_value());

    NotifyResult r = notify_job(c.job, &db());
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "Failed to send notifications: " + c.refusal);
    EXPECT_TRUE(r.failed_vendors.empty());
  }
}

// Lines that fail before any send: each is counted once with its own entry, and the job
// and its file stay as they were.
TEST_F(Notify, LinesThatCannotBeSentLeaveTheJobAlone) {
  add_vendor("Valley Tractor");  // no e-mail address
  add_vendor("Smith Farms");
  add_vendor("SMITH FARMS.");
  // After trimming, six lines remain, the empty one inside included, and each fails for its own
  // reason. One bad line does not stop the lines after it.
  const std::string csv = "\n  " + line("Valley Tractor", "100") + "\n" +  // outer blank lines are trimmed
                          line("ABC Supplies Inc.", "200") + "\n" +
                          "\n" +                                                // an empty line inside
                          line("Acme", "12x") + "\n" +                          // amount not a number
                          "C,430,100,050325\n" +                                // too few fields
                          line("SMITHFARMS", "300") + "\n  ";
  std::int64_t job = add_job(csv);
  SMTPNotifier n(&db());
  NotificationRun run = n.notify_vendors_for_job(job);

  EXPECT_EQ(run.success_count, 0);
  EXPECT_EQ(run.failure_count, 6);
  // ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(run.errors.size(), 6u);
  EXPECT_EQ(run.errors[0], "Vendor 'Valley Tractor' has no email address.");
  EXPECT_EQ(run.errors[1], "Vendor 'ABC Supplies Inc.' not found in database.");
  // The empty line splits into one empty field, hence 1 and not 0.
  EXPECT_EQ(run.errors[2], "Error processing notification: Line has 1 fields, at least 6 expected");
  // Acme is not in the vendor table either, so this message shows that the amount is parsed before
  // the vendor is looked up.
  EXPECT_EQ(run.errors[3], "Error processing notification: Amount is not a number: '12x'");
  EXPECT_EQ(run.errors[4], "Error processing notification: Line has 4 fields, at least 6 expected");
  // Two stored vendors share this key, and the ambiguity is reported as not found.
  EXPECT_EQ(run.errors[5], "Vendor 'SMITHFARMS' not found in database.");
  // A line with too few fields has no name to report and becomes 'Unknown Vendor'; the line with
  // the bad amount was long enough for 'Acme' to be read from it.
  std::vector<FailedVendor> expected = {
      {"Valley Tractor", "No email address configured"},
      {"ABC Supplies Inc.", "Vendor not found in database"},
      {"Unknown Vendor", "Processing error: Line has 1 fields, at least 6 expected"},
      {"Acme", "Processing error: Amount is not a number: '12x'"},
      {"Unknown Vendor", "Processing error: Line has 4 fields, at least 6 expected"},
      {"SMITHFARMS", "Vendor not found in database"},
  };
  EXPECT_EQ(*run.failed_vendors_detailed, expected);
  EXPECT_EQ(status_of(job), "converted");
  EXPECT_TRUE(fs::exists(export_file_));

  // The same job can be run again with the same outcome because the first run changed neither its
  // status nor its file.
  NotifyResult r = notify_job(job, &db());
  EXPECT_FALSE(r.success);
  std::string joined;
  for (const auto& e : run.errors) joined += (joined.empty() ? "" : "; ") + e;
  EXPECT_EQ(r.message, "Failed to send notifications: " + joined);
  EXPECT_EQ(r.failed_vendors, expected);
  // The dump is compared as text, so the key order, name before error, is part of the check.
  EXPECT_EQ(Json(r.failed_vendors[0]).dump(), R"({"name":"Valley Tractor","error":"No email address configured"})");
}

// Such a CSV is not empty, so it passes the check for missing output. Trimming then leaves an
// empty string, which still splits into one line and is counted as one failure.
TEST_F(Notify, WhiteSpaceOnlyCsvIsOneEmptyLine) {
  std::int64_t job = add_job(" \n\t ");
  NotificationRun run = SMTPNotifier(&db()).notify_vendors_for_job(job);
  EXPECT_EQ(run.success_count, 0);
  EXPECT_EQ(run.failure_count, 1);
  EXPECT_EQ(status_of(job), "converted");
}

// A Database without the sign-in keys sees the CSV still sealed: the run refuses to go on.
TEST_F(Notify, SealedCsvIsNotReadAsText) {
  std::int64_t job = add_job(line("Acme", "100"));
  // A second Database on the same file, built by hand, so the stores have to be attached to it
  // before notify_job can find the job.
  db::Database locked(db_path_.string());
  for (const auto& binding : db::store_bindings()) binding.attach(locked);
  // This comes out as an exception and not as a NotifyResult with success false, so callers of
  // notify_job need to handle both.
  EXPECT_THROW(notify_job(job, &locked), std::runtime_error);
  EXPECT_EQ(status_of(job), "converted");
  EXPECT_TRUE(fs::exists(export_file_));
}

}  // namespace
}  // namespace quorvane::core
