/*
 * Runs the SMTP client against test servers on the loopback address and compares what the client
 * reports with what the server recorded. A typical test starts a server through the fixture, takes
 * settings from it, sends a notice or checks the connection, and then reads the server's messages
 * and event lines. The fixture remembers the mode of the server started last and derives the
 * client's security from it, so a server has to be started before its settings are built. Failures
 * are compared as text, since the wording is part of what the tests pin down.
 */
#include "platform/smtp/smtp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "support/smtp_server.h"
#include "support/test_env.h"

namespace quorvane::platform::smtp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvane::testing::SmtpServerOptions;
using quorvane::testing::SmtpTestServer;
using Mode = SmtpServerOptions::Mode;

// Serves as login name and as default sender address, so the envelope and From checks compare
// against the same value.
const std::string kUser = "payables@example.com";
// An unusual string on purpose of the failure test, which searches error texts for it: a common
// word could turn up there by chance.
const std::string kPassword = "s3cret-Pa55word";

// Silent mode falls through to plain: such a server never greets, so the client waits for the
// greeting without any TLS step before it.
Security security_for(Mode mode) {
  return mode == Mode::kStartTls ? Security::kStartTls : mode == Mode::kTls ? Security::kImplicitTls : Security::kPlain;
}

std::string mode_name(Mode mode) {
  return mode == Mode::kStartTls ? "starttls" : mode == Mode::kTls ? "tls" : mode == Mode::kPlain ? "plain" : "silent";
}

