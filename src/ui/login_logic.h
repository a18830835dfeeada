// The sign-in checks of the one local account "admin": whether it exists, signing in, and
// creating it; each successful sign-in or creation switches the database's encryption on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ui/logic_result.h"

namespace quorvane::core::db {
class Database;
}

namespace quorvane::ui {

// The name of the one local account.
inline const std::string kAdminUsername = "admin";

class LoginLogic {
 public:
  // Keeps `db` and the machine identifier (the real one of this computer unless given).
  explicit LoginLogic(std::shared_ptr<core::db::Database> db, std::optional<std::string> machine_id = std::nullopt);

  // True when any account exists. Store errors pass on.
  [[nodiscard]] bool user_exists() const;
  // {"username": "admin"} when `username` is exactly "admin" (case and blanks count) and the
  // password matches; then the encryption state is the password with the machine
  // identifier. nullopt otherwise, with the encryption state unchanged. Store errors pass on.
  [[nodiscard]] std::optional<Json> authenticate(const std::string& username, const std::string& password) const;
  // Creates "admin" with the password and switches encryption on with it. IntegrityError
  // "Username 'admin' already exists" leaves the encryption state unchanged. Store errors pass on.
  void create_admin(const std::string& password) const;

  [[nodiscard]] const std::shared_ptr<core::db::Database>& db() const { return db_; }

 private:
  std::shared_ptr<core::db::Database> db_;  // the bridge's shared Database; never null
  std::string machine_id_;                  // fixed at construction; never empty
};

}  // namespace quorvane::ui
