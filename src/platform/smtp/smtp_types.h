// The values an SMTP operation is given: where and how to connect, and the message.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvane::platform::smtp {

enum class Security {
  kPlain,        // unencrypted SMTP
  kStartTls,     // plain connection upgraded with STARTTLS before anything else is sent
  kImplicitTls,  // TLS from the first byte
};

// The setting `smtp_security` read trimmed and lower-cased: "ssl" is implicit TLS,
// "tls" is STARTTLS, anything else plain SMTP.
[[nodiscard]] Security security_from_setting(std::string_view mode);

// Time-outs the product uses: a notice send, and the settings screen's tests.
inline constexpr std::chrono::seconds kSendTimeout{30};
inline constexpr std::chrono::seconds kTestTimeout{10};

struct ServerSettings {
  std::string host;                 // name or address, as the user typed it
  std::int64_t port = 587;          // 1..65535, else the operation fails
  Security security = Security::kStartTls;
  std::string user;                 // login happens only when user and password are both non-empty
  std::string password;             // never logged, never part of an error text
  std::chrono::milliseconds timeout = kSendTimeout;  // connecting (through AUTH), then each wait for a reply
  std::optional<std::filesystem::path> ca_file;      // trust only these roots instead of the system store
};

struct Message {
  std::string sender_name;     // From display name; control characters become spaces
  std::string sender_address;  // From address and envelope sender; may be empty ("<>")
  std::string to;              // To header text: one or more addresses, "Name <addr>" allowed
  std::string subject;         // control characters become spaces
  std::string body;            // the one text/plain part, unchanged
};

// Every failure of the SMTP layer; what() is a text for the user, holding the
// server's reply where there was one, and never the password.
class SmtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvane::platform::smtp
