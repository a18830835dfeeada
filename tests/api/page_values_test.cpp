// The readings of page values and stored records: the record cleaning, the two
// account-number forms, and the SMTP test's time limit.
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "api/records.h"
#include "core/db/settings_ops.h"
#include "platform/smtp/smtp_client.h"
#include "support/smtp_server.h"

namespace quorvane::api {
namespace {

using namespace api::testing;

// Bytes that are not valid UTF-8 are dropped: 0x41 0xff 0x42 becomes "AB", and an empty binary
// becomes "". The copy shows that the input is left unchanged.
TEST(PageRecords, CleaningTurnsBytesIntoTextAtAnyDepthAndKeepsTheRest) {
  const Json input{{"name", "Acme"},
                   {"blob", Json::binary({0x41, 0xff, 0x42})},
                   {"rows", Json::array({Json::array({Json::binary({}), 7})})},
                   {"none", nullptr}};
  const Json copy = input;
  EXPECT_EQ(clean_for_json(input),
            (Json{{"name", "Acme"}, {"blob", "AB"}, {"rows", Json::array({Json::array({"", 7})})}, {"none", nullptr}}));
  EXPECT_EQ(input, copy);
}

// Both forms show the last four characters behind bullets and give "" for empty or null. They
// differ for one to four characters: "4567" stays bare when masked but gets the bullets on the
// vendor screen.
TEST(PageRecords, AccountNumberForms) {
  struct Case {
    Json stored;
    std::string masked;   // the private masking
    std::string display;  // the vendor screen's form
  };
  const std::string b = "\u2022\u2022\u2022\u2022 ";
  const std::vector<Case> cases = {
      {"12345678", b + "5678", b + "5678"},
      {"4567", "4567", b + "4567"},
      {"12", "12", b + "12"},
      {987654, b + "7654", b + "7654"},
      {"", "", ""},
      {nullptr, "", ""},
      {Json::binary({'1', '2', '3', '4', '5', '6', '7'}), b + "4567", b + "4567"},
      {"12\u00e9456", b + "\u00e9456", b + "\u00e9456"},  // characters, not bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_account(c.stored), c.masked) << c.stored.dump();
    EXPECT_EQ(account_display(c.stored), c.display) << c.stored.dump();
  }
}

class SmtpTimeLimitTest : public ApiFixture {
 protected:
  // The overrides outlive a test, so they are cleared here even when an assertion has ended it
  // early.
  void TearDown() override {
    platform::smtp::set_transport_overrides(std::nullopt);
    ApiFixture::TearDown();
  }
};

TEST_F(SmtpTimeLimitTest, ASilentServerTimesOutAndTheWorkerStillRecordsItsVerdict) {
  sign_in();
  quorvane::testing::SmtpServerOptions options;
  options.mode = quorvane::testing::SmtpServerOptions::Mode::kSilent;
  quorvane::testing::SmtpTestServer server(root() / "smtp", options);
  // The transport waits up to 3000 ms but the page call only 300 ms, so the call gives up while
  // its worker is still connected.
  platform::smtp::set_transport_overrides(
      platform::smtp::TransportOverrides{server.ca_file(), std::chrono::milliseconds(3000)});
  // Starting from "true" means that a later "false" can only be the worker's verdict.
  api->db()->settings->set_setting("smtp_valid", std::string("true"));
  api->set_smtp_test_limit(std::chrono::milliseconds(300));
  EXPECT_EQ(call("test_smtp", {{{"server", "127.0.0.1"}, {"port", server.port()}, {"security", "none"}}}),
            (Json{{"success", false}, {"error", "SMTP test timed out"}}));
  EXPECT_GE(Api::smtp_workers_running(), 1u);  // the program must not tear down under it
  // The worker owns what it needs: it finishes after this object is gone.
  auto db = api->db();
  api.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // On a timeout the loop just ends, and the expectation after it reports the failure.
  while (db->settings->get_setting("smtp_valid") != std::optional<std::string>("false") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(db->settings->get_setting("smtp_valid"), "false");
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The verdict can be stored shortly before the worker is counted out, so this is a second wait.
  // It also keeps the server and the fixture in place until the worker has finished.
  while (Api::smtp_workers_running() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(Api::smtp_workers_running(), 0u);
}

}  // namespace
}  // namespace quorvane::api
