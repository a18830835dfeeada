// Test fixture: a real SMTP server (python3-aiosmtpd, smtp_server.py) on 127.0.0.1,
// plus a test CA and certificates made with the openssl tool, and Python's email
// package as the reader of what arrived.
#pragma once

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::testing {

namespace fs = std::filesystem;

// A test CA and two server certificates it signed: one for localhost/127.0.0.1 and
// one that names only "other.example".
struct TestCertificates {
  fs::path ca_cert;
  fs::path server_cert, server_key;
  fs::path other_cert, other_key;
};
// Made once per folder (reused when the files are there).
TestCertificates make_test_certificates(const fs::path& dir);

struct SmtpServerOptions {
  enum class Mode { kPlain, kStartTls, kTls, kSilent };
  Mode mode = Mode::kPlain;  // kSilent accepts connections and never sends a byte
  std::string user{};        // AUTH accepts exactly this user and password
  std::string password{};
  std::string auth_mechanisms = "LOGIN,PLAIN";
  bool offer_auth = true;
  bool offer_starttls = true;        // kStartTls only
  bool cert_for_other_host = false;  // TLS modes: serve the "other.example" certificate
  std::string refuse_rcpt{};         // reply to every RCPT, e.g. "550 5.1.1 No such user"
  std::string refuse_data{};         // reply after the message, e.g. "554 5.7.1 Spam"
  bool stall_data = false;           // never answer the end of the message
  bool stall_quit = false;           // never answer QUIT
};

struct ReceivedMessage {
  std::string raw;                    // the bytes after DATA, as received
  std::string mail_from;              // envelope
  std::vector<std::string> rcpt_tos;  // envelope
  nlohmann::json parsed;              // what Python's email package reads (see smtp_server.py parse)
};

// Starts the server in `dir` (waits at most 15 s for it to listen); stops it when
// it goes (SIGTERM, then SIGKILL after 5 s).
class SmtpTestServer {
 public:
  SmtpTestServer(const fs::path& dir, SmtpServerOptions options);
  ~SmtpTestServer();
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  int port() const { return port_; }
  const fs::path& ca_file() const { return certs_.ca_cert; }
  // Messages saved so far, in arrival order.
  std::vector<ReceivedMessage> messages() const;
  // One line per event: "connect", "ehlo tls=1 name=<EHLO argument>", "auth LOGIN ok", "mail <a> auth=yes",
  // "rcpt <b>", "data", "quit".
  std::vector<std::string> events() const;
  // Waits (at most 5 s) until an event line equal to `event` has been written.
  bool wait_for_event(const std::string& event) const;

 private:
  void stop();

  fs::path dir_;            // the server's own folder: port file, maildir, events, log
  TestCertificates certs_;  // empty paths in plain modes
  pid_t pid_ = -1;          // the python process; -1 once stopped
  int stdin_fd_ = -1;       // our end of its standard input: closing it also stops it
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port();

// What Python's email package reads from a saved message.
nlohmann::json parse_with_python(const fs::path& eml);
// The message Python's email.mime writes for the same From, To, Subject and body.
std::string format_with_python(const fs::path& dir, const std::string& from, const std::string& to,
                               const std::string& subject, const std::string& body);

}  // namespace quorvane::testing