bool has(const std::vector<std::string>& events, const std::string& prefix) {
  return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

class SmtpClient : public quorvane::testing::QuorvaneTest {
 protected:
  // Login data left empty is filled in here, so a test names just the options it cares about. The
  // returned reference stays valid when more servers are started, because the vector moves the
  // pointers and not the servers.
  SmtpTestServer& start(SmtpServerOptions options) {
    if (options.user.empty()) options.user = kUser;
    if (options.password.empty()) options.password = kPassword;
    // The folder number is the count before the new server is added: server0 for the first,
    // server1 for the second.
    servers_.push_back(
        std::make_unique<SmtpTestServer>(tmp() / ("server" + std::to_string(servers_.size())), options));
    mode_ = options.mode;
    return *servers_.back();
  }

  // Settings that log in, for the server started last.
  ServerSettings settings(const SmtpTestServer& server) const {
    // The port comes from the argument but the security from the last start() call. Passing an
    // earlier server of another mode would give a pair that does not match.
    ServerSettings s;
    s.host = "127.0.0.1";
    s.port = server.port();
    s.security = security_for(mode_);
    s.user = kUser;
    s.password = kPassword;
    s.timeout = 10s;
    // The test server's certificate is not known to the system store, so TLS modes need its CA
    // file to connect.
    if (mode_ == Mode::kStartTls || mode_ == Mode::kTls) s.ca_file = server.ca_file();
    return s;
  }

  static Message notice(std::string to = "vendor@example.org") {
    return {"Payment Notifier", kUser, std::move(to), "Payment for ABC Supplies Inc.",
            "Hello ABC Supplies Inc., we send you EFT for 1234.56"};
  }

  // The error text of an operation that must fail.
  template <typename F>
  static std::string failure(F&& operation) {
    // Catches SmtpError alone: another type of exception leaves this helper and fails the test by
    // itself. When nothing is thrown, the failure is recorded and an empty text lets the test go
    // on.
    try {
      operation();
    } catch (const SmtpError& e) {
      return e.what();
    }
    ADD_FAILURE() << "the operation succeeded";
    return "";
  }

 private:
  std::vector<std::unique_ptr<SmtpTestServer>> servers_;
  // Written by start() and read by settings().
  Mode mode_ = Mode::kPlain;
};

// What a mail reader sees of a message that went through each form of connection.
TEST_F(SmtpClient, NoticeArrivesOverEveryFormOfConnection) {
  struct Case {
    Mode mode;
    std::string mechanisms;
  };
  // The mechanisms differ per row so that both login forms are used. The first row offers LOGIN
  // ahead of PLAIN and still expects PLAIN.
  for (const Case& c : {Case{Mode::kPlain, "LOGIN,PLAIN"}, Case{Mode::kStartTls, "LOGIN"},
                        Case{Mode::kTls, "PLAIN"}}) {
    SCOPED_TRACE(mode_name(c.mode));
    auto& server = start({.mode = c.mode, .auth_mechanisms = c.mechanisms});
    send_message(settings(server), notice());

    auto messages = server.messages();
    // Has to stop the test on a mismatch, since the next line indexes the first message.
    ASSERT_EQ(messages.size(), 1u);
    const auto& m = messages[0];
    EXPECT_EQ(m.mail_from, kUser);
    EXPECT_EQ(m.rcpt_tos, std::vector<std::string>{"vendor@example.org"});
    const auto& p = m.parsed;
    EXPECT_EQ(p["content_type"], "multipart/mixed");
    EXPECT_EQ(p["defects"].size(), 0u);
    EXPECT_EQ(p["decoded"]["Subject"], "Payment for ABC Supplies Inc.");
    EXPECT_EQ(p["from"][0]["name"], "Payment Notifier");
    EXPECT_EQ(p["from"][0]["address"], kUser);
    EXPECT_EQ(p["to"][0]["address"], "vendor@example.org");
    ASSERT_EQ(p["parts"].size(), 1u);
    EXPECT_EQ(p["parts"][0]["content_type"], "text/plain");
    EXPECT_EQ(p["parts"][0]["charset"], "us-ascii");
    EXPECT_EQ(p["parts"][0]["body"], "Hello ABC Supplies Inc., we send you EFT for 1234.56");
    std::vector<std::string> names;
    for (const auto& h : p["headers"]) names.push_back(h[0]);
    // Compares the whole list, so an additional, missing or reordered header fails.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "MIME-Version", "From", "To", "Subject"}));

    // The event list is a copy taken at one moment, so wait until the server has noted QUIT before
    // taking it.
    ASSERT_TRUE(server.wait_for_event("quit"));
    auto events = server.events();
    std::string mechanism = c.mechanisms == "LOGIN" ? "LOGIN" : "PLAIN";
    EXPECT_TRUE(has(events, "auth " + mechanism + " ok"));
    EXPECT_TRUE(has(events, "mail <" + kUser + "> auth=yes"));
    if (c.mode != Mode::kPlain) {
      // Shows an EHLO given inside the encrypted session, which under STARTTLS means a second one
      // after the upgrade.
      EXPECT_TRUE(has(events, "ehlo tls=1"));
    }
  }
}

TEST_F(SmtpClient, NonAsciiTextArrivesAsUtf8) {
  auto& server = start({.mode = Mode::kStartTls});
  // Two recipients in one field, one with a display name: the envelope must carry the bare
  // addresses while To keeps the name. The body has a line with a lone dot, which would end the
  // SMTP data early if it went out unchanged.
  Message m{"Zahlstelle Müller & Söhne", kUser, "Jürgen Groß <j@example.org>, ann@example.org",
            "Paiement pour Café Müller – référence n° 42, un sujet assez long pour être plié en deux lignes",
            "Bonjour Café Müller,\nnous vous envoyons 1234.56 €.\n.\nMerci"};
  send_message(settings(server), m);
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& p = messages[0].parsed;
  EXPECT_EQ(messages[0].rcpt_tos, (std::vector<std::string>{"j@example.org", "ann@example.org"}));
  EXPECT_EQ(p["defects"].size(), 0u);
  EXPECT_EQ(p["decoded"]["Subject"], m.subject);
  EXPECT_EQ(p["from"][0]["name"], m.sender_name);
  EXPECT_EQ(p["from"][0]["address"], kUser);
  EXPECT_EQ(p["to"][0]["name"], "Jürgen Groß");
  EXPECT_EQ(p["to"][0]["address"], "j@example.org");
  EXPECT_EQ(p["to"][1]["address"], "ann@example.org");
  EXPECT_EQ(p["parts"][0]["charset"], "utf-8");
  EXPECT_EQ(p["parts"][0]["transfer_encoding"], "base64");
  EXPECT_EQ(p["parts"][0]["body"], m.body);
  // The raw headers hold encoded words only, never 8-bit text.
  std::string raw_headers = messages[0].raw.substr(0, messages[0].raw.find("\r\n\r\n"));
  // The cast matters where char is signed: byte 0xC3 would be -61 there and pass as less than
  // 0x80.
  EXPECT_TRUE(std::all_of(raw_headers.begin(), raw_headers.end(),
                          [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
  EXPECT_NE(raw_headers.find("Subject: =?utf-8?"), std::string::npos);
}

TEST_F(SmtpClient, LogsInOnlyWithUserAndPassword) {
  auto& server = start({.mode = Mode::kPlain});
  // Each pair lacks one half of the login. Either gap must make the client skip AUTH although the
  // server offers it.
  for (auto [user, password] : {std::pair{kUser, std::string()}, std::pair{std::string(), kPassword}}) {
    ServerSettings s = settings(server);
    s.user = user;
    s.password = password;
    Message m = notice();
    // Sender follows user, so the second message goes out with no sender address at all.
    m.sender_address = user;
    send_message(s, m);
  }
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].mail_from, kUser);
  // No user: the envelope sender is empty and From shows empty angle brackets.
  EXPECT_EQ(messages[1].mail_from, "<>");
  EXPECT_EQ(messages[1].parsed["decoded"]["From"], "Payment Notifier <>");
  auto events = server.events();
  EXPECT_FALSE(has(events, "auth"));
  // Counts whole lines, not prefixes. The second message has an empty sender and so does not add
  // to the count.
  EXPECT_EQ(std::count(events.begin(), events.end(), "mail <" + kUser + "> auth=no"), 1);
}

TEST_F(SmtpClient, ConnectionCheckLogsInAndQuitsWithoutMail) {
  for (Mode mode : {Mode::kPlain, Mode::kStartTls, Mode::kTls}) {
    SCOPED_TRACE(mode_name(mode));
    auto& server = start({.mode = mode});
    ServerSettings s = settings(server);
    s.timeout = kTestTimeout;
    check_connection(s);
    ASSERT_TRUE(server.wait_for_event("quit"));
    auto events = server.events();
    EXPECT_TRUE(has(events, "auth PLAIN ok"));
    EXPECT_FALSE(has(events, "mail"));

    // The events above were copied before this second attempt, so the refused login cannot disturb
    // those checks.
    s.password = "wrong";
    EXPECT_EQ(failure([&] { check_connection(s); }),
              "SMTP authentication failed: 535 5.7.8 Authentication credentials invalid");
  }
}

// The settings screen's test: log in first, build the message, send it on the same connection.
TEST_F(SmtpClient, OpenConnectionSendsLaterAndQuits) {
  auto& server = start({.mode = Mode::kStartTls});
  {
    // The constructor connects and logs in; send() then uses the session that is already open.
    SmtpConnection connection(settings(server));
    connection.send(notice());
    connection.quit();
  }
  {
    // Destroyed without quit(). That is why the counts below differ: two connects and two logins,
    // but one QUIT.
    SmtpConnection dropped(settings(server));
  }
  ASSERT_EQ(server.messages().size(), 1u);
  auto events = server.events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "connect"), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "quit"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "auth PLAIN ok"), 2);
}

