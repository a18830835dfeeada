// The user store: the local sign-in account and its password digest in `users`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/db/db_ref.h"
#include "core/db/store.h"

namespace quorvane::core::db {

class Database;

class UserOperations {
 public:
  explicit UserOperations(Database& db) : db(db) {}

  // The new row's id. IntegrityError "Username '{username}' already exists" when taken,
  // else QueryError "Failed to create user: ...".
  std::int64_t create_user(const std::string& username, const std::string& password);
  // {id, username, password (the stored digest), created_at}, or nullopt. Names match
  // exactly (case and blanks count). QueryError "Failed to get user: ...".
  [[nodiscard]] std::optional<Json> get_user(const std::string& username);
  // True when the stored digest equals the password's (compared in constant time); false
  // for another password or no such user. QueryError "Failed to validate user: ...".
  [[nodiscard]] bool validate_user(const std::string& username, const std::string& password);
  // True when any account exists. QueryError "Failed to check if user exists: ...".
  [[nodiscard]] bool user_exists();
  // Checks the old password, then re-wraps every stored data key under the new one together
  // with the new digest and switches the encryption state to the new password
  // (core/db/rewrap.h); true. A bare digest change would seal every stored value away.
  // `machine_id` is the identifier the values were sealed with (nullopt: the encryption
  // state's, else this computer's). AuthenticationError "Invalid old password" (also for no
  // such user, or when another change landed first), else QueryError "Failed to change
  // password: ..."; either leaves the digest, every value and the encryption state as they were.
  bool change_password(const std::string& username, const std::string& old_password, const std::string& new_password,
                       const std::optional<std::string>& machine_id = std::nullopt);

  DbRef db;  // borrowed; re-pointed when the store moves to a rebuilt Database
};

}  // namespace quorvane::core::db
