// Payment notices by e-mail: the notifier, its run over a job's CSV lines, the
// flexible vendor lookup, and the SMTP settings tests of the settings screen.
#include "core/notify.h"

#include <openssl/crypto.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "core/db/base.h"
#include "core/db/factory.h"
#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"
#include "platform/smtp/smtp_client.h"
#include "utils/constants.h"
#include "utils/email_variables.h"
#include "utils/name_cleaning.h"
#include "utils/clock.h"
#include "utils/text.h"

namespace quorvane::core {
namespace {

namespace smtp = platform::smtp;
namespace constants = utils::constants;

const std::string kDefaultSenderName = "Payment Notifier";
const std::string kDefaultCompanyName = "Your Company Ltd.";
// A page shorter than this marks the end of the vendor book in get_cached_vendors.
constexpr std::int64_t kVendorPageSize = 500;
// The paid name and the book's names must be cleaned with the same length, or their matching keys
// could differ for the same vendor.
constexpr int kMatchingLength = 30;

// The stored setting, or `fallback` when it is missing or empty.
std::string setting_or(db::Database& database, const std::string& key, const std::string& fallback) {
  // An empty stored value counts as missing, so clearing a setting brings its default back.
  std::optional<std::string> value = database.settings->get_setting(key);
  return value && !value->empty() ? *value : fallback;
}

// The port setting as a decimal integer; white space around it is allowed.
int parse_port(const std::string& text) {
  // The value is read as 64 bits and checked against the range of int before the cast, so
  // 5000000000 is refused instead of being narrowed to another number.
  std::optional<std::int64_t> value = utils::text::parse_int(text);
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    throw std::invalid_argument("Invalid SMTP port setting: '" + text + "'");
  return static_cast<int>(*value);
}

// The amount text of a payment line as a number: decimal digits with an optional
// fraction or exponent, white space around it allowed.
double parse_amount(const std::string& text) {
  std::string_view s = utils::text::strip(text);
  // std::from_chars takes no leading plus, so one is dropped: "+12.5" is read as 12.5. "+-5" keeps
  // its plus and is refused below, since dropping it would turn the text into a valid -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The parse must use up the whole text, so "12x" fails although its start is a number. The
  // isfinite test is needed because from_chars also accepts "inf" and "nan".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value))
    throw std::invalid_argument("Amount is not a number: '" + text + "'");
  return value;
}

// Fixed point with two decimals, no thousands separator.
std::string format_amount(double amount) {
  char buffer[64];
  // 1234.5 gives "1234.50". snprintf keeps the write within the buffer.
  std::snprintf(buffer, sizeof buffer, "%.2f", amount);
  return buffer;
}

// The last four characters (code points) of a non-empty account number, else "xxxx".
std::string account_last4(const Json& record) {
  auto it = record.find("account_number");
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return "xxxx";
  const std::string& number = it->get_ref<const std::string&>();
  std::size_t start = number.size();
  // Walks back from the end one character at a time: "12345678" gives "5678", and a number of
  // three characters comes back whole.
  for (int chars = 0; chars < 4 && start > 0; ++chars) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the step goes on to its lead byte
    // and the cut never splits a character.
    do --start;
    while (start > 0 && (static_cast<unsigned char>(number[start]) & 0xC0) == 0x80);
  }
  return number.substr(start);
}

// The local date and time in a strftime form.
std::string local_time(const char* format) { return utils::text::format_local_time(utils::clock::now_seconds(), format); }

// A record field as text: text as it is, anything else in its JSON form ("" for no value).
std::string text_of(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// False for a missing key, null, a number or an empty string. Callers rely on it before they read
// the field as a string without further checks.
bool has_text(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Empty parts are kept, so "a,,b" gives three parts and an empty text gives one empty part. Field
// positions therefore hold even when a column is blank. Quotes have no special meaning.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1)
    parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  return parts;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position, so the loop below would never end.
  if (from.empty()) return text;
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// A cleaned name without spaces and periods, lower-cased: names that differ only in
// those compare equal.
std::string matching_key(std::string_view cleaned) {
  // For example "A. B Co." becomes "abco". Only ASCII letters are lower-cased; other bytes pass
  // unchanged.
  std::string key;
  key.reserve(cleaned.size());
  for (char c : cleaned) {
    if (c == ' ' || c == '.') continue;
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return key;
}

// Throws when the id is missing or not a number. Both callers run inside a try block, so a bad
// record cannot end the whole run.
std::int64_t record_id(const Json& record) { return record.at("id").get<std::int64_t>(); }

// The early answer of a run that sends nothing.
NotificationRun refusal(std::string message) {
  // failed_vendors_detailed is left unset here, which is how notify_job tells a refusal from a run
  // that went through the lines.
  NotificationRun run;
  run.errors.push_back(std::move(message));
  return run;
}

// Removes the exported file, as a regular file only (a folder at that path stays).
void remove_export_file(const std::filesystem::path& path) {
  std::error_code ec;
  // A file that is already gone is no error, so nothing is reported for it.
  if (!std::filesystem::exists(path, ec)) return;
  // std::filesystem::remove would also delete an empty folder, hence this check before it.
  if (std::filesystem::is_directory(path, ec)) throw std::runtime_error("Is a directory: '" + path.string() + "'");
  // remove returns false without an error code when the file vanished after the check above; only
  // a real error throws.
  if (!std::filesystem::remove(path, ec) && ec)
    throw std::runtime_error(ec.message() + ": '" + path.string() + "'");
}

// The receiver name in an early refusal text: after the first "Vendor '", up to the next
// one, and before `tail`.
std::string name_between(const std::string& text, const std::string& tail) {
  const std::string marker = "Vendor '";
  // The marker must be present, which notify_job checks before it calls. In "Vendor 'Acme' has no
  // email address." the name starts after the quote, and cutting at the tail leaves "Acme".
  std::size_t start = text.find(marker) + marker.size();
  // Without a second marker find returns npos; the count is then larger than the rest of the text,
  // and substr takes everything up to the end.
  std::string after = text.substr(start, text.find(marker, start) - start);
  return after.substr(0, after.find(tail));
}

std::string error_text(const std::exception_ptr& error) {
  // Rethrowing is the way to look into an exception_ptr. It lets the catch (...) blocks share one
  // conversion, which also covers exceptions not derived from std::exception.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// --- construction and transport -----------------------------------------------------

SMTPNotifier::SMTPNotifier(db::Database* database) : db_(database) {
  if (!db_) {
    // owned_db_ keeps the shared instance alive as long as the notifier, while db_ is the pointer
    // used everywhere. With a database passed in, owned_db_ stays unset and the caller must keep
    // that database alive.
    owned_db_ = db::get_db_instance();
    db_ = owned_db_.get();
  }
  smtp_server_ = setting_or(*db_, "smtp_server", constants::DEFAULT_SMTP_SERVER);
  // A stored port that is no integer makes the constructor throw, so no notifier exists with a
  // half-read configuration. The settings are read once here; later changes to them need a new
  // notifier.
  smtp_port_ = parse_port(setting_or(*db_, "smtp_port", std::to_string(constants::DEFAULT_SMTP_PORT)));
  smtp_security_ = setting_or(*db_, "smtp_security", constants::DEFAULT_SMTP_SECURITY);
  smtp_user_ = setting_or(*db_, "smtp_user", "");
  smtp_password_ = setting_or(*db_, "smtp_password", "");
  sender_name_ = setting_or(*db_, "sender_name", kDefaultSenderName);
}

SMTPNotifier::~SMTPNotifier() {
  // OPENSSL_cleanse is used because a plain memset just before the string is freed may be
  // optimised away.
  if (!smtp_password_.empty()) OPENSSL_cleanse(smtp_password_.data(), smtp_password_.size());
}

namespace {

// Callers build the settings inside their try blocks, so an exception raised while the security
// setting is translated also ends as a failed SendResult.
smtp::ServerSettings server_settings(const std::string& host, std::int64_t port, const std::string& security,
                                     const std::string& user, const std::string& password,
                                     std::chrono::milliseconds timeout) {
  smtp::ServerSettings s;
  s.host = host;
  s.port = port;
  s.security = smtp::security_from_setting(security);
  s.user = user;
  s.password = password;
  s.timeout = timeout;
  return s;
}

}  // namespace

SendResult SMTPNotifier::test_smtp_connection() const {
  // Failures of any kind become a result with a message, so the caller needs no exception
  // handling.
  try {
    smtp::check_connection(server_settings(smtp_server_, smtp_port_, smtp_security_, smtp_user_, smtp_password_,
                                           smtp::kTestTimeout));
    return {true, "SMTP connection test successful."};
  } catch (...) {
    return {false, "SMTP connection test failed: " + error_text(std::current_exception())};
  }
}

SendResult SMTPNotifier::send_email(const std::string& to_email, const std::string& subject,
                                    const std::string& body) const {
  try {
    smtp::Message message{sender_name_, smtp_user_, to_email, subject, body};
    smtp::send_message(server_settings(smtp_server_, smtp_port_, smtp_security_, smtp_user_, smtp_password_,
                                       smtp::kSendTimeout),
                       message);
    return {true, "Email sent successfully."};
  } catch (...) {
    // extract_specific_error looks for this prefix and cuts the text after its first ": ", so the
    // wording must stay in step with it.
    return {false, "Failed to send email: " + error_text(std::current_exception())};
  }
}

// --- one notice -----------------------------------------------------------------------

SendResult SMTPNotifier::send_payment_notification(std::int64_t vendor_id, std::int64_t job_id, double amount,
                                                   const std::optional<std::string>& reference) {
  // Everything that can refuse the notice is checked before any text is built or any connection is
  // made. The refusal texts are matched by their words in extract_specific_error, so rewording one
  // changes the reason shown for a vendor.
  std::optional<Json> vendor = db_->vendors->get_vendor(vendor_id);
  if (!vendor) return {false, "Vendor with ID " + std::to_string(vendor_id) + " not found."};
  if (!has_text(*vendor, "email")) return {false, "Vendor '" + text_of(*vendor, "name") + "' has no email address."};
  if (!db_->jobs->get_job(job_id)) return {false, "Job with ID " + std::to_string(job_id) + " not found."};

  utils::TemplateValues values;
  values["vendor_name"] = text_of(*vendor, "name");
  values["amount"] = format_amount(amount);
  values["account_last4"] = account_last4(*vendor);
  values["date"] = local_time("%Y-%m-%d");
  // A payment line with an empty reference field falls back to the job, as in "Job #12".
  values["reference"] = reference && !reference->empty() ? *reference : "Job #" + std::to_string(job_id);
  values["sender_name"] = sender_name_;
  // The company name and both templates are read again for each notice, unlike the SMTP settings,
  // which were fixed at construction.
  values["company_name"] = setting_or(*db_, "company_name", kDefaultCompanyName);
  std::string subject_template = setting_or(*db_, "email_subject_template", utils::DEFAULT_EMAIL_SUBJECT);
  std::string body_template = setting_or(*db_, "email_body_template", utils::DEFAULT_EMAIL_BODY);

  return send_email(text_of(*vendor, "email"), utils::substitute_variables(subject_template, values),
                    utils::substitute_variables(body_template, values));
}

// --- flexible vendor matching ---------------------------------------------------------

std::string SMTPNotifier::clean_name_for_matching(const std::string& name) {
  // The cache is keyed by the raw name. A run compares every paid name that has no exact match
  // with the whole book, so without it each vendor name would be cleaned again for each such line.
  auto it = name_cleaning_cache_.find(name);
  if (it != name_cleaning_cache_.end()) return it->second;
  std::string cleaned = utils::clean_receiver_name(utils::text::Scalar(name), kMatchingLength);
  name_cleaning_cache_.emplace(name, cleaned);
  return cleaned;
}

const std::vector<Json>& SMTPNotifier::get_cached_vendors() {
  if (vendor_cache_) return *vendor_cache_;
  try {
    std::vector<Json> book;
    // A book of 1200 vendors is read as pages of 500, 500 and 200, and the short page ends the
    // loop. With exactly 1000, a third, empty page ends it.
    for (std::int64_t offset = 0;; offset += kVendorPageSize) {
      std::vector<Json> page = db_->vendors->get_vendors(kVendorPageSize, offset);
      if (page.empty()) break;
      book.insert(book.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
      if (static_cast<std::int64_t>(page.size()) < kVendorPageSize) break;
    }
    // The cache is set only after the last page, so a failure halfway never leaves a partial book
    // that could hide an ambiguous name.
    vendor_cache_ = std::move(book);
  } catch (const std::exception& e) {
    std::cout << "Error loading vendors cache: " << e.what() << std::endl;
    // An empty book is cached after a failure, so the remaining lines do not retry the load; until
    // clear_caches() runs, only exact names match.
    vendor_cache_.emplace();
  }
  return *vendor_cache_;
}

std::optional<Json> SMTPNotifier::find_vendor_by_name_flexible(const std::string& target_name) {
  if (target_name.empty()) return std::nullopt;
  // An exact name wins at once, even if other vendors share its matching key. This lookup stands
  // outside the try block, so a database error here reaches the caller.
  if (std::optional<Json> exact = db_->vendors->get_vendor_by_name(target_name)) return exact;

  try {
    // Both sides go through the same cleaning and key, so two names match when their cleaned forms
    // differ only in ASCII case, spaces or periods.
    const std::string target_key = matching_key(clean_name_for_matching(target_name));
    // A name that cleaned to nothing usable says nothing about who was paid.
    if (target_key == matching_key(utils::PLACEHOLDER_CO)) return std::nullopt;
    const std::vector<Json>& book = get_cached_vendors();
    const Json* found = nullptr;
    for (const Json& record : book) {
      // The record is const, and operator[] on a const object must not be used with a missing key,
      // so records without a name are skipped first.
      if (!has_text(record, "name")) continue;
      if (matching_key(clean_name_for_matching(record["name"].get<std::string>())) != target_key) continue;
      // Two different ids with the same key end the search without a vendor, since picking one
      // could send a notice to the wrong payee. The same id seen twice is accepted, as it is still
      // one vendor.
      if (found && record_id(*found) != record_id(record)) return std::nullopt;  // ambiguous: no guess
      if (!found) found = &record;
    }
    // `found` points into vendor_cache_, so the record is copied out before clear_caches() can
    // drop it.
    if (found) return *found;
    return std::nullopt;
  } catch (const std::exception& e) {
    std::cout << "Error in flexible vendor lookup: " << e.what() << std::endl;
  }
  // Reached only after an exception in the flexible search; the exact lookup is then tried once
  // more.
  return db_->vendors->get_vendor_by_name(target_name);
}

void SMTPNotifier::clear_caches() {
  vendor_cache_.reset();
  name_cleaning_cache_.clear();
}

// --- the run over a job ---------------------------------------------------------------

NotificationRun SMTPNotifier::notify_vendors_for_job(std::int64_t job_id) {
  // Refusals come first and leave the job untouched. After them each CSV line is matched to a
  // vendor and sent on its own, with its outcome counted in `run`. The status changes just before
  // the first notice, and the exported file is removed only once at least one notice went out.
  std::optional<Json> job = db_->jobs->get_job(job_id);
  if (!job) return refusal("Job with ID " + std::to_string(job_id) + " not found.");
  // operator[] on this non-const object inserts a null for a missing key, so a job without the
  // field is handled like one with a null value.
  const Json& csv = (*job)["csv_output"];
  bool no_csv = csv.is_null() || (csv.is_string() && csv.get_ref<const std::string&>().empty()) ||
                (csv.is_binary() && csv.get_binary().empty());
  if (no_csv) return refusal("Job has no CSV output.");
  if (!has_text(*job, "export_path")) return refusal("Job has not been exported.");
  // Content that is neither empty nor text cannot be split into lines, so the run stops before any
  // status change.
  if (!csv.is_string()) throw std::runtime_error("The job's CSV output is still encrypted: sign in to read it");
  const std::string export_path = (*job)["export_path"].get<std::string>();

  NotificationRun run;
  // Set even when no vendor fails, so notify_job takes this list instead of reading names out of
  // the error texts.
  run.failed_vendors_detailed.emplace();
  auto& details = *run.failed_vendors_detailed;
  // The job is marked notified before its first notice goes out, so a failing status
  // update sends nothing instead of leaving sent notices on a job that a later run would
  // send again. A run that sends none puts the status back.
  const std::optional<std::string> status_before =
      (*job)["status"].is_string() ? std::optional((*job)["status"].get<std::string>()) : std::nullopt;
  // `marked` means the status was written in this run; `marking` is true only while that write is
  // under way, so the catch block can tell its failure from that of a single line.
  bool marked = false;
  bool marking = false;
  auto set_status = [&](const std::string& status) {
    db::JobUpdate update;
    update.status = status;
    db_->jobs->update_job(job_id, update);
  };
  // Stripping first removes the final line break, which would otherwise give an empty last line
  // counted as a failure.
  for (const std::string& line : split(std::string(utils::text::strip(csv.get<std::string>())), '\n')) {
    // One try block per line: a malformed line is recorded as a failure and the next lines still
    // run.
    try {
      std::vector<std::string> fields = split(line, ',');
      // Field 2 is the amount, 4 the reference and 5 the vendor name, counted from 0, so six
      // fields are the least a line needs.
      if (fields.size() < 6)
        throw std::invalid_argument("Line has " + std::to_string(fields.size()) + " fields, at least 6 expected");
      const std::string& name = fields[5];
      // The file holds the amount in hundredths: "12345" becomes 123.45.
      double amount = parse_amount(fields[2]) / 100;
      std::optional<Json> vendor = find_vendor_by_name_flexible(name);
      if (!vendor) {
        ++run.failure_count;
        run.errors.push_back("Vendor '" + name + "' not found in database.");
        details.push_back({name, "Vendor not found in database"});
        continue;
      }
      // Done at the first line whose vendor is found, so a run that finds no vendor at all never
      // touches the status.
      if (!marked) {
        marking = true;
        set_status("notified");
        marking = false;
        marked = true;
      }
      SendResult sent = send_payment_notification(record_id(*vendor), job_id, amount, fields[4]);
      if (sent.success) {
        ++run.success_count;
      } else {
        // A refused or failed send does not throw: the full message goes to `errors`, and a short
        // reason for the same vendor goes to `details`.
        ++run.failure_count;
        run.errors.push_back(sent.message);
        details.push_back({name, extract_specific_error(sent.message, name)});
      }
    } catch (...) {
      if (marking) throw;  // nothing was sent; the status stays as it was
      std::string text = error_text(std::current_exception());
      // The fields from the try block are out of scope here, so the line is split again to recover
      // the name; a line that is too short has none and is listed as "Unknown Vendor".
      std::vector<std::string> fields = split(line, ',');
      ++run.failure_count;
      run.errors.push_back("Error processing notification: " + text);
      details.push_back({fields.size() > 5 ? fields[5] : "Unknown Vendor", "Processing error: " + text});
    }
  }

  // Every notice failed after the job was marked, so the earlier status returns and the job does
  // not pass for notified.
  if (run.success_count == 0 && marked && status_before) set_status(*status_before);
  if (run.success_count > 0) {
    try {
      remove_export_file(export_path);
    } catch (const std::exception& e) {
      // Notices are already out, so a file that cannot be deleted adds only a warning.
      // failure_count stays as it is, and notify_job still reports success.
      run.errors.push_back(std::string("Warning: Could not delete exported file: ") + e.what());
    }
  }
  // Vendors edited between two runs of the same notifier are read afresh by the next one.
  clear_caches();
  return run;
}

std::string SMTPNotifier::extract_specific_error(std::string_view error_message, std::string_view vendor_name) {
  std::string message(error_message);
  const std::string vendor_part = "Vendor '" + std::string(vendor_name) + "'";
  // The quoted name is removed before the phrases are searched, so a vendor called "Timeout Ltd"
  // does not turn every error into a timeout.
  if (contains(message, vendor_part)) message = replace_all(message, vendor_part + " ", "");

  auto has = [&](std::string_view part) { return contains(message, part); };
  // The first match decides, so the order matters. The comparisons are case-sensitive.
  if (has("has no email address")) return "No email address configured";
  if (has("not found in database")) return "Vendor not found in database";
  if (has("SMTP authentication failed") || has("Authentication failed"))
    return "SMTP authentication failed - Check email credentials";
  if (has("Connection refused") || has("Network is unreachable"))
    return "Network connection failed - Check SMTP server settings";
  if (has("Invalid email address") || has("Invalid recipient")) return "Invalid email address format";
  if (has("Message rejected") || has("Recipient rejected")) return "Email rejected by server - Check email address";
  if (has("Timeout") || has("timed out")) return "Connection timeout - Check network and SMTP settings";
  if (has("SSL") && has("error")) return "SSL/TLS connection error - Check security settings";
  // send_email puts this prefix on each of its failures, so it must be tested after the specific
  // causes. "Failed to send email: quota exceeded" becomes "Email sending failed: quota exceeded".
  if (has("Failed to send email")) {
    std::size_t colon = message.find(": ");
    return colon == std::string::npos ? "Email sending failed" : "Email sending failed: " + message.substr(colon + 2);
  }
  // Texts without a known phrase pass unchanged, such as "Vendor with ID 7 not found."
  return message;
}

// --- entry point ----------------------------------------------------------------------

NotifyResult notify_job(std::int64_t job_id, db::Database* database) {
  std::shared_ptr<db::Database> owned;
  if (!database) {
    // `owned` lives to the end of the function and so outlasts the notifier, which keeps only the
    // raw pointer passed to it.
    owned = db::get_db_instance();
    database = owned.get();
  }
  SMTPNotifier notifier(database);
  NotificationRun run = notifier.notify_vendors_for_job(job_id);

  std::vector<FailedVendor> failed;
  if (run.failed_vendors_detailed) {
    failed = std::move(*run.failed_vendors_detailed);
  } else {
    // Without a detailed list the vendors are read from the error texts. Refusals such as "Job has
    // no CSV output." name no vendor and add nothing.
    for (const std::string& text : run.errors) {
      if (contains(text, "Vendor '") && contains(text, "' has no email address"))
        failed.push_back({name_between(text, "' has no email address"), "No email address configured"});
      else if (contains(text, "Vendor '") && contains(text, "' not found in database"))
        failed.push_back({name_between(text, "' not found in database"), "Vendor not found in database"});
    }
  }

  const std::string sent = std::to_string(run.success_count);
  // Three outcomes: all sent, some sent, none sent. Partial success still returns true, with the
  // failed vendors listed.
  if (run.failure_count == 0 && run.success_count > 0)
    return {true, "Successfully sent " + sent + " notifications.", {}};
  if (run.success_count > 0)
    return {true, "Sent " + sent + " notifications, but " + std::to_string(run.failure_count) + " failed.",
            std::move(failed)};
  // A refused run also ends here, since it has no success; its text follows the prefix.
  return {false, "Failed to send notifications: " + utils::text::join(run.errors, "; "), std::move(failed)};
}

// --- the settings screen's tests ------------------------------------------------------

namespace {

// The test notice's variables, in catalogue order: the newest vendor's, or the sample
// values when the book is empty.
utils::TemplateValues test_values(db::Database& database, const std::string& display_name,
                                  const std::string& company_name) {
  std::vector<Json> newest = database.vendors->get_vendors(1);
  // Starts from the sample values, so a variable not set below, such as the amount, is never taken
  // from a real payment.
  utils::TemplateValues values = utils::DEFAULT_PREVIEW_VALUES;
  if (!newest.empty()) {
    values["vendor_name"] = text_of(newest.front(), "name");
    values["account_last4"] = account_last4(newest.front());
  }
  values["sender_name"] = display_name;
  values["company_name"] = company_name;
  values["date"] = local_time("%Y-%m-%d");
  // The time stamp tells one test message from another, as in "TEST-" followed by 14 digits.
  values["reference"] = "TEST-" + local_time("%Y%m%d%H%M%S");
  return values;
}

}  // namespace

SendResult test_smtp_settings(const std::string& smtp_server, std::int64_t smtp_port, const std::string& smtp_security,
                              const std::string& smtp_user, const std::string& smtp_password,
                              const std::optional<std::string>& test_recipient,
                              const std::optional<std::string>& sender_name) {
  try {
    smtp::ServerSettings server =
        server_settings(smtp_server, smtp_port, smtp_security, smtp_user, smtp_password, smtp::kTestTimeout);
    // Without a recipient only the connection is tested, and the database is not opened.
    // save_smtp_settings relies on this path.
    if (!test_recipient || test_recipient->empty()) {
      smtp::check_connection(server);
      return {true, "SMTP connection test successful."};
    }

    // The server details come from the arguments, so unsaved settings can be tried; templates and
    // company name come from the stored settings.
    std::shared_ptr<db::Database> database = db::get_db_instance();
    std::string subject_template = setting_or(*database, "email_subject_template", utils::DEFAULT_EMAIL_SUBJECT);
    std::string body_template = setting_or(*database, "email_body_template", utils::DEFAULT_EMAIL_BODY);
    std::string stored_sender = setting_or(*database, "sender_name", kDefaultSenderName);
    std::string company_name = setting_or(*database, "company_name", kDefaultCompanyName);
    // A sender name given by the caller wins over the stored one; an empty one counts as not
    // given.
    std::string display_name = sender_name && !sender_name->empty() ? *sender_name : stored_sender;

    utils::TemplateValues values = test_values(*database, display_name, company_name);
    // The marker is added after substitution, so it appears whatever the stored subject template
    // contains.
    smtp::Message message{display_name, smtp_user, *test_recipient,
                          utils::substitute_variables(subject_template, values) + " - TEST NOTIFICATION",
                          utils::substitute_variables(body_template, values)};
    // One connection: it logs in as the test above would, then sends.
    smtp::send_message(server, message);
    return {true, "SMTP test successful. Test email sent."};
  } catch (...) {
    return {false, "SMTP test failed: " + error_text(std::current_exception())};
  }
}

bool save_smtp_settings(db::Database& database, const std::string& smtp_server, int smtp_port,
                        const std::string& smtp_security, const std::string& smtp_user,
                        const std::string& smtp_password, const std::optional<std::string>& sender_name) {
  try {
    db::SettingsOperations& settings = *database.settings;
    // Until the new settings have passed, the gate stays shut, also when a write below fails.
    settings.set_setting("smtp_valid", "false");
    settings.set_setting("smtp_server", smtp_server);
    settings.set_setting("smtp_port", std::to_string(smtp_port));
    settings.set_setting("smtp_security", smtp_security);
    settings.set_setting("smtp_user", smtp_user);
    settings.set_setting("smtp_password", smtp_password, true);
    // A missing or empty sender name leaves the stored one in place instead of clearing it.
    if (sender_name && !sender_name->empty()) settings.set_setting("sender_name", *sender_name);
    // Run after the writes and without a recipient, so saving sends no mail.
    SendResult test = test_smtp_settings(smtp_server, smtp_port, smtp_security, smtp_user, smtp_password);
    settings.set_setting("smtp_valid", test.success ? "true" : "false");
    // True means the settings were stored, not that the server accepted them; that result is in
    // "smtp_valid". False means an exception interrupted the saving.
    return true;
  } catch (const std::exception& e) {
    std::cout << "Error saving SMTP settings: " << e.what() << std::endl;
    return false;
  }
}

}  // namespace quorvane::core
