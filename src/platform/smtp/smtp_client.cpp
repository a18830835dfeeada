// The SMTP client on libcurl. curl opens the connection (TCP, TLS or STARTTLS with
// verification, EHLO, AUTH) and hands it over; the mail transaction and QUIT then
// run on that connection here, so every reply is seen, each wait has its own
// time-out, and QUIT follows only an accepted message or a passed test.
// The server's lines of the opening come through the debug callback (incoming
// lines only: what we send holds the password).
#include "platform/smtp/smtp_client.h"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/smtp/reply_log.h"
#include "utils/log.h"

namespace quorvane::platform::smtp {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_overrides_mutex;
std::optional<TransportOverrides> g_overrides;  // set by tests only

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type == CURLINFO_HEADER_IN) static_cast<ReplyLog*>(user)->feed(std::string_view(data, size));
  return 0;
}

std::string endpoint(const ServerSettings& s) { return s.host + ":" + std::to_string(s.port); }

long whole_seconds(std::chrono::milliseconds t) {
  return static_cast<long>(std::max<long long>(1, (t.count() + 999) / 1000));
}

std::string timed_out(const ServerSettings& s, std::string_view waiting_for) {
  return "The SMTP server " + endpoint(s) + " timed out: no answer within " + std::to_string(whole_seconds(s.timeout)) +
         " seconds" + std::string(waiting_for);
}

// The caller's settings with what the test seam fills in.
ServerSettings effective(const ServerSettings& given) {
  ServerSettings s = given;
  std::lock_guard lock(g_overrides_mutex);
  if (g_overrides) {
    if (!s.ca_file && g_overrides->ca_file) s.ca_file = g_overrides->ca_file;
    if (g_overrides->timeout) s.timeout = *g_overrides->timeout;
  }
  return s;
}

// This machine's host name when it is a plain DNS name; else empty (curl then says "localhost").
std::string ehlo_name() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "";
  std::string name(buffer);
  bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
  return plain ? name : "";
}

Url make_url(const ServerSettings& s) {
  if (s.port < 1 || s.port > 65535) throw SmtpError("Invalid SMTP port: " + std::to_string(s.port));
  if (s.host.empty()) throw SmtpError("No SMTP server given");
  Url url(curl_url());
  if (!url) throw SmtpError("Out of memory");
  std::string host = s.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const char* scheme = s.security == Security::kImplicitTls ? "smtps" : "smtp";
  if (curl_url_set(url.get(), CURLUPART_SCHEME, scheme, 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, std::to_string(s.port).c_str(), 0) != CURLUE_OK) {
    throw SmtpError("Invalid SMTP server name: '" + utils::log_safe(s.host) + "'");
  }
  // The URL's path is the name we give in EHLO: this machine's, as other mail clients do.
  std::string name = ehlo_name();
  if (!name.empty()) curl_url_set(url.get(), CURLUPART_PATH, ("/" + name).c_str(), 0);
  return url;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The user's text for a failed opening. It keeps the phrases the notifier sorts
// errors by: "Connection refused", "timed out", "SMTP authentication failed", "SSL ... error".
std::string describe_opening(CURLcode rc, CURL* h, const ServerSettings& s, const ReplyLog& replies,
                             const char* errors) {
  std::string detail = errors[0] ? errors : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "Could not resolve the SMTP server name '" + s.host + "'";
    case CURLE_COULDNT_CONNECT: {
      long os_error = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error);
      return "Could not connect to " + endpoint(s) + ": " +
             (os_error ? std::string(std::strerror(static_cast<int>(os_error))) : detail);
    }
    case CURLE_OPERATION_TIMEDOUT:
      return timed_out(s, replies.greeted() ? "" : " (no greeting)");
    case CURLE_LOGIN_DENIED:
      return "SMTP authentication failed: " +
             (replies.last_code() >= 400 ? replies.last_failure() : "no login method that both sides know");
    case CURLE_USE_SSL_FAILED:
      if (starts_with(detail, "STARTTLS not supported"))
        return "The SMTP server " + endpoint(s) + " does not offer STARTTLS";
      return "The SMTP server refused STARTTLS: " + replies.last_failure();
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "SSL error: " + detail;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return "Connection to " + endpoint(s) + " closed unexpectedly: " + detail;
    default:
      break;
  }
  if (replies.last_code() >= 400) return "The SMTP server refused the session: " + replies.last_failure();
  return "SMTP error: " + detail;
}

}  // namespace

