// The notification gate of the payments screen against a real SMTP server: closed unless the
// last SMTP test passed, and each outcome of a run as the screen's map.
#include <gtest/gtest.h>

#include "ui/smtp_logic_fixture.h"

namespace quorvane::testing {
namespace {

using ui::Json;

// The result map is compared as dumped text, so this wording has to match the gate's message to
// the last character.
const std::string kClosed = "SMTP is not configured or validation failed. Please configure SMTP in Settings.";

class PaymentsNotify : public SmtpLogicFixture {};

TEST_F(PaymentsNotify, GateStaysClosedUnlessTheTestPassedExactly) {
  auto& smtp = start();
  add_vendor("Acme Ltd", "acme@example.org", "222222");
  const auto job_id = add_job(line("Acme Ltd", "500"));
  // The absent case has to run first, because later rounds overwrite what an earlier one stored.
  // Another letter case, a leading blank or an empty text does not count as passed.
  for (const char* stored : {static_cast<const char*>(nullptr), "True", " true", "false", ""}) {
    if (stored) set("smtp_valid", stored);
    EXPECT_FALSE(payments->is_smtp_configured()) << (stored ? stored : "absent");
    EXPECT_EQ(payments->notify_job(job_id).to_json().dump(),
              Json({{"success", false}, {"message", kClosed}, {"status", "failed"}, {"failed_vendors", Json::array()}})
                  .dump());
  }
  // A closed gate stops the run before a mail goes out and leaves the job's status as it was.
  EXPECT_TRUE(smtp.messages().empty());
  EXPECT_EQ((*db().jobs->get_job(job_id))["status"], "converted");
}

TEST_F(PaymentsNotify, APartialRunIsNotifiedWithItsFailedLine) {
  auto& smtp = start();
  set("smtp_valid", "true");
  add_vendor("Acme Ltd", "acme@example.org", "222222");
  add_vendor("Birch Co", "birch@example.org", "333333");
  add_vendor("No Mail Inc", std::nullopt, "444444");
  // The vendor without an address stands in the middle, which shows that the run carries on past a
  // failed line.
  const auto job_id = add_job(line("Acme Ltd", "500") + "\n" + line("No Mail Inc", "700") + "\n" + line("Birch Co", "900"));

  const Json out = payments->notify_job(job_id).to_json();
  // One failed line does not fail the run: of three lines two have an address, so two are sent,
  // one is listed as failed, and the job still becomes notified.
  EXPECT_EQ(out["success"], true);
  EXPECT_EQ(out["status"], "notified");
  EXPECT_EQ(out["message"], "Sent 2 notifications, but 1 failed.");
  ASSERT_EQ(out["failed_vendors"].size(), 1u);
  EXPECT_EQ(out["failed_vendors"][0]["name"], "No Mail Inc");
  EXPECT_EQ(smtp.messages().size(), 2u);
  EXPECT_EQ((*db().jobs->get_job(job_id))["status"], "notified");
  EXPECT_FALSE(std::filesystem::exists(export_file_));
}

TEST_F(PaymentsNotify, RunsThatSendNothingAndRunsThatRaise) {
  start();
  set("smtp_valid", "true");
  const auto job_id = add_job(line("Acme Ltd", "500"));
  // The gate is open here, so the failure comes from the job lookup. An unknown id is reported in
  // the result, not thrown.
  const Json missing = payments->notify_job(999).to_json();
  EXPECT_EQ(missing.dump(), Json({{"success", false},
                                  {"message", "Failed to send notifications: Job with ID 999 not found."},
                                  {"status", "notification_failed"},
                                  {"failed_vendors", Json::array()}})
                                .dump());
  EXPECT_EQ(payments->notify_job("abc").to_json()["message"], "Failed to send notifications: Job with ID abc not found.");

  // Signed out, the job's CSV cannot be opened: the run raises and the map keeps its text.
  db().set_crypto(std::nullopt);
  const Json raised = payments->notify_job(job_id).to_json();
  EXPECT_EQ(raised["success"], false);
  EXPECT_EQ(raised["status"], "notification_failed");
  EXPECT_EQ(raised["failed_vendors"], Json::array());
  // rfind from position 0 is a starts-with check; the exception's own text follows the prefix.
  EXPECT_EQ(raised["message"].get<std::string>().rfind("Error sending notifications: ", 0), 0u) << raised.dump();
}

}  // namespace
}  // namespace quorvane::testing
