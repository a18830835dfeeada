// Test SMTP server fixture: starts smtp_server.py with posix_spawn and reads back
// what it received.
#include "support/smtp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "support/test_env.h"

// Runs a Python mail server as a child process and turns the files it leaves behind into test
// results. The constructor builds the command line, spawns the interpreter and blocks until a port
// file appears. After that the two sides meet in one folder: the child writes messages and event
// lines there, and the methods here read them afresh on each call. The object holds the process id
// and the write end of the child's standard input until stop() gives both up.
extern char** environ;

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;

const fs::path kScript = fs::path(QUORVANE_SOURCE_DIR) / "tests" / "support" / "smtp_server.py";

// openssl reports its errors on standard error, which run_command does not capture, so it is
// merged into the output for the exception text.
void openssl(const std::string& args) {
  CommandResult r = run_command("openssl " + args + " 2>&1");
  if (r.status != 0) throw std::runtime_error("openssl " + args + " failed: " + r.output);
}

// Makes a key and a signing request, then has the CA in `dir` sign it, so ca.key and ca.pem must
// exist first. The host names come from the .ext file, because the request itself carries only the
// CN.
void sign(const fs::path& dir, const std::string& name, const std::string& san, const TestCertificates& ca) {
  fs::path key = dir / (name + ".key"), csr = dir / (name + ".csr"), ext = dir / (name + ".ext");
  write_file(ext, "subjectAltName=" + san +
                      "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
  openssl("req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + name + " -keyout " +
          shell_quote(key) + " -out " + shell_quote(csr));
  // The serial depends on the length of the name: "localhost" has 9 letters and gives 0x1009,
  // "other" has 5 and gives 0x1005. Another name of the same length would repeat a serial under
  // the same CA.
  openssl("x509 -req -in " + shell_quote(csr) + " -CA " + shell_quote(ca.ca_cert) + " -CAkey " + shell_quote(dir / "ca.key") +
          " -set_serial 0x" + std::to_string(1000 + name.size()) + " -days 2 -extfile " + shell_quote(ext) + " -out " +
          shell_quote(dir / (name + ".pem")));
}

// Splits on newlines and leaves out a last line that has none yet, so an event still being written
// is not seen half done: "connect\nqui" gives just "connect". A file that does not exist yet
// counts as empty.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  if (!fs::exists(p)) return out;
  std::string text = read_file(p);
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) out.push_back(text.substr(pos, nl - pos));
  return out;
}

}  // namespace

TestCertificates make_test_certificates(const fs::path& dir) {
  fs::create_directories(dir);
  TestCertificates c{dir / "ca.pem", dir / "localhost.pem", dir / "localhost.key", dir / "other.pem",
                     dir / "other.key"};
  // other.pem is the last file made below, so its presence stands for the whole set. Keep it last
  // if more certificates are added.
  if (fs::exists(c.other_cert)) return c;
  openssl("req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
          "'/CN=Quorvane Test CA' -addext basicConstraints=critical,CA:TRUE -addext "
          "keyUsage=critical,keyCertSign,cRLSign -keyout " +
          shell_quote(dir / "ca.key") + " -out " + shell_quote(c.ca_cert));
  sign(dir, "localhost", "DNS:localhost,IP:127.0.0.1", c);
  sign(dir, "other", "DNS:other.example", c);
  return c;
}