// Refusals, broken peers and bad certificates, each with the text the user sees.
TEST_F(SmtpClient, FailuresCarryTheReasonAndSendNothing) {
  struct Case {
    std::string name;
    SmtpServerOptions options;
    // Changes the client's settings after they were taken from the server; null leaves them as
    // they are.
    std::function<void(ServerSettings&)> adjust;
    std::string expected;  // the whole text, or its start when it ends in "*"
  };
  // Texts are pinned word for word except where a star stands, so a change of wording in the
  // client or the TLS library shows up here.
  const std::vector<Case> cases = {
      {"wrong password", {.mode = Mode::kStartTls}, [](ServerSettings& s) { s.password = "wrong"; },
       "SMTP authentication failed: 535 5.7.8 Authentication credentials invalid"},
      {"recipient refused", {.mode = Mode::kPlain, .refuse_rcpt = "550 5.1.1 No such user here"}, nullptr,
       "Recipient rejected: 550 5.1.1 No such user here"},
      {"message refused", {.mode = Mode::kTls, .refuse_data = "554 5.7.1 Message looks like spam"}, nullptr,
       "Message rejected: 554 5.7.1 Message looks like spam"},
      {"certificate for another host (STARTTLS)", {.mode = Mode::kStartTls, .cert_for_other_host = true}, nullptr,
       "SSL error: SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"certificate for another host (TLS)", {.mode = Mode::kTls, .cert_for_other_host = true}, nullptr,
       "SSL error: SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"CA not in the system store", {.mode = Mode::kTls}, [](ServerSettings& s) { s.ca_file.reset(); },
       "SSL error: SSL certificate problem: unable to get local issuer certificate"},
      {"TLS spoken to a plain server", {.mode = Mode::kPlain},
       [](ServerSettings& s) { s.security = Security::kImplicitTls; }, "SSL error: *"},
      {"STARTTLS not offered", {.mode = Mode::kStartTls, .offer_starttls = false}, nullptr,
       "The SMTP server 127.0.0.1:* does not offer STARTTLS"},
      {"credentials but no AUTH offered", {.mode = Mode::kStartTls, .offer_auth = false}, nullptr,
       "The SMTP server 127.0.0.1:* offers no AUTH, so the user name and password could not be checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& server = start(c.options);
    ServerSettings s = settings(server);
    // Calling an empty std::function would throw, hence the test for null.
    if (c.adjust) c.adjust(s);
    std::string error = failure([&] { send_message(s, notice()); });
    // With the star last the tail is empty, so the second check holds for any text and the head
    // decides alone.
    if (c.expected.back() == '*') {
      std::string head = c.expected.substr(0, c.expected.find('*'));
      std::string tail = c.expected.substr(c.expected.find('*') + 1);
      EXPECT_EQ(error.rfind(head, 0), 0u) << error;
      EXPECT_TRUE(error.size() >= tail.size() && error.compare(error.size() - tail.size(), tail.size(), tail) == 0)
          << error;
    } else if (c.expected.find('*') != std::string::npos) {
      std::string head = c.expected.substr(0, c.expected.find('*'));
      std::string tail = c.expected.substr(c.expected.find('*') + 1);
      EXPECT_EQ(error.rfind(head, 0), 0u) << error;
      EXPECT_NE(error.find(tail), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.expected);
    }
    EXPECT_EQ(error.find(kPassword), std::string::npos);
    EXPECT_TRUE(server.messages().empty());
    // A failed send ends the connection without QUIT.
    EXPECT_FALSE(has(server.events(), "quit"));
    // These two must give up before the envelope starts, instead of going on without encryption or
    // login. A refused recipient, by contrast, comes after MAIL.
    if (c.name == "STARTTLS not offered" || c.name == "credentials but no AUTH offered") {
      EXPECT_FALSE(has(server.events(), "mail"));
    }
  }
}

TEST_F(SmtpClient, ClosedPortIsConnectionRefused) {
  // No server is started here. The same settings are reused, with one field spoiled at a time.
  ServerSettings s;
  s.host = "127.0.0.1";
  s.port = quorvane::testing::closed_port();
  s.security = Security::kStartTls;
  s.timeout = kTestTimeout;
  EXPECT_EQ(failure([&] { check_connection(s); }),
            "Could not connect to 127.0.0.1:" + std::to_string(s.port) + ": Connection refused");
  // The .invalid ending is reserved and never resolves in public DNS.
  s.host = "no-such-host.invalid";
  EXPECT_EQ(failure([&] { send_message(s, notice()); }), "Could not resolve the SMTP server name 'no-such-host.invalid'");
  s.host = "bad host/name";
  EXPECT_EQ(failure([&] { send_message(s, notice()); }), "Invalid SMTP server name: 'bad host/name'");
  // The line breaks come back as visible backslash sequences, so the error stays on one line.
  s.host = "smtp.example.com\r\nMAIL FROM:<x@y>";
  EXPECT_EQ(failure([&] { send_message(s, notice()); }),
            "Invalid SMTP server name: 'smtp.example.com\\r\\nMAIL FROM:<x@y>'");
  // A good host again, so that the port is what fails: 70000 is above the limit of 65535.
  s.host = "127.0.0.1";
  s.port = 70000;
  EXPECT_EQ(failure([&] { send_message(s, notice()); }), "Invalid SMTP port: 70000");
}

// A peer that stops answering costs one time-out, not a hang.
TEST_F(SmtpClient, SilentServerTimesOut) {
  struct Case {
    std::string name;
    SmtpServerOptions options;
  };
  for (const Case& c : {Case{"no greeting", {.mode = Mode::kSilent}},
                        Case{"no answer to the message", {.mode = Mode::kPlain, .stall_data = true}}}) {
    SCOPED_TRACE(c.name);
    auto& server = start(c.options);
    ServerSettings s = settings(server);
    s.timeout = 2s;
    auto started = Clock::now();
    std::string error = failure([&] { send_message(s, notice()); });
    auto waited = Clock::now() - started;
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
    // The lower bound, just under the 2 s time-out, proves that the client waited. The upper one
    // leaves room for a slow machine but not for a hang.
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 8s);
  }
}

