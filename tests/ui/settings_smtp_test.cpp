// The settings screen's two SMTP checks against a real SMTP server: the required fields, the
// port's integer form, and the verdict stored as the notification gate.
#include <gtest/gtest.h>

#include <stdexcept>

#include "ui/smtp_logic_fixture.h"

namespace quorvane::testing {
namespace {

using ui::Json;

class SettingsSmtp : public SmtpLogicFixture {};

TEST_F(SettingsSmtp, RequiredFieldsAreCheckedInOrderAndWriteNothing) {
  const Json server_only{{"smtp_server", "127.0.0.1"}};
  const struct {
    Json map;
    std::optional<std::string> recipient;
    // Chooses the check to run: true for the email test, which also needs a recipient, false for
    // the connection test.
    bool email;
    std::string message;
  } cases[] = {
      {Json::object(), std::nullopt, false, "SMTP server is required."},
      {Json{{"smtp_port", 25}}, std::nullopt, false, "SMTP server is required."},
      {server_only, std::nullopt, false, "SMTP port is required."},
      {Json{{"smtp_server", "127.0.0.1"}, {"smtp_port", "0"}}, std::nullopt, false, "SMTP port is required."},
      {Json{{"smtp_server", "127.0.0.1"}, {"smtp_port", 0}}, std::nullopt, false, "SMTP port is required."},
      {Json{{"smtp_port", 25}}, "ap@example.org", true, "SMTP server is required."},
      {Json{{"smtp_server", "127.0.0.1"}, {"smtp_port", 25}}, std::nullopt, true, "Test recipient email is required."},
      {Json{{"smtp_server", "127.0.0.1"}, {"smtp_port", 25}}, "", true, "Test recipient email is required."},
  };
  // The server is checked first, then the port, then the recipient. A port of 0 counts as missing,
  // both as a number and as text, and an empty recipient counts like an absent one.
  for (const auto& c : cases) {
    const auto r = c.email ? settings->test_smtp_email(c.map, c.recipient) : settings->test_smtp_connection(c.map);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, c.message) << c.map.dump();
  }
  // A missing field is not a test result, so no verdict is stored.
  EXPECT_FALSE(setting("smtp_valid").has_value());
}

TEST_F(SettingsSmtp, APageTestTakesTheStoredSecurityAndOnlyForTheStoredServerTheStoredPassword) {
  set("smtp_server", "mail.example.org");
  set("smtp_user", kSmtpUser);
  set("smtp_security", "SSL");
  db().settings->set_setting("smtp_password", kSmtpPassword, /*encrypted=*/true);
  // Four bullets in the password field are treated like an empty or absent one: the password was
  // not changed.
  const std::string bullets = "\u2022\u2022\u2022\u2022";
  const struct {
    Json page;
    std::string security;  // what the test runs with
    // The password the test should run with; a null here means that the result carries none. The
    // stored password is filled in only when both server and user match the stored ones, so the
    // row without a user gets none either.
    Json password;
  } cases[] = {
      // A missing mode is the stored one, lower-cased; the unchanged field is the stored password.
      {Json{{"smtp_server", "mail.example.org"}, {"smtp_user", kSmtpUser}}, "ssl", kSmtpPassword},
      {Json{{"smtp_server", "mail.example.org"}, {"smtp_user", kSmtpUser}, {"smtp_password", ""}}, "ssl",
       kSmtpPassword},
      {Json{{"smtp_server", "mail.example.org"}, {"smtp_user", kSmtpUser}, {"smtp_password", bullets}}, "ssl",
       kSmtpPassword},
      // A typed password stands; a mode the page gives wins, and an unknown one is STARTTLS.
      {Json{{"smtp_server", "mail.example.org"}, {"smtp_user", kSmtpUser}, {"smtp_password", "typed"},
            {"smtp_security", "TLS"}},
       "tls", "typed"},
      {Json{{"smtp_server", "mail.example.org"}, {"smtp_security", "plain"}}, "tls", Json()},
      // Another server or user never gets the stored password.
      {Json{{"smtp_server", "evil.example.net"}, {"smtp_user", kSmtpUser}, {"smtp_password", ""}}, "ssl", ""},
      {Json{{"smtp_server", "mail.example.org"}, {"smtp_user", "other"}}, "ssl", Json()},
  };
  for (const auto& c : cases) {
    const Json used = settings->smtp_test_settings(c.page);
    EXPECT_EQ(used["smtp_security"], c.security) << c.page.dump();
    // value() with a null default lets an absent password be compared without adding the key.
    EXPECT_EQ(used.value("smtp_password", Json()), c.password) << c.page.dump();
    EXPECT_EQ(used["smtp_server"], c.page["smtp_server"]);
  }
  // A mode that is not text is a caller's error and throws; it does not fall back to the stored
  // mode.
  EXPECT_THROW((void)settings->smtp_test_settings(Json{{"smtp_security", 3}}), std::invalid_argument);
}

TEST_F(SettingsSmtp, APortWithoutAnIntegerFormIsAnError) {
  // None of these maps names a server, yet the call throws instead of reporting the missing
  // server, so the port is converted before the required fields are checked. A null port throws as
  // well, unlike an absent one.
  for (const Json& port : {Json("abc"), Json(""), Json(nullptr), Json("2.5")}) {
    EXPECT_THROW((void)settings->test_smtp_connection(Json{{"smtp_port", port}}), std::invalid_argument) << port.dump();
  }
  EXPECT_FALSE(setting("smtp_valid").has_value());
}

TEST_F(SettingsSmtp, APassedTestOpensTheGateWithoutSavingTheValues) {
  start(/*stored=*/false);
  Json map = page_settings();
  // Blanks around the port are accepted when it is converted to an integer.
  map["smtp_port"] = " " + std::to_string(server->port()) + " ";
  const auto r = settings->test_smtp_connection(map);
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "SMTP connection test successful.");
  EXPECT_EQ(setting("smtp_valid"), "true");
  // The payments logic sees the verdict through the stored setting, so a passed test opens its
  // gate at once.
  EXPECT_TRUE(payments->is_smtp_configured());
  // Only the verdict is stored; the tested values stay with the page until they are saved.
  EXPECT_FALSE(setting("smtp_server").has_value());
  // The test also has to end its session with QUIT and not just drop the connection.
  EXPECT_TRUE(server->wait_for_event("quit"));
}

