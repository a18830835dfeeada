// The settings screen's logic: catalogue and defaults, save and normalisation, the SMTP
// checks and the password change.
#include "ui/settings_logic.h"

#include <cctype>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "core/db/base.h"
#include "core/db/exceptions.h"
#include "core/db/settings_ops.h"
#include "core/db/user_ops.h"
#include "core/notify.h"
#include "utils/constants.h"
#include "utils/email_variables.h"
#include "utils/log.h"
#include "utils/machine_id.h"
#include "utils/page_values.h"
#include "utils/text.h"
#include "core/db/repositories/vendor/vendor_cache.h"

namespace quorvane::ui {

namespace {

namespace constants = utils::constants;
namespace text = utils::text;
using utils::page::int_form;
using utils::page::stored_form;
using utils::page::text_form;
using utils::page::truthy;

void say(const std::string& line) { std::cout << utils::log_safe(line) << std::endl; }

// A stored value that counts as not set: missing, empty, or the "None" an older save wrote for null.
bool unset(const std::optional<std::string>& value) { return !value || value->empty() || *value == "None"; }
bool blank(const std::optional<std::string>& value) { return unset(value) || text::is_blank(*value); }

struct CatalogueEntry {
  std::string key;
  std::function<std::string()> fallback;  // the default, worked out when it is needed
};

const std::vector<CatalogueEntry>& catalogue() {
  auto fixed = [](std::string value) { return [value] { return value; }; };
  static const std::vector<CatalogueEntry> entries{
      {"export_folder", [] { return constants::DEFAULT_EXPORT_FOLDER(); }},
      {"smtp_server", fixed(constants::DEFAULT_SMTP_SERVER)},
      {"smtp_port", fixed(std::to_string(constants::DEFAULT_SMTP_PORT))},
      {"smtp_security", fixed(constants::DEFAULT_SMTP_SECURITY)},
      {"smtp_user", fixed("")},
      {"smtp_password", fixed("")},
      {"sender_name", fixed("Payment Notifier")},
      {"machine_id", fixed("")},
      {"auto_export", fixed("true")},
      {"confirm_on_close", fixed("true")},
      {"filter_column_enabled", fixed("false")},
      {"filter_column_string", fixed("eft")},
      {"filter_column_index", fixed("1")},
      {"filter_vendor_name_enabled", fixed("false")},
      {"filter_payment_total_enabled", fixed("false")},
      {"email_subject_template", fixed(utils::DEFAULT_EMAIL_SUBJECT)},
      {"email_body_template", fixed(utils::DEFAULT_EMAIL_BODY)},
      {"company_name", fixed("Your Company Ltd.")},
      {"vendor_loading_threads",
       [] {
         const unsigned n = std::thread::hardware_concurrency();
         return default_vendor_loading_threads(n ? std::optional<unsigned>(n) : std::nullopt);
       }},
      {"debug_logging", fixed("false")},
      {"eft_output_profile", fixed("standard")},
      {"column_vendor_name_index", fixed("2")},
      {"column_amount_index", fixed("12")},
      {"column_reference_index", fixed("1")},
      {"collapse_repeat_block_n", fixed("1")},
      {"jobs_per_page", fixed("12")},
      {"vendors_per_page", fixed("50")},
      {"due_date_mode", fixed("today")},
      {"due_date_fixed", fixed("")},
      {"due_date_offset_days", fixed("0")},
  };
  return entries;
}

// How the save turns a page value into the stored text; nullopt writes nothing.
enum class Rule { Plain, Security, Company, Profile, DueDateMode, Password, Sender };

std::optional<std::string> normalise(Rule rule, const Json& value) {
  const std::string stored = stored_form(value);
  switch (rule) {
    case Rule::Plain:
    case Rule::Password:
      return stored;
    case Rule::Sender:
      // The sender address goes into every notice's envelope and From line.
      if (stored.size() > constants::MAX_EMAIL_ADDRESS_LENGTH)
        throw std::invalid_argument("The SMTP user (the sender address) is longer than " +
                                    std::to_string(constants::MAX_EMAIL_ADDRESS_LENGTH) + " characters");
      return stored;
    case Rule::Security: {
      const std::string mode = text::lower(text::strip(stored));
      return (mode == "ssl" || mode == "tls") ? mode : "tls";
    }
    case Rule::Company: {
      const std::string name(text::strip(stored));
      if (name.empty()) return std::nullopt;
      return name;
    }
    case Rule::Profile: {
      const std::string profile = text::lower(text::strip(stored));
      return profile.empty() ? "standard" : profile;
    }
    case Rule::DueDateMode: {
      const std::string mode = text::lower(text::strip(stored));
      return (mode == "today" || mode == "fixed" || mode == "offset") ? mode : "today";
    }
  }
  return stored;
}

// The keys the save writes, in catalogue order (machine_id is never written from the page).
const std::vector<std::pair<std::string, Rule>>& save_table() {
  static const std::vector<std::pair<std::string, Rule>> table = [] {
    std::vector<std::pair<std::string, Rule>> rows;
    for (const auto& entry : catalogue()) {
      const std::string& key = entry.key;
      if (key == "machine_id") continue;
      Rule rule = Rule::Plain;
      if (key == "smtp_security") rule = Rule::Security;
      if (key == "smtp_password") rule = Rule::Password;
      if (key == "smtp_user") rule = Rule::Sender;
      if (key == "company_name") rule = Rule::Company;
      if (key == "eft_output_profile") rule = Rule::Profile;
      if (key == "due_date_mode") rule = Rule::DueDateMode;
      rows.emplace_back(key, rule);
    }
    return rows;
  }();
  return table;
}

bool is_connection_key(const std::string& key) {
  for (const auto& k : smtp_connection_keys())
    if (k == key) return true;
  return false;
}

// A map value read as text: absent and null are "", text as it is, anything else its text form.
std::string text_value(const Json& settings, const char* key) {
  const auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return "";
  return text_form(*it);
}

// The port as the SMTP test takes it: absent 0, anything else its integer form (or a throw).
// A port past 65535 is no conversion error: the test runs and fails on it, as for 0 < port.
std::int64_t port_value(const Json& settings) {
  const auto it = settings.find("smtp_port");
  if (it == settings.end()) return 0;
  return int_form(*it, utils::page::Flags::Refused);
}

std::string machine_id_or_real(std::optional<std::string> given) {
  if (given && !given->empty()) return std::move(*given);
  return utils::get_machine_id();
}

}  // namespace

// ---- catalogue ------------------------------------------------------------------------

const std::vector<std::string>& settings_catalogue_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& entry : catalogue()) out.push_back(entry.key);
    return out;
  }();
  return keys;
}