TEST_F(SmtpClient, AcceptedMessageIsSentEvenWhenQuitGetsNoAnswer) {
  // The server has accepted the message by the time QUIT stalls. An error here would tell the
  // caller that a delivered notice had failed.
  auto& server = start({.mode = Mode::kPlain, .stall_quit = true});
  ServerSettings s = settings(server);
  s.timeout = 2s;
  EXPECT_NO_THROW(send_message(s, notice()));
  EXPECT_EQ(server.messages().size(), 1u);
  EXPECT_TRUE(has(server.events(), "quit"));
}

// Header injection: a display name or subject with line breaks stays one header;
// an address with one is refused before any connection.
TEST_F(SmtpClient, HeaderInjectionNeverReachesTheServer) {
  auto& server = start({.mode = Mode::kPlain});
  Message m = notice();
  // Each break character becomes one blank: CR LF leaves two in the name, the single LF in the
  // subject leaves one.
  m.sender_name = "Payables\r\nBcc: victim@example.com";
  m.subject = "Payment\nBcc: victim@example.com";
  send_message(settings(server), m);
  auto messages = server.messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& p = messages[0].parsed;
  EXPECT_EQ(messages[0].rcpt_tos, std::vector<std::string>{"vendor@example.org"});
  // Five is the count of an ordinary notice; an injected Bcc would make it six.
  EXPECT_EQ(p["headers"].size(), 5u);
  EXPECT_EQ(p["from"][0]["address"], kUser);
  EXPECT_EQ(p["decoded"]["Subject"], "Payment Bcc: victim@example.com");
  EXPECT_EQ(p["from"][0]["name"], "Payables  Bcc: victim@example.com");
  EXPECT_EQ(p["from"].size(), 1u);

  auto before = server.events();
  // Baseline for the refusals below: an unchanged count at the end shows that none of them opened
  // a connection.
  size_t connections = std::count(before.begin(), before.end(), "connect");
  // The "Bob" entry would be legal header folding, yet it is refused like the rest, as are blank
  // and empty addresses.
  for (const std::string to : {"vendor@example.org\r\nBcc: victim@example.com", "vendor@example.org\n",
                               "Bob\r\n <vendor@example.org>", "   ", ""}) {
    std::string error = failure([&] { send_message(settings(server), notice(to)); });
    EXPECT_EQ(error.rfind("Invalid email address: ", 0), 0u) << error;
  }
  Message bad_sender = notice();
  bad_sender.sender_address = kUser + "\r\nRCPT TO:<victim@example.com>";
  EXPECT_EQ(failure([&] { send_message(settings(server), bad_sender); }).rfind("Invalid email address: ", 0), 0u);
  auto events = server.events();
  EXPECT_EQ(static_cast<size_t>(std::count(events.begin(), events.end(), "connect")), connections);
  EXPECT_EQ(server.messages().size(), 1u);
}

