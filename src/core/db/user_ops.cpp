// The user store's account creation, look-up, password check and password change.
#include "core/db/user_ops.h"

#include <openssl/crypto.h>

#include "core/db/base.h"
#include "core/db/exceptions.h"
#include "core/db/rewrap.h"
#include "utils/crypto.h"
#include "utils/log.h"
#include "utils/machine_id.h"

namespace quorvane::core::db {

namespace {

spdlog::logger& log() {
  // The logger's shared_ptr is never destroyed, so the reference returned here stays valid until
  // the process ends.
  static auto* logger = new std::shared_ptr<spdlog::logger>(utils::get_logger("core.db.user_ops"));
  return **logger;
}

// Exact text equality whose time does not depend on where the texts differ.
bool same_digest(const std::string& stored, const std::string& computed) {
  // CRYPTO_memcmp reads the same number of bytes from both texts, so unequal lengths must be
  // turned away first.
  if (stored.size() != computed.size()) return false;
  return CRYPTO_memcmp(stored.data(), computed.data(), stored.size()) == 0;
}

}  // namespace

// Hashing and the timestamp stand outside the try block, so a failure there reaches the caller as
// thrown, not as a QueryError.
std::int64_t UserOperations::create_user(const std::string& username, const std::string& password) {
  log().info("Creating user in thread {}", current_thread_id());
  const std::string digest = utils::Crypto::hash_password(password);
  const std::string created_at = store::now_timestamp();
  try {
    // No look-up comes first: the table's UNIQUE constraint decides, so of two threads creating
    // the same name one inserts and the other gets IntegrityError.
    auto cursor = db->execute_query("INSERT INTO users (username, password, created_at) VALUES (?, ?, ?)",
                                    {username, digest, created_at});
    const std::int64_t user_id = cursor.lastrowid();
    log().info("User created with ID {}", user_id);
    return user_id;
  } catch (const std::exception& e) {
    store::log_failure(log(), "creating user", "UserOperations::create_user", e);
    // The duplicate is recognised by SQLite's message text, so this test must run on the original
    // exception, before it is wrapped in a QueryError.
    if (std::string_view(e.what()).find("UNIQUE constraint failed") != std::string_view::npos)
      throw IntegrityError("Username '" + username + "' already exists");
    throw QueryError(std::string("Failed to create user: ") + e.what());
  }
}

std::optional<Json> UserOperations::get_user(const std::string& username) {
  log().info("Getting user in thread {}", current_thread_id());
  try {
    auto row = db->execute_query("SELECT * FROM users WHERE username = ?", {username}).fetchone();
    if (!row) return std::nullopt;
    // The record holds every column, the password digest included; validate_user reads it from
    // there.
    return store::to_record(*row);
  } catch (const std::exception& e) {
    store::log_failure(log(), "getting user", "UserOperations::get_user", e);
    throw QueryError(std::string("Failed to get user: ") + e.what());
  }
}

bool UserOperations::validate_user(const std::string& username, const std::string& password) {
  log().info("Validating user in thread {}", current_thread_id());
  try {
    // A failure inside get_user arrives as its QueryError and is logged and wrapped a second time
    // below.
    auto user = get_user(username);
    if (!user) return false;
    const Json& stored = (*user)["password"];
    // Anything but text never validates.
    if (!stored.is_string()) return false;
    // The comparison relies on hash_password giving the same digest for the same password, as
    // create_user stored it.
    return same_digest(stored.get_ref<const std::string&>(), utils::Crypto::hash_password(password));
  } catch (const std::exception& e) {
    store::log_failure(log(), "validating user", "UserOperations::validate_user", e);
    throw QueryError(std::string("Failed to validate user: ") + e.what());
  }
}

bool UserOperations::user_exists() {
  log().info("Checking if user exists in thread {}", current_thread_id());
  try {
    auto row = db->execute_query("SELECT COUNT(*) FROM users").fetchone();
    // COUNT(*) yields a row even for an empty table, so the answer normally rests on the number;
    // the row test only guards the dereference.
    return row && (*row)[0].as_int() > 0;
  } catch (const std::exception& e) {
    store::log_failure(log(), "checking if user exists", "UserOperations::user_exists", e);
    throw QueryError(std::string("Failed to check if user exists: ") + e.what());
  }
}

// Returns true or throws, never false. AuthenticationError covers a wrong password and an unknown
// account alike; other standard exceptions become QueryError.
bool UserOperations::change_password(const std::string& username, const std::string& old_password,
                                     const std::string& new_password, const std::optional<std::string>& machine_id) {
  log().info("Changing password for user {} in thread {}", utils::log_safe(username), current_thread_id());
  try {
    // An early answer only: the re-wrap checks the digest again under the lock it commits with.
    if (!validate_user(username, old_password)) {
      log().error("Invalid old password for user {}", utils::log_safe(username));
      throw AuthenticationError("Invalid old password");
    }
    // A given machine_id wins over the database's even when it is empty; an empty result then
    // falls through to this machine's own identifier. The choice matters because a value sealed
    // with a different identifier does not open and stays under its old wrapping.
    std::string sealed_with = machine_id.value_or(db->machine_id_str().value_or(""));
    if (sealed_with.empty()) sealed_with = utils::get_machine_id();
    (void)rewrap_stored_keys(*db, old_password, new_password, sealed_with, username);
    log().info("Password changed successfully for user {}", utils::log_safe(username));
    // The re-wrap's counts are dropped, so the result is true even when some values did not open
    // and were left as stored.
    return true;
  } catch (const AuthenticationError&) {
    // Rethrown unchanged so the caller can tell a wrong password from a failed change; without
    // this handler the last one would turn it into a QueryError.
    throw;
  } catch (const NotFoundError&) {
    // The account went away after the check.
    throw AuthenticationError("Invalid old password");
  } catch (const std::exception& e) {
    // Sealing, transaction and statement errors of the re-wrap end here, with the old password
    // still in force.
    store::log_failure(log(), "changing password", "UserOperations::change_password", e);
    throw QueryError(std::string("Failed to change password: ") + e.what());
  }
}

}  // namespace quorvane::core::db
