// What the screen-logic SMTP tests share: the notifier tests' signed-in database and a real
// STARTTLS test server whose CA is trusted, with the screen-logic objects on that database.
#pragma once

#include <memory>
#include <string>

#include "core/notify_fixture.h"
#include "platform/smtp/smtp_client.h"
#include "support/smtp_server.h"
#include "ui/payments_logic.h"
#include "ui/settings_logic.h"

namespace quorvane::testing {

inline const std::string kSmtpUser = "payables@example.com";
inline const std::string kSmtpPassword = "Tr0ub4dor&3-smtp";

class SmtpLogicFixture : public NotifyFixture {
 protected:
  void SetUp() override {
    NotifyFixture::SetUp();
    payments = std::make_unique<ui::PaymentsLogic>(db_);
    settings = std::make_unique<ui::SettingsLogic>(db_, "machine-1");
  }
  void TearDown() override {
    platform::smtp::set_transport_overrides(std::nullopt);
    payments.reset();
    settings.reset();
    server.reset();
    NotifyFixture::TearDown();
  }

  // Starts the server and trusts its CA; `stored` also writes settings that reach it.
  SmtpTestServer& start(bool stored = true) {
    server = std::make_unique<SmtpTestServer>(
        tmp() / "smtp", SmtpServerOptions{.mode = SmtpServerOptions::Mode::kStartTls, .user = kSmtpUser,
                                          .password = kSmtpPassword});
    platform::smtp::set_transport_overrides(platform::smtp::TransportOverrides{server->ca_file(), std::nullopt});
    if (stored) {
      set("smtp_server", "127.0.0.1");
      set("smtp_port", std::to_string(server->port()));
      set("smtp_security", "tls");
      set("smtp_user", kSmtpUser);
      db().settings->set_setting("smtp_password", kSmtpPassword, /*encrypted=*/true);
    }
    return *server;
  }
  // The page's map for a test of the running server.
  ui::Json page_settings() const {
    return ui::Json{{"smtp_server", "127.0.0.1"},
                    {"smtp_port", std::to_string(server->port())},
                    {"smtp_security", "tls"},
                    {"smtp_user", kSmtpUser},
                    {"smtp_password", kSmtpPassword}};
  }
  std::optional<std::string> setting(const std::string& key) { return db().settings->get_setting(key); }

  std::unique_ptr<SmtpTestServer> server;
  std::unique_ptr<ui::PaymentsLogic> payments;
  std::unique_ptr<ui::SettingsLogic> settings;
};

}  // namespace quorvane::testing