TEST_F(SmtpClient, TestSeamSuppliesTrustAndTimeOut) {
  auto& server = start({.mode = Mode::kTls});
  ServerSettings s = settings(server);
  s.ca_file.reset();
  // Applies to later calls without being part of the settings, so it must be cleared again or it
  // would reach the tests that follow.
  set_transport_overrides(TransportOverrides{server.ca_file(), 3s});
  EXPECT_NO_THROW(check_connection(s));
  set_transport_overrides(std::nullopt);
  // The same settings fail once the override is gone, so the trust came from there.
  EXPECT_EQ(failure([&] { check_connection(s); }).rfind("SSL error: ", 0), 0u);
}

TEST(SmtpSecurity, ModeIsReadTrimmedAndLowerCased) {
  // The words do not match the mode names: "ssl" selects TLS from the first byte, "tls" selects
  // STARTTLS.
  EXPECT_EQ(security_from_setting("ssl"), Security::kImplicitTls);
  EXPECT_EQ(security_from_setting(" SSL "), Security::kImplicitTls);
  EXPECT_EQ(security_from_setting("tls"), Security::kStartTls);
  EXPECT_EQ(security_from_setting("TLS\n"), Security::kStartTls);
  EXPECT_EQ(security_from_setting("\u3000Ssl\u2003"), Security::kImplicitTls);  // Unicode blanks
  // Unknown words fall back to plain, "starttls" among them. The last entry shows that blanks are
  // trimmed at the ends but not removed inside.
  for (const char* plain : {"", "plain", "none", "starttls", "s sl"})
    EXPECT_EQ(security_from_setting(plain), Security::kPlain) << plain;
}

}  // namespace
}  // namespace quorvane::platform::smtp
