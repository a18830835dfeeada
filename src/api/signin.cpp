// Page methods of the local account: sign-in, sign-out, the current user and the password.
#include <string>

#include "api/api.h"
#include "api/method_frame.h"
#include "core/db/base.h"
#include "ui/login_logic.h"
#include "ui/payments_logic.h"
#include "ui/settings_logic.h"
#include "utils/log.h"
#include "utils/text.h"
#include "core/db/repositories/vendor/vendor_cache.h"

namespace quorvane::api {

namespace {

std::string trimmed_text(const Json& value) { return std::string(utils::text::strip(text_form(value))); }

// Blank once trimmed. Text is read in place: a password is not copied for the test.
bool blank(const Json& value) {
  if (value.is_string()) return utils::text::strip(value.get_ref<const std::string&>()).empty();
  return utils::text::strip(text_form(value)).empty();
}

Json invalid_credentials() { return failure_record("Invalid credentials"); }

}  // namespace

Json Api::login(const Json& username, const Json& password) {
  return catch_all([&]() -> Json {
    if (!truthy(username) || !truthy(password)) return invalid_credentials();
    if (blank(username) || blank(password)) return invalid_credentials();
    if (trimmed_text(username) != ui::kAdminUsername) return invalid_credentials();
    {
      std::lock_guard lock(state_mutex_);
      if (failed_login_attempts_ >= rate_limit_threshold_) return failure_record("Rate limit exceeded");
    }
    if (!password.is_string()) throw std::invalid_argument("The password must be text");
    // The logic checks the password and switches encryption on with it and the machine identifier.
    const auto user = login_logic_->authenticate(ui::kAdminUsername, password.get_ref<const std::string&>());
    if (!user) {
      std::lock_guard lock(state_mutex_);
      ++failed_login_attempts_;
      return invalid_credentials();
    }
    {
      std::lock_guard lock(state_mutex_);
      current_user_ = *user;
      failed_login_attempts_ = 0;
    }
    return Json{{"success", true}, {"user", *user}};
  });
}

Json Api::get_current_user() {
  auto user = current_user();
  if (!user || !truthy(*user)) return failure_record("Not authenticated");
  return Json{{"success", true}, {"user", *user}};
}

Json Api::user_exists() {
  return catch_all([&] { return Json{{"success", true}, {"user_exists", login_logic_->user_exists()}}; });
}

Json Api::reset_password(const Json& new_password) {
  return catch_all([&]() -> Json {
    std::string_view given;
    if (truthy(new_password)) {
      if (!new_password.is_string()) throw std::invalid_argument("The new password must be text");
      given = new_password.get_ref<const std::string&>();
    }
    // The trimmed copy is wiped when the call ends.
    const ui::NewPassword checked = ui::LoginLogic::check_new_password(given);
    if (!checked.password) return failure_record(checked.refusal);
    const std::string& password = checked.password->text();
    try {
      if (login_logic_->create_first_admin(password)) return Json{{"success", true}, {"message", "Admin user created"}};
    } catch (const std::exception& e) {
      return failure_record(e.what());
    }
    if (!signed_in()) return failure_record("Password reset requires authentication");
    return reset_signed_in_password(password);
  });
}

// The settings logic re-wraps every stored data key under the new password together with
// the new digest: a bare digest change would leave the bank numbers and the SMTP password
// sealed under a password nobody can give any more. The signed-in password is borrowed from
// its holder for the call, never copied.
Json Api::reset_signed_in_password(const std::string& new_password) {
  return db_->with_password([&](const std::string* current) -> Json {
    if (!current || !db_->crypto_instance()) {
      throw std::runtime_error("The signed-in password is not known; sign in again to change it");
    }
    (void)settings_logic_->change_password(ui::kAdminUsername, *current, new_password);
    return Json{{"success", true}, {"message", "Password updated"}};
  });
}

Json Api::logout() {
  auto log = utils::get_logger("api");
  // Signed out first: from here on no conversion of this session starts. The ones still
  // running finish (a sign-out does not stop them) before the clean-up, so none of them
  // writes its export after it and what this call answers stays true.
  wait_for_session_holds(end_session());
  std::int64_t removed = 0;
  try {
    removed = payments_logic_->cleanup_exported_files();
    log->info("Cleanup on logout removed {} exported CSV file(s)", removed);
  } catch (const std::exception& e) {
    log->warn("Cleanup on logout failed: {}", utils::log_text(e.what()));
  }
  // Opened bank numbers do not outlive the session in memory.
  core::db::VendorCache::get_instance().clear();
  std::optional<std::int64_t> left;
  try {
    left = payments_logic_->count_exported_files();
  } catch (const std::exception& e) {
    log->warn("Could not look for exported files left after logout: {}", utils::log_text(e.what()));
  }
  std::string message;
  if (left == 0) {
    message = "You are signed out. The exported EFT files were removed from the export folder.";
  } else if (left) {
    message = "You are signed out, but " + std::to_string(*left) +
              " exported EFT file(s) could not be removed from the export folder.";
  } else {
    message = "You are signed out, but the export folder could not be checked for exported EFT files.";
  }
  return Json{{"success", true}, {"message", message}, {"removed_files", removed}, {"files_left", left ? Json(*left) : Json(nullptr)}};
}

}  // namespace quorvane::api
