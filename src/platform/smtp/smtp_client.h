// The SMTP client: one connection per operation, TLS always verified, the server's
// own reply in every error.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/smtp/mime_message.h"
#include "platform/smtp/smtp_types.h"

namespace quorvane::platform::smtp {

// One SMTP connection, open from construction on: connected, greeted, upgraded
// (STARTTLS) or started with TLS, and logged in when user and password are both
// given. Dropping it closes the connection without QUIT, as after a failure.
class SmtpConnection {
 public:
  explicit SmtpConnection(const ServerSettings& server);  // throws SmtpError
  ~SmtpConnection();
  SmtpConnection(const SmtpConnection&) = delete;
  SmtpConnection& operator=(const SmtpConnection&) = delete;

  // Sends one message: the envelope sender is `message.sender_address`, the
  // recipients are the addresses of `message.to` (checked before any command).
  // Refused only when the server refuses the sender, every recipient or the
  // message. Throws SmtpError; the connection is then unusable.
  void send(const Message& message);
  // Ends the dialogue; its outcome is not looked at.
  void quit() noexcept;

 private:
  class Session;
  ServerSettings settings_;          // effective settings; outlives the session that refers to them
  std::unique_ptr<Session> session_;
};

// Connects, reads the greeting, EHLO, upgrades (STARTTLS) or starts with TLS,
// logs in when user and password are both given, and QUITs; sends no mail.
// Throws SmtpError.
void check_connection(const ServerSettings& server);

// Sends one message on a connection of its own: the envelope sender is
// `message.sender_address`, the recipients are the addresses of `message.to`.
// Addresses are checked before connecting. Once the server has accepted the
// message, a failing QUIT does not make it a failure. Throws SmtpError.
void send_message(const ServerSettings& server, const Message& message);

// Test seam for code that builds its ServerSettings itself (the notifier): when set,
// `ca_file` is used where the settings give none, and `timeout` replaces theirs.
struct TransportOverrides {
  std::optional<std::filesystem::path> ca_file;
  std::optional<std::chrono::milliseconds> timeout;
};
void set_transport_overrides(std::optional<TransportOverrides> overrides);

}  // namespace quorvane::platform::smtp