// One open SMTP connection after the opening: commands and replies with a time-out for each wait.
class SmtpConnection::Session {
 public:
  explicit Session(const ServerSettings& s) : s_(s) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens the connection; throws SmtpError with the reason.
  void open() {
    global_init();
    url_ = make_url(s_);
    h_.reset(curl_easy_init());
    if (!h_) throw SmtpError("Out of memory");
    CURL* h = h_.get();
    curl_easy_setopt(h, CURLOPT_CURLU, url_.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // SMTP goes straight to the server, whatever the environment says
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors_);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s_.timeout.count()));
    curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, whole_seconds(s_.timeout));
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(s_.security == Security::kStartTls ? CURLUSESSL_ALL
                                                                                              : CURLUSESSL_NONE));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (s_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, s_.ca_file->c_str());
    bool login = !s_.user.empty() && !s_.password.empty();
    if (login) {
      curl_easy_setopt(h, CURLOPT_USERNAME, s_.user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, s_.password.c_str());
    }
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);  // the debug callback sees nothing otherwise; it prints nothing
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &replies_);

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) throw SmtpError(describe_opening(rc, h, s_, replies_, errors_));
    // curl skips AUTH when the server offers none; then the credentials were never checked.
    if (login && !replies_.login_accepted()) {
      throw SmtpError("The SMTP server " + endpoint(s_) +
                      " offers no AUTH, so the user name and password could not be checked");
    }
    if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &socket_) != CURLE_OK || socket_ == CURL_SOCKET_BAD)
      throw SmtpError("SMTP error: no connection to " + endpoint(s_));
  }

  // Sends a command line and answers the server's reply code; the reply's text is in replies().
  int command(const std::string& line) {
    send(line + "\r\n");
    return read_reply();
  }

  void send(std::string_view data) {
    const auto deadline = Clock::now() + s_.timeout;
    while (!data.empty()) {
      size_t n = 0;
      CURLcode rc = curl_easy_send(h_.get(), data.data(), data.size(), &n);
      if (rc == CURLE_AGAIN) {
        wait(POLLOUT, deadline, " while sending");
        continue;
      }
      if (rc != CURLE_OK) throw SmtpError("Connection to " + endpoint(s_) + " closed unexpectedly: " +
                                          curl_easy_strerror(rc));
      data.remove_prefix(n);
    }
  }

  int read_reply() {
    const auto deadline = Clock::now() + s_.timeout;
    const size_t before = replies_.count();
    while (replies_.count() == before) {
      char buffer[1024];
      size_t n = 0;
      CURLcode rc = curl_easy_recv(h_.get(), buffer, sizeof buffer, &n);
      if (rc == CURLE_AGAIN) {
        wait(POLLIN, deadline, " (waiting for a reply)");
        continue;
      }
      if (rc != CURLE_OK || n == 0) {
        throw SmtpError("Connection to " + endpoint(s_) + " closed unexpectedly" +
                        (rc != CURLE_OK ? std::string(": ") + curl_easy_strerror(rc) : std::string()));
      }
      replies_.feed(std::string_view(buffer, n));
    }
    return replies_.last_code();
  }

  // Ends the dialogue politely; the outcome is not looked at.
  void quit() noexcept {
    try {
      command("QUIT");
    } catch (const SmtpError&) {
    }
  }

  const ReplyLog& replies() const { return replies_; }

 private:
  void wait(short events, Clock::time_point deadline, std::string_view what) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) throw SmtpError(timed_out(s_, what));
      pollfd p{static_cast<int>(socket_), events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
      if (r > 0) return;
      if (r < 0 && errno != EINTR) throw SmtpError(std::string("SMTP error: ") + std::strerror(errno));
    }
  }

  const ServerSettings& s_;
  Url url_;                                 // owned for as long as the handle uses it
  Easy h_;                                  // the connection; cleaning it up closes the socket
  curl_socket_t socket_ = CURL_SOCKET_BAD;  // the handle's socket, for waiting on it
  ReplyLog replies_;                        // every reply of the connection, the opening's included
  char errors_[CURL_ERROR_SIZE] = {};       // curl's last error text; curl writes here while h_ lives
};

namespace {

bool positive(int code) { return code >= 200 && code < 300; }

// The message as it goes after DATA: a line that starts with a dot gets one more,
// and the end mark follows.
std::string dot_stuffed(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool line_start = true;
  for (char c : text) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

SmtpConnection::SmtpConnection(const ServerSettings& server) : settings_(effective(server)) {
  session_ = std::make_unique<Session>(settings_);
  session_->open();
}

SmtpConnection::~SmtpConnection() = default;

void SmtpConnection::send(const Message& message) {
  std::string text = format_message(message, make_boundary());
  std::vector<Mailbox> recipients = parse_recipients(message.to);
  Session& session = *session_;
  if (!positive(session.command("MAIL FROM:<" + message.sender_address + ">")))
    throw SmtpError("Sender rejected: " + session.replies().last_reply());
  std::vector<std::string> refusals;
  for (const Mailbox& box : recipients) {
    if (!positive(session.command("RCPT TO:<" + box.address + ">")))
      refusals.push_back(session.replies().last_reply());
  }
  // As with any mail client, the message goes to the recipients that were accepted.
  if (refusals.size() == recipients.size()) {
    std::string text_of_refusals;
    for (const auto& r : refusals) text_of_refusals += (text_of_refusals.empty() ? "" : "; ") + r;
    throw SmtpError("Recipient rejected: " + text_of_refusals);
  }
  if (session.command("DATA") != 354) throw SmtpError("Message rejected: " + session.replies().last_reply());
  session.send(dot_stuffed(text));
  if (!positive(session.read_reply())) throw SmtpError("Message rejected: " + session.replies().last_reply());
}

void SmtpConnection::quit() noexcept { session_->quit(); }

void check_connection(const ServerSettings& server) {
  SmtpConnection connection(server);
  connection.quit();
}

void send_message(const ServerSettings& server, const Message& message) {
  // Addresses are checked before connecting: a refused notice opens no connection.
  check_sender_address(message.sender_address);
  (void)parse_recipients(message.to);
  SmtpConnection connection(server);
  connection.send(message);
  connection.quit();
}

void set_transport_overrides(std::optional<TransportOverrides> overrides) {
  std::lock_guard lock(g_overrides_mutex);
  g_overrides = std::move(overrides);
}

}  // namespace quorvane::platform::smtp