std::string default_vendor_loading_threads(std::optional<unsigned> processors) {
  const unsigned count = processors.value_or(1);
  return std::to_string(count > 2 ? count - 1 : 1);
}

const std::vector<std::string>& smtp_connection_keys() {
  static const std::vector<std::string> keys{"smtp_server", "smtp_port", "smtp_security", "smtp_user",
                                             "smtp_password"};
  return keys;
}

SettingsLogic::SettingsLogic(std::shared_ptr<core::db::Database> db, std::optional<std::string> machine_id)
    : db_(std::move(db)), machine_id_(machine_id_or_real(std::move(machine_id))) {
  if (!db_) throw std::invalid_argument("SettingsLogic needs a database");
}

Json SettingsLogic::load_settings() const {
  auto& store = *db_->settings;
  Json out = Json::object();
  for (const auto& entry : catalogue()) {
    const auto stored = store.get_setting(entry.key);
    out[entry.key] = unset(stored) ? entry.fallback() : *stored;
  }
  // Folder, threads and paging must always hold a value the page can use.
  for (const char* key : {"export_folder", "vendor_loading_threads", "jobs_per_page", "vendors_per_page"}) {
    try {
      if (blank(store.get_setting(key))) {
        for (const auto& entry : catalogue())
          if (entry.key == key) (void)store.set_setting(key, entry.fallback());
      }
    } catch (const std::exception&) {
      // A failed write-back leaves the default to the next load.
    }
  }
  return out;
}

// ---- save -----------------------------------------------------------------------------

bool SettingsLogic::save_settings(const Json& settings) const {
  try {
    if (!settings.is_object()) throw std::invalid_argument("settings must be a map");
    auto& store = *db_->settings;
    bool gate_closed = false;
    for (const auto& [key, rule] : save_table()) {
      const auto it = settings.find(key);
      if (it == settings.end()) continue;
      // The masked password comes back as "" (or null): the stored one stays.
      if (rule == Rule::Password && (it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())))
        continue;
      const auto value = normalise(rule, *it);
      if (!value) continue;
      if (!gate_closed && is_connection_key(key) && store.get_setting(key).value_or("") != *value) {
        // Closed before the new value lands, so no failure in between leaves it open.
        (void)store.set_setting("smtp_valid", std::string("false"));
        gate_closed = true;
      }
      (void)store.set_setting(key, *value, rule == Rule::Password);
    }
    return true;
  } catch (const std::exception& e) {
    say(std::string("Error saving settings: ") + e.what());
    return false;
  }
}

