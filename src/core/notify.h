// Payment notices by e-mail: one notice per payment line of a converted job, the vendor
// lookup that finds each line's payee again, and the tests of SMTP settings.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core {

namespace db {
class Database;
}

// Job and vendor records as the stores hand them out.
using Json = nlohmann::ordered_json;

// The answer of one send or one test: success and a text for the user.
struct SendResult {
  bool success = false;
  std::string message;
};

// One payment line whose notice did not go out: the line's receiver name and a short reason.
struct FailedVendor {
  std::string name;
  std::string error;
  friend bool operator==(const FailedVendor&, const FailedVendor&) = default;
};
// As the page gets it: {"name": ..., "error": ...}, in that order.
template <class BasicJson>
void to_json(BasicJson& j, const FailedVendor& entry) {
  j = BasicJson::object();
  j["name"] = entry.name;
  j["error"] = entry.error;
}

// What one notification run did. An early refusal (no job, no CSV, not exported) has both
// counts 0, the one refusal in `errors` and no details at all.
struct NotificationRun {
  int success_count = 0;  // notices sent
  int failure_count = 0;  // lines that failed, each once
  std::vector<std::string> errors;  // one per failed line in line order, then at most one file warning
  std::optional<std::vector<FailedVendor>> failed_vendors_detailed;  // one per failed line; nullopt: early refusal
};

// The answer of notify_job.
struct NotifyResult {
  bool success = false;                     // at least one notice went out
  std::string message;
  std::vector<FailedVendor> failed_vendors;  // empty when nothing failed
};

// Sends the notices of one notification run. The SMTP settings are read once, when it is
// built; every message goes over a connection of its own. Not shared between threads.
class SMTPNotifier {
 public:
  // `db` nullptr: the calling thread's Database from get_db_instance(). Errors of the
  // settings store pass on; a stored port that is not an integer fails with
  // "Invalid SMTP port setting: '...'".
  explicit SMTPNotifier(db::Database* db = nullptr);
  ~SMTPNotifier();
  SMTPNotifier(const SMTPNotifier&) = delete;  // holds the SMTP password
  SMTPNotifier& operator=(const SMTPNotifier&) = delete;

  // Connects, upgrades and logs in as a send would, with a 10-second limit on each
  // network step, then QUITs. "SMTP connection test successful." or
  // "SMTP connection test failed: <reason>".
  [[nodiscard]] SendResult test_smtp_connection() const;
  // One message From "<sender_name> <smtp_user>". "Email sent successfully." or
  // "Failed to send email: <reason>"; never throws.
  [[nodiscard]] SendResult send_email(const std::string& to_email, const std::string& subject,
                                      const std::string& body) const;
  // Fills the stored templates for one vendor and one payment (`amount` in dollars) and
  // sends it. Refusals: "Vendor with ID {id} not found.", "Vendor '{name}' has no email
  // address.", "Job with ID {id} not found."; otherwise send_email's answer. Store errors pass on.
  [[nodiscard]] SendResult send_payment_notification(std::int64_t vendor_id, std::int64_t job_id, double amount,
                                                     const std::optional<std::string>& reference = std::nullopt);

  // clean_receiver_name(name, 30), remembered for the run.
  std::string clean_name_for_matching(const std::string& name);
  // The whole vendor book, read once per run in pages of 500; a failed read gives an
  // empty book (and a line on standard output).
  const std::vector<Json>& get_cached_vendors();
  // The vendor of a receiver name read back from a job's CSV: the exact name first, then
  // the one vendor whose matching key (cleaned name without spaces and periods, lower
  // case) equals the name's. Two or more different vendors with that key, or the key of
  // the placeholder name, find nothing: a notice never goes to a guessed payee.
  // Errors of the exact lookup pass on.
  std::optional<Json> find_vendor_by_name_flexible(const std::string& target_name);
  // Forgets the vendor book and the cleaned names.
  void clear_caches();

  // Sends one notice per line of the job's CSV and, when at least one went out, sets the
  // job to "notified" and deletes its exported file. Errors of reading the job, of a CSV
  // that is still sealed and of the status update pass on.
  NotificationRun notify_vendors_for_job(std::int64_t job_id);
  // The short reason of a failed-vendor entry for a notice's failure message.
  [[nodiscard]] static std::string extract_specific_error(std::string_view error_message,
                                                          std::string_view vendor_name);

  [[nodiscard]] db::Database& db() const { return *db_; }
  // The settings as read at construction (the password is not handed out).
  [[nodiscard]] const std::string& smtp_server() const { return smtp_server_; }
  [[nodiscard]] int smtp_port() const { return smtp_port_; }
  [[nodiscard]] const std::string& smtp_security() const { return smtp_security_; }
  [[nodiscard]] const std::string& smtp_user() const { return smtp_user_; }
  [[nodiscard]] const std::string& sender_name() const { return sender_name_; }

 private:
  std::shared_ptr<db::Database> owned_db_;  // set only when the notifier fetched the thread's Database
  db::Database* db_;                        // never null
  std::string smtp_server_;                 // setting, else the built-in default server
  int smtp_port_;                           // setting as an integer, else 587
  std::string smtp_security_;               // setting as stored, else "tls"; read trimmed and lower-cased
  std::string smtp_user_;                   // setting, else ""; also the From and envelope address
  std::string smtp_password_;               // setting (opened), else ""; wiped when the notifier goes
  std::string sender_name_;                 // setting, else "Payment Notifier"
  std::optional<std::vector<Json>> vendor_cache_;         // nullopt until the book is first needed
  std::map<std::string, std::string> name_cleaning_cache_;  // name as given -> cleaned name
};

// Tests SMTP settings the user typed: connects (10 s per network step), upgrades, logs in
// when user and password are both given, and, with a recipient, sends one test notice
// built from the stored templates and the newest vendor (read through the calling thread's
// Database). Stores nothing. "SMTP connection test successful.", "SMTP test successful.
// Test email sent." or "SMTP test failed: <reason>"; never throws.
[[nodiscard]] SendResult test_smtp_settings(const std::string& smtp_server, std::int64_t smtp_port,
                                            const std::string& smtp_security, const std::string& smtp_user,
                                            const std::string& smtp_password,
                                            const std::optional<std::string>& test_recipient = std::nullopt,
                                            const std::optional<std::string>& sender_name = std::nullopt);

// Stores the SMTP settings (the password sealed; the sender name only when given), runs
// the connection test and stores its verdict as smtp_valid "true"/"false"; smtp_valid is
// "false" from the first write on. False, with a line on standard output, when a write
// fails; true otherwise, whatever the test said.
bool save_smtp_settings(db::Database& db, const std::string& smtp_server, int smtp_port,
                        const std::string& smtp_security, const std::string& smtp_user,
                        const std::string& smtp_password, const std::optional<std::string>& sender_name = std::nullopt);

// Runs the notices of one job with a new notifier on `db` (nullptr: the calling thread's
// Database): "Successfully sent N notifications.", "Sent N notifications, but M failed."
// or "Failed to send notifications: <errors joined by '; '>". Errors of building the
// notifier and of the run pass on.
NotifyResult notify_job(std::int64_t job_id, db::Database* db = nullptr);

}  // namespace quorvane::core
