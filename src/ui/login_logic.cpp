// The sign-in checks of the one local account and the encryption state they switch on.
#include "ui/login_logic.h"

#include <stdexcept>

#include "core/db/base.h"
#include "core/db/user_ops.h"
#include "utils/machine_id.h"

namespace quorvane::ui {

LoginLogic::LoginLogic(std::shared_ptr<core::db::Database> db, std::optional<std::string> machine_id)
    : db_(std::move(db)),
      machine_id_(machine_id && !machine_id->empty() ? std::move(*machine_id) : utils::get_machine_id()) {
  if (!db_) throw std::invalid_argument("LoginLogic needs a database");
}

bool LoginLogic::user_exists() const { return db_->users->user_exists(); }

std::optional<Json> LoginLogic::authenticate(const std::string& username, const std::string& password) const {
  if (username != kAdminUsername) return std::nullopt;
  if (!db_->users->validate_user(kAdminUsername, password)) return std::nullopt;
  // With the machine identifier, never without: a missing one would switch encryption off.
  db_->set_crypto(password, machine_id_);
  return Json{{"username", kAdminUsername}};
}

void LoginLogic::create_admin(const std::string& password) const {
  (void)db_->users->create_user(kAdminUsername, password);
  db_->set_crypto(password, machine_id_);
}

}  // namespace quorvane::ui
