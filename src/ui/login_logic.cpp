// The sign-in checks of the one local account, the rules of a new password and the
// encryption state they switch on.
#include "ui/login_logic.h"

#include <functional>
#include <stdexcept>

#include "core/db/base.h"
#include "core/db/exceptions.h"
#include "core/db/user_ops.h"
#include "ui/login_logic_testing.h"
#include "utils/machine_id.h"
#include "utils/text.h"

namespace quorvane::ui {

namespace {

constexpr std::size_t kMinPasswordLength = 6;

std::function<void()>& before_switch_step() {
  static auto* step = new std::function<void()>();
  return *step;
}

}  // namespace

namespace testing {

void set_before_sign_in_switch(std::function<void()> step) { before_switch_step() = std::move(step); }

}  // namespace testing

LoginLogic::LoginLogic(std::shared_ptr<core::db::Database> db, std::optional<std::string> machine_id)
    : db_(std::move(db)),
      machine_id_(machine_id && !machine_id->empty() ? std::move(*machine_id) : utils::get_machine_id()) {
  if (!db_) throw std::invalid_argument("LoginLogic needs a database");
}

NewPassword LoginLogic::check_new_password(std::string_view text) {
  if (!utils::text::is_valid_utf8(text)) throw std::invalid_argument("The new password must be UTF-8 text");
  utils::SecretText trimmed(utils::text::strip(text));
  if (utils::text::char_count(trimmed.text()) < kMinPasswordLength)
    return {std::nullopt, "Password must be at least 6 characters"};
  return {std::move(trimmed), {}};
}

bool LoginLogic::user_exists() const { return db_->users->user_exists(); }

std::optional<Json> LoginLogic::authenticate(const std::string& username, const std::string& password) const {
  if (username != kAdminUsername) return std::nullopt;
  // A quick answer for a wrong password, before any key derivation.
  if (!db_->users->validate_user(kAdminUsername, password)) return std::nullopt;
  // With the machine identifier, never without: a missing one would switch encryption off.
  // The key is derived before the statement lock, which holds every thread's statements.
  const auto state = core::db::Database::make_crypto_state(password, machine_id_);
  if (const auto& step = before_switch_step()) step();
  {
    auto lock = db_->lock_statements();
    if (!db_->users->validate_user(kAdminUsername, password)) return std::nullopt;
    db_->switch_crypto(state);
  }
  return Json{{"username", kAdminUsername}};
}

void LoginLogic::create_admin(const std::string& password) const {
  (void)db_->users->create_user(kAdminUsername, password);
  db_->set_crypto(password, machine_id_);
}

bool LoginLogic::create_first_admin(const std::string& password) const {
  std::optional<bool> exists;
  try {
    exists = user_exists();
  } catch (const std::exception&) {
    // An unreadable account table goes on to the caller's sign-in test.
  }
  if (exists != false) return false;
  try {
    create_admin(password);
    return true;
  } catch (const core::db::DatabaseError&) {
    // Another call may have created the account meanwhile; otherwise the first set-up
    // failed and the user must learn why.
    bool created_elsewhere = false;
    try {
      created_elsewhere = user_exists();
    } catch (const std::exception&) {
    }
    if (!created_elsewhere) throw;
    return false;
  }
}

}  // namespace quorvane::ui
