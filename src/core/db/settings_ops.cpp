// The settings store's reads, writes and deletion.
#include "core/db/settings_ops.h"

#include "core/db/base.h"
#include "core/db/connection.h"
#include "core/db/exceptions.h"
#include "core/db/store.h"
#include "utils/log.h"
#include "utils/text.h"

namespace quorvane::core::db {

namespace {

spdlog::logger& log() {
  static auto* logger = new std::shared_ptr<spdlog::logger>(utils::get_logger("core.db.settings_ops"));
  return **logger;
}

// "Set": not null, not zero, not empty.
bool is_set(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return false;
    case Value::Type::Integer: return value.as_int() != 0;
    case Value::Type::Real: return value.as_real() != 0;
    case Value::Type::Text: return !value.as_text().empty();
    case Value::Type::Blob: return !value.as_blob().empty();
  }
  return false;
}

// A plain value as text; numbers keep their decimal text, bytes are no text.
std::optional<std::string> plain_text(const Value& value) {
  switch (value.type()) {
    case Value::Type::Text: return value.as_text();
    case Value::Type::Integer: return std::to_string(value.as_int());
    case Value::Type::Real: return utils::text::float_repr(value.as_real());
    default: return std::nullopt;
  }
}

utils::EncryptedText seal_setting(Database& db, const std::optional<std::string>& value) {
  try {
    if (!value) throw std::invalid_argument("no value to encrypt");
    return db.encrypt_data(*value);
  } catch (const std::exception& e) {
    store::log_failure(log(), "encrypting setting", "seal_setting", e);
    throw CryptoError(std::string("Failed to encrypt setting: ") + e.what());
  }
}

constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value, encrypted, value_blob, salt, user_encrypted_key, support_encrypted_key) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
    "encrypted = excluded.encrypted, value_blob = excluded.value_blob, salt = excluded.salt, "
    "user_encrypted_key = excluded.user_encrypted_key, support_encrypted_key = excluded.support_encrypted_key";

// The value get_setting answers for the row of `key` (or its absence).
std::optional<std::string> value_of(Database* db, const std::string& key, const std::optional<Row>& row) {
  if (!row) {
    log().warn("Setting with key '{}' not found", utils::log_safe(key));
    return std::nullopt;
  }
  const Row& r = *row;
  if (is_set(r["encrypted"]) && is_set(r["value_blob"]) && is_set(r["salt"]) && db->crypto_instance()) {
    try {
      if (is_set(r["user_encrypted_key"]) && is_set(r["support_encrypted_key"]))
        return db->decrypt_data(r["value_blob"].opt_bytes(), r["salt"].opt_bytes(),
                                r["user_encrypted_key"].opt_bytes(), r["support_encrypted_key"].opt_bytes());
      return db->decrypt_data(r["value_blob"].opt_bytes(), r["salt"].opt_bytes());
    } catch (const std::exception& e) {
      // The row is kept: it opens again under the password it was sealed with.
      log().warn("Error decrypting setting '{}': {}", utils::log_safe(key), utils::log_safe(e.what()));
      if (log().should_log(spdlog::level::debug)) log().debug("Trace (caught in SettingsOperations::get_setting): {}", utils::log_safe(e.what()));
      return std::nullopt;
    }
  }
  return plain_text(r["value"]);
}

}  // namespace

std::optional<std::string> SettingsOperations::get_setting(const std::string& key) {
  log().info("Getting setting in thread {}", current_thread_id());
  try {
    return value_of(db, key, db->execute_query("SELECT * FROM settings WHERE key = ?", {key}).fetchone());
  } catch (const std::exception& e) {
    store::log_failure(log(), "getting setting", "SettingsOperations::get_setting", e);
    throw QueryError(std::string("Failed to get setting: ") + e.what());
  }
}

bool SettingsOperations::set_setting(const std::string& key, const std::optional<std::string>& value,
                                     bool encrypted) {
  log().info("Setting setting in thread {}", current_thread_id());
  try {
    // One upsert: no window between a look-up and the write for another thread to use.
    bool success = false;
    if (encrypted) {
      success = db->write_sealed([&] { return seal_setting(*db, value); },
                                 [&](const utils::EncryptedText& sealed) {
                                   return db->execute_query(kUpsert, {key, nullptr, 1, sealed.encrypted_data,
                                                                      sealed.user_salt, sealed.user_encrypted_key,
                                                                      sealed.support_encrypted_key})
                                              .rowcount() > 0;
                                 });
    } else {
      success = db->execute_query(kUpsert, {key, value, 0, nullptr, nullptr, nullptr, nullptr}).rowcount() > 0;
    }
    log().info("Setting update result: {}", store::flag_text(success));
    return success;
  } catch (const std::exception& e) {
    store::log_failure(log(), "setting setting", "SettingsOperations::set_setting", e);
    throw QueryError(std::string("Failed to set setting: ") + e.what());
  }
}

bool SettingsOperations::set_setting(const std::string& key, std::int64_t value, bool encrypted) {
  return set_setting(key, std::optional<std::string>(std::to_string(value)), encrypted);
}

bool SettingsOperations::delete_setting(const std::string& key) {
  log().info("Deleting setting in thread {}", current_thread_id());
  try {
    const bool success = db->execute_query("DELETE FROM settings WHERE key = ?", {key}).rowcount() > 0;
    log().info("Setting deletion result: {}", store::flag_text(success));
    return success;
  } catch (const std::exception& e) {
    store::log_failure(log(), "deleting setting", "SettingsOperations::delete_setting", e);
    throw QueryError(std::string("Failed to delete setting: ") + e.what());
  }
}

bool SettingsOperations::modify_setting(
    const std::string& key, const std::function<std::optional<std::string>(const std::optional<std::string>&)>& change) {
  log().info("Setting setting in thread {}", current_thread_id());
  std::unique_lock<std::recursive_mutex> lock;
  std::shared_ptr<Connection> conn;
  bool own = false;  // this call began the transaction, so it ends it
  try {
    lock = store::lock_for_update(*db);
    conn = db->get_connection();
    // The statement lock keeps out this process's threads; the file's write lock, taken
    // before the read, keeps out another copy of the program sharing the database. Inside
    // a caller's own transaction the change becomes part of it and commits with it.
    own = !conn->in_transaction();
    if (own) (void)conn->execute("BEGIN IMMEDIATE");
    auto next = change(value_of(db, key, conn->execute("SELECT * FROM settings WHERE key = ?", {key}).fetchone()));
    bool success = false;
    if (next) success = conn->execute(kUpsert, {key, next, 0, nullptr, nullptr, nullptr, nullptr}).rowcount() > 0;
    if (own) conn->commit();
    if (next) log().info("Setting update result: {}", store::flag_text(success));
    return success;
  } catch (const std::exception& e) {
    if (conn && own) {
      try {
        conn->rollback();
      } catch (const std::exception&) {
        // The connection is gone; nothing of the transaction is left to undo.
      }
    }
    store::log_failure(log(), "setting setting", "SettingsOperations::modify_setting", e);
    throw QueryError(std::string("Failed to set setting: ") + e.what());
  }
}

}  // namespace quorvane::core::db