// ---- SMTP checks ------------------------------------------------------------------------

namespace {

// The connection fields both SMTP checks read, and the first required one that is missing.
struct SmtpFields {
  std::string server;
  std::int64_t port = 0;
  std::string security;
  std::string user;
  std::string password;
  std::optional<std::string> missing;  // the message for a missing server or port
};

SmtpFields smtp_fields(const Json& settings) {
  SmtpFields f{text_value(settings, "smtp_server"), port_value(settings), text_value(settings, "smtp_security"),
               text_value(settings, "smtp_user"), text_value(settings, "smtp_password"), std::nullopt};
  if (f.server.empty()) f.missing = "SMTP server is required.";
  else if (f.port == 0) f.missing = "SMTP port is required.";
  return f;
}

}  // namespace

bool is_unchanged_password(const Json& value) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < text.size(); i += 3) {
    if (text.compare(i, 3, "\u2022") != 0) return false;
  }
  return true;
}

Json SettingsLogic::smtp_test_settings(const Json& page_settings) const {
  Json settings = page_settings.is_object() ? page_settings : Json::object();
  // The stored settings, read once (reading opens the sealed SMTP password).
  Json stored = Json::object();
  try {
    stored = load_settings();
  } catch (...) {
    // Unreadable settings: the security then falls to "tls" and the page's password stands.
  }
  if (!truthy(settings.value("smtp_security", Json()))) {
    Json stored_security = stored.value("smtp_security", Json());
    if (truthy(stored_security)) settings["smtp_security"] = stored_security;
  }
  Json security = settings.value("smtp_security", Json());
  std::string mode;
  if (truthy(security)) {
    if (!security.is_string()) throw std::invalid_argument("SMTP security must be text, not " + text_form(security));
    // Trimmed as well, as the settings save and the SMTP client read the mode.
    mode = text::lower(text::strip(security.get<std::string>()));
  }
  settings["smtp_security"] = mode == "ssl" || mode == "tls" ? mode : "tls";

  if (is_unchanged_password(settings.value("smtp_password", Json()))) {
    auto same = [&](const char* key) {
      return text_form(settings.value(key, Json(""))) == text_form(stored.value(key, Json("")));
    };
    const Json password = stored.value("smtp_password", Json(""));
    if (same("smtp_server") && same("smtp_user") && password.is_string() && !password.get<std::string>().empty()) {
      settings["smtp_password"] = password;
    }
  }
  return settings;
}

LogicResult SettingsLogic::test_smtp_connection(const Json& settings) const {
  const SmtpFields f = smtp_fields(settings);
  if (f.missing) return {false, *f.missing};
  const core::SendResult result = core::test_smtp_settings(f.server, f.port, f.security, f.user, f.password);
  (void)db_->settings->set_setting("smtp_valid", std::string(result.success ? "true" : "false"));
  return {result.success, result.message};
}

LogicResult SettingsLogic::test_smtp_email(const Json& settings, const std::optional<std::string>& test_recipient) const {
  const SmtpFields f = smtp_fields(settings);
  if (f.missing) return {false, *f.missing};
  if (!test_recipient || test_recipient->empty()) return {false, "Test recipient email is required."};
  const std::string sender = text_value(settings, "sender_name");
  const core::SendResult result = core::test_smtp_settings(f.server, f.port, f.security, f.user, f.password, *test_recipient,
                                                           sender.empty() ? std::nullopt : std::optional(sender));
  (void)db_->settings->set_setting("smtp_valid", std::string(result.success ? "true" : "false"));
  return {result.success, result.message};
}

// ---- password change ------------------------------------------------------------------

bool SettingsLogic::change_password(const std::string& username, const std::string& current_password,
                                    const std::string& new_password) const {
  (void)db_->users->change_password(username, current_password, new_password, machine_id_);
  core::db::VendorCache::get_instance().clear();  // records opened under the old keys go
  return true;
}

}  // namespace quorvane::ui