TEST_F(SettingsSmtp, AFailedTestClosesTheGate) {
  start(/*stored=*/false);
  set("smtp_valid", "true");
  Json map = page_settings();
  map["smtp_password"] = "wrong";
  const auto refused = settings->test_smtp_connection(map);
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.message.rfind("SMTP test failed: ", 0), 0u) << refused.message;
  EXPECT_EQ(setting("smtp_valid"), "false");

  set("smtp_valid", "true");
  // The map is built afresh to bring back the right password, so that the port is the only cause
  // of this failure.
  map = page_settings();
  map["smtp_port"] = closed_port();
  EXPECT_FALSE(settings->test_smtp_connection(map).success);
  EXPECT_EQ(setting("smtp_valid"), "false");
  EXPECT_FALSE(payments->is_smtp_configured());
}

// Negative ports and ports past 65535, also past the 32-bit range, reach the test and fail
// there: the gate closes as for any failed test.
TEST_F(SettingsSmtp, APortNoServerCanHaveFailsTheTestAndClosesTheGate) {
  // 65536 is one past the largest port, and the 32-bit cases lie one outside either end of that
  // range. A narrowing conversion could turn such a number into a different port, so the message
  // has to show the value as given.
  for (const Json& port : {Json(-25), Json(65536), Json("2147483648"), Json(9999999999LL), Json(-2147483649LL)}) {
    set("smtp_valid", "true");
    const auto result = settings->test_smtp_connection(Json{{"smtp_server", "127.0.0.1"}, {"smtp_port", port}});
    EXPECT_FALSE(result.success) << port.dump();
    // dump() would put quotes around a text port, while the message shows it without them.
    const std::string shown = port.is_string() ? port.get<std::string>() : port.dump();
    EXPECT_EQ(result.message, "SMTP test failed: Invalid SMTP port: " + shown);
    EXPECT_EQ(setting("smtp_valid"), "false") << port.dump();
  }
}

TEST_F(SettingsSmtp, TheEmailTestSendsANotice) {
  start(/*stored=*/false);
  // No settings were stored, so the sender name in the notice can only come from this map.
  Json map = page_settings();
  map["sender_name"] = "Payables Desk";
  const auto r = settings->test_smtp_email(map, std::string("owner@example.org"));
  EXPECT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.message, "SMTP test successful. Test email sent.");
  EXPECT_EQ(setting("smtp_valid"), "true");
  const auto messages = server->messages();
  // Has to stop the test on a mismatch, since the lines below read the first message.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{"owner@example.org"});
  EXPECT_EQ(messages[0].parsed["from"][0]["name"], "Payables Desk");
}

TEST_F(SettingsSmtp, SavingNewServerSettingsAfterAPassedTestClosesTheGate) {
  start(/*stored=*/false);
  ASSERT_TRUE(settings->test_smtp_connection(page_settings()).success);
  // Nothing was stored before, so every connection value counts as changed, even though the same
  // values have just passed the test.
  ASSERT_TRUE(settings->save_settings(page_settings()));
  EXPECT_EQ(setting("smtp_valid"), "false");  // the stored values have not been tested yet
  // The second test opens the gate again, and this time the save finds the same values already
  // stored. The order matters: saving first and testing afterwards leaves the gate open.
  ASSERT_TRUE(settings->test_smtp_connection(page_settings()).success);
  ASSERT_TRUE(settings->save_settings(page_settings()));
  EXPECT_TRUE(payments->is_smtp_configured());  // unchanged values keep it open
}

}  // namespace
}  // namespace quorvane::testing
