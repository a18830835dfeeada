// The settings screen's logic: the 30-key catalogue with its defaults, the save with its
// normalisation, the two SMTP tests and the password change.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/logic_result.h"

namespace quorvane::core::db {
class Database;
}

namespace quorvane::ui {

// The catalogue keys, in the order load_settings reads and returns them (30 keys;
// smtp_valid and payments_processed_total are not among them).
[[nodiscard]] const std::vector<std::string>& settings_catalogue_keys();
// The processor rule: logical processors less one, at least 1; an unknown count gives "1".
[[nodiscard]] std::string default_vendor_loading_threads(std::optional<unsigned> processors);
// The SMTP keys whose change closes the notification gate until a test passes again.
[[nodiscard]] const std::vector<std::string>& smtp_connection_keys();

// The text the settings save stores for `key` (a catalogue key) from the page value, by the
// save's own rules; nullopt stores nothing (a blank company name). A value the save refuses
// throws std::invalid_argument with the reason: an smtp_port that is not empty and not a whole
// number from 1 to 65535, an smtp_user (the sender address) longer than 254 octets. The e-mail
// settings import takes its values through this, so it stores what the save would.
[[nodiscard]] std::optional<std::string> saved_setting_value(const std::string& key, const Json& value);

// A password field the page sends back without a change: null, empty, or only the bullets of
// its mask.
[[nodiscard]] bool is_unchanged_password(const Json& value);

class SettingsLogic {
 public:
  // Keeps `db` and the machine identifier mixed into every key: the real one of this
  // computer unless one is given (the bridge passes the one it read at start-up).
  explicit SettingsLogic(std::shared_ptr<core::db::Database> db,
                         std::optional<std::string> machine_id = std::nullopt);

  // Every catalogue key with its stored text, or its default when the store has none, ""
  // or the legacy "None". Then writes the defaults of a blank export_folder,
  // vendor_loading_threads, jobs_per_page and vendors_per_page (failures dropped).
  // smtp_password is the opened password: the bridge never hands it to the page.
  // Store errors while reading pass on.
  [[nodiscard]] Json load_settings() const;

  // Writes the catalogue keys present in `settings` (a JSON object) in catalogue order:
  // booleans as "true"/"false", null as "", numbers as their text; smtp_security,
  // company_name, eft_output_profile and due_date_mode normalised; smtp_password sealed,
  // and kept as stored when sent as "" or null. machine_id and keys outside the catalogue are
  // ignored. A changed server, port, security mode, user or password sets smtp_valid to
  // "false". A value saved_setting_value refuses writes nothing at all; a failed write stops
  // the save with the keys before it written. Either way false, with "Error saving settings:
  // <e>" on standard output. Never throws.
  bool save_settings(const Json& settings) const;

  // Connects and logs in with the map's smtp_server, smtp_port, smtp_security, smtp_user and
  // smtp_password (not the stored ones), then stores the verdict as smtp_valid. "SMTP server
  // is required." / "SMTP port is required." write nothing. A port without an integer form
  // throws std::invalid_argument; a failed smtp_valid write throws the store's error.
  [[nodiscard]] LogicResult test_smtp_connection(const Json& settings) const;
  // As test_smtp_connection, and also sends a test notice to `test_recipient` (required:
  // "Test recipient email is required.") from the map's sender_name.
  [[nodiscard]] LogicResult test_smtp_email(const Json& settings, const std::optional<std::string>& test_recipient) const;
  // The map an SMTP test from the settings screen runs with: `page_settings` (a JSON object)
  // with a missing security mode taken from the stored settings, then lower-cased and kept
  // when "ssl" or "tls", else "tls"; an unchanged password field (is_unchanged_password) takes
  // the stored password, but only when the server and user are the stored ones, so the stored
  // password never goes to a server the user has not saved. Stored settings that cannot be
  // read count as none. A security mode that is not text throws std::invalid_argument.
  [[nodiscard]] Json smtp_test_settings(const Json& page_settings) const;

  // Through the user store: checks the current password, then re-wraps every stored data key
  // under the new one and stores its digest in one transaction, and switches the encryption
  // state to the new password with this object's machine identifier (core/db/rewrap.h);
  // then the vendor cache forgets the records it opened under the old keys. True on success.
  // AuthenticationError "Invalid old password" changes nothing; any other failure is thrown
  // with the old password and every stored value as they were.
  bool change_password(const std::string& username, const std::string& current_password,
                       const std::string& new_password) const;

  [[nodiscard]] const std::shared_ptr<core::db::Database>& db() const { return db_; }

 private:
  std::shared_ptr<core::db::Database> db_;  // the bridge's shared Database; never null
  std::string machine_id_;                  // fixed at construction; never empty
};

}  // namespace quorvane::ui