SmtpTestServer::SmtpTestServer(const fs::path& dir, SmtpServerOptions o) : dir_(dir) {
  fs::create_directories(dir_ / "maildir");
  using Mode = SmtpServerOptions::Mode;
  const char* mode = o.mode == Mode::kPlain ? "plain" : o.mode == Mode::kStartTls ? "starttls"
                                                    : o.mode == Mode::kTls      ? "tls"
                                                                                : "silent";
  std::vector<std::string> args{kPython, kScript.string(), "--mode", mode,
                                "--port-file", (dir_ / "port").string(),
                                "--maildir", (dir_ / "maildir").string(),
                                "--events", (dir_ / "events").string(),
                                "--user", o.user, "--password", o.password,
                                "--auth-mechanisms", o.auth_mechanisms};
  if (o.mode == Mode::kStartTls || o.mode == Mode::kTls) {
    // The folder sits beside dir_, not in it, so servers started under one parent folder share a
    // CA and skip the openssl runs.
    certs_ = make_test_certificates(dir_.parent_path() / "certs");
    args.insert(args.end(), {"--cert", (o.cert_for_other_host ? certs_.other_cert : certs_.server_cert).string(),
                             "--key", (o.cert_for_other_host ? certs_.other_key : certs_.server_key).string()});
  }
  if (!o.offer_auth) args.push_back("--no-auth");
  if (!o.offer_starttls) args.push_back("--no-starttls");
  // An empty reply text means no refusal: the option is then left off the command line.
  if (!o.refuse_rcpt.empty()) args.insert(args.end(), {"--refuse-rcpt", o.refuse_rcpt});
  if (!o.refuse_data.empty()) args.insert(args.end(), {"--refuse-data", o.refuse_data});
  if (o.stall_data) args.push_back("--stall-data");
  if (o.stall_quit) args.push_back("--stall-quit");

  int pipe_fds[2];
  // Close-on-exec keeps the write end out of the child and of other programs the tests start. A
  // stray copy there would hold the pipe open after stop() closes ours, and the child would see no
  // end of input.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int log_fd = ::open((dir_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so descriptors 0, 1 and 2 survive the exec while the
  // originals close.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  std::vector<char*> argv;
  // The pointers refer into the strings of `args`, which must not change or go away before
  // posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  ::close(log_fd);
  stdin_fd_ = pipe_fds[1];
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + kScript.string());
  }
  fs::path port_file = dir_ / "port";
  bool exited = false;
  wait_until([&] {
    // waitpid reports the child's exit just once, so the result is latched in `exited`. The wait
    // ends early when Python dies at startup instead of using up the 15 s.
    exited = exited || ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return exited || fs::exists(port_file);
  }, 15s);
  // The child has been reaped and its id may be reused, so stop() must not signal it.
  if (exited) pid_ = -1;
  if (!fs::exists(port_file)) {
    std::string log = fs::exists(dir_ / "server.log") ? read_file(dir_ / "server.log") : "";
    // A constructor that throws gets no destructor call, so the child has to be stopped here. The
    // log is read first for the message.
    stop();
    throw std::runtime_error("SMTP test server did not start: " + log);
  }
  port_ = std::stoi(read_file(port_file));
}

SmtpTestServer::~SmtpTestServer() { stop(); }

// Closes the pipe, asks with SIGTERM and falls back on SIGKILL, reaping the child either way so
// that no zombie stays. Both members end at -1, which makes a second call do nothing.
void SmtpTestServer::stop() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  bool gone = wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s);
  if (!gone) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

// Files are numbered from 1 without gaps, and the first missing number ends the list. A message
// counts once both its .eml and its .json exist. Each one costs a Python run for `parsed`.
std::vector<ReceivedMessage> SmtpTestServer::messages() const {
  std::vector<ReceivedMessage> out;
  for (int n = 1;; ++n) {
    fs::path eml = dir_ / "maildir" / (std::to_string(n) + ".eml");
    fs::path env = dir_ / "maildir" / (std::to_string(n) + ".json");
    if (!fs::exists(eml) || !fs::exists(env)) break;
    ReceivedMessage m;
    m.raw = read_file(eml);
    auto envelope = nlohmann::json::parse(read_file(env));
    m.mail_from = envelope.at("mail_from").get<std::string>();
    m.rcpt_tos = envelope.at("rcpt_tos").get<std::vector<std::string>>();
    m.parsed = parse_with_python(eml);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> SmtpTestServer::events() const { return lines_of(dir_ / "events"); }

// Rereads the whole event file on every poll and compares full lines, so an event written before
// the call also counts.
bool SmtpTestServer::wait_for_event(const std::string& event) const {
  return wait_until([&] {
    auto e = events();
    return std::find(e.begin(), e.end(), event) != e.end();
  }, 5s);
}

int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket is
  // bound but never listens.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

nlohmann::json parse_with_python(const fs::path& eml) {
  // Standard error is not merged in here, since a warning among the output would break the JSON
  // parse.
  CommandResult r = run_command(std::string(kPython) + " " + shell_quote(kScript) + " parse " + shell_quote(eml));
  if (r.status != 0) throw std::runtime_error("parsing " + eml.string() + " failed: " + r.output);
  return nlohmann::json::parse(r.output);
}

std::string format_with_python(const fs::path& dir, const std::string& from, const std::string& to,
                               const std::string& subject, const std::string& body) {
  // The fields travel in a JSON file, so line breaks and quotes in them need no shell quoting.
  // Each call with the same `dir` overwrites it.
  fs::path fields = dir / "format.json";
  write_file(fields, nlohmann::json{{"from", from}, {"to", to}, {"subject", subject}, {"body", body}}.dump());
  CommandResult r = run_command(std::string(kPython) + " " + shell_quote(kScript) + " format " + shell_quote(fields));
  if (r.status != 0) throw std::runtime_error("formatting with Python failed: " + r.output);
  return r.output;
}

}  // namespace quorvane::testing
