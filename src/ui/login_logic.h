// The sign-in checks of the one local account "admin": whether it exists, signing in,
// creating it and the rules of a new password; each successful sign-in or creation switches
// the database's encryption on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ui/logic_result.h"
#include "utils/secret_text.h"

namespace quorvane::core::db {
class Database;
}

namespace quorvane::ui {

// The name of the one local account.
inline const std::string kAdminUsername = "admin";

// A new password as it is stored, or why it is refused.
struct NewPassword {
  std::optional<utils::SecretText> password;  // trimmed of outer white space; absent when refused
  std::string refusal;                        // for the user; empty when accepted
};

class LoginLogic {
 public:
  // Keeps `db` and the machine identifier (the real one of this computer unless given).
  explicit LoginLogic(std::shared_ptr<core::db::Database> db, std::optional<std::string> machine_id = std::nullopt);

  // The rules of a new password: outer white space trimmed, then at least 6 characters
  // ("Password must be at least 6 characters"). Throws std::invalid_argument "The new
  // password must be UTF-8 text" for bytes that are not UTF-8 (no keyboard gives them).
  [[nodiscard]] static NewPassword check_new_password(std::string_view text);

  // True when any account exists. Store errors pass on.
  [[nodiscard]] bool user_exists() const;
  // {"username": "admin"} when `username` is exactly "admin" (case and blanks count) and the
  // password matches; then the encryption state is the password with the machine
  // identifier. nullopt otherwise, with the encryption state unchanged. The check that counts
  // and the switch run under the statement lock, as a password change commits and switches:
  // a sign-in with the password a change replaced fails, and one that came first is replaced
  // by the change's switch. Store errors pass on.
  [[nodiscard]] std::optional<Json> authenticate(const std::string& username, const std::string& password) const;
  // Creates "admin" with the password and switches encryption on with it. IntegrityError
  // "Username 'admin' already exists" leaves the encryption state unchanged. Store errors pass on.
  void create_admin(const std::string& password) const;
  // The first set-up: create_admin when no account exists yet, and true. False when one
  // exists, also when another call created it meanwhile or the existence check failed (the
  // caller's sign-in test decides then). A creation that failed with no account after it
  // passes its store error on.
  [[nodiscard]] bool create_first_admin(const std::string& password) const;

  [[nodiscard]] const std::shared_ptr<core::db::Database>& db() const { return db_; }

 private:
  std::shared_ptr<core::db::Database> db_;  // the bridge's shared Database; never null
  std::string machine_id_;                  // fixed at construction; never empty
};

}  // namespace quorvane::ui
