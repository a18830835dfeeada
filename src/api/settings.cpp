// Page methods of the settings screen: reading and saving settings, the SMTP test on a
// worker of its own with a time limit, the notification gate and the debug switch.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/api.h"
#include "api/method_frame.h"
#include "core/db/settings_ops.h"
#include "ui/payments_logic.h"
#include "ui/settings_logic.h"
#include "utils/log.h"
#include "utils/text.h"

namespace quorvane::api {

namespace {

// The page's short names of the four SMTP connection settings.
std::string setting_key(const std::string& page_key) {
  if (page_key == "server") return "smtp_server";
  if (page_key == "port") return "smtp_port";
  if (page_key == "username") return "smtp_user";
  if (page_key == "password") return "smtp_password";
  return page_key;
}

// What the waiting page thread and its SMTP-test worker share; owned by both.
struct SmtpTestHolder {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool success = false;
  std::string message;
};

std::atomic<std::size_t> running_workers{0};  // SMTP-test workers started and not yet ended

std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return utils::text::float_repr(static_cast<double>(limit.count()) / 1000.0) + "s";
}

// The SMTP test on a thread of its own; it fills `holder` and lets no error escape.
void run_smtp_worker(std::shared_ptr<SmtpTestHolder> holder, std::shared_ptr<ui::SettingsLogic> logic, Json settings) {
  bool success = false;
  std::string message;
  try {
    auto result = logic->test_smtp_connection(settings);
    success = result.success;
    message = result.message;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  {
    std::lock_guard lock(holder->mutex);
    holder->success = success;
    holder->message = std::move(message);
    holder->done = true;
  }
  holder->finished.notify_all();
  // What it shares with the rest of the program goes before it counts as ended.
  holder.reset();
  logic.reset();
  --running_workers;
}

void start_smtp_worker(const std::shared_ptr<SmtpTestHolder>& holder, const std::shared_ptr<ui::SettingsLogic>& logic,
                       const Json& settings) {
  ++running_workers;
  try {
    std::thread(run_smtp_worker, holder, logic, settings).detach();
  } catch (...) {
    --running_workers;
    throw;
  }
}

}  // namespace

std::size_t Api::smtp_workers_running() { return running_workers.load(); }

Json Api::get_settings() {
  return guarded([&] {
    Json data = settings_logic_->load_settings();
    if (data.contains("smtp_user") && !data.contains("smtp_username")) data["smtp_username"] = data["smtp_user"];
    // The stored password never goes to the page: it learns only whether one is set.
    bool password_set = data.contains("smtp_password") && truthy(data["smtp_password"]);
    data["smtp_password"] = "";
    data["smtp_password_set"] = password_set;
    return Json{{"success", true}, {"data", data}};
  });
}

Json Api::update_setting(const Json& key, const Json& value) {
  return guarded([&] {
    const std::string name = text_form(key);
    if (name == "payments_processed_total") {
      try {
        db_->settings->set_setting(name, text_form(value));
        return Json{{"success", true}, {"message", "Setting updated successfully"}};
      } catch (...) {
        return failure_record("Failed to update setting");
      }
    }
    const std::string mapped = setting_key(name);
    Json stored_value = value;
    if (mapped == "smtp_password" && ui::is_unchanged_password(value)) stored_value = "";
    if (!settings_logic_->save_settings(Json{{mapped, stored_value}})) return failure_record("Failed to update setting");
    return Json{{"success", true}, {"message", "Setting updated successfully"}};
  });
}

Json Api::is_smtp_configured() {
  return guarded([&] { return Json{{"success", true}, {"configured", payments_logic_->is_smtp_configured()}}; });
}

Json Api::set_debug_logging(const Json& enabled) {
  if (!signed_in()) return failure_record("Not authenticated");
  bool on = false;
  try {
    const std::string text = utils::text::lower(utils::text::strip(text_form(enabled)));
    on = text == "1" || text == "true" || text == "yes" || text == "on";
  } catch (...) {
    on = false;
  }
  const auto file_level = on ? spdlog::level::debug : spdlog::level::warn;
  const auto stream_level = on ? spdlog::level::debug : spdlog::level::info;
  utils::set_root_level(on ? spdlog::level::debug : spdlog::level::info);
  utils::set_file_level(file_level);
  utils::set_console_level(stream_level);
  try {
    utils::get_logger(WEBVIEW_LOGGER)->set_level(on ? spdlog::level::debug : spdlog::level::warn);
  } catch (...) {
  }
  return Json{{"success", true},
              {"debug_logging", on ? "true" : "false"},
              {"file_level", on ? "DEBUG" : "WARNING"},
              {"stream_level", on ? "DEBUG" : "INFO"}};
}

Json Api::test_smtp(const Json& smtp_settings) {
  return guarded([&] {
    auto log = utils::get_logger("api");
    Json normalized = Json::object();
    if (truthy(smtp_settings)) {
      if (smtp_settings.is_object()) {
        for (const auto& [key, value] : smtp_settings.items()) normalized[setting_key(key)] = value;
      } else if (smtp_settings.is_array()) {
        for (const auto& pair : smtp_settings) {
          if (!pair.is_array() || pair.size() != 2) {
            throw std::invalid_argument("SMTP settings must be a map or a list of key/value pairs");
          }
          normalized[text_form(pair[0])] = pair[1];
        }
      } else {
        throw std::invalid_argument("SMTP settings must be a map or a list of key/value pairs");
      }
    }
    normalized = settings_logic_->smtp_test_settings(normalized);
    try {
      Json safe = Json::object();
      for (const char* key : {"smtp_server", "smtp_port", "smtp_user", "smtp_security"}) {
        safe[key] = normalized.value(key, Json(""));
      }
      log->info("SMTP test requested: {}", utils::log_safe(text_form(safe)));
    } catch (...) {
    }

    // The worker owns copies of everything it touches, so it may outlive this wait (and
    // this object) without reaching anything that has ended.
    auto holder = std::make_shared<SmtpTestHolder>();
    start_smtp_worker(holder, settings_logic_, normalized);

    std::chrono::milliseconds limit;
    {
      std::lock_guard lock(state_mutex_);
      limit = smtp_test_limit_;
    }
    std::unique_lock lock(holder->mutex);
    if (!holder->finished.wait_for(lock, limit, [&] { return holder->done; })) {
      log->error("SMTP test timed out after {}", seconds_text(limit));
      return failure_record("SMTP test timed out");
    }
    const bool success = holder->success;
    const std::string message = holder->message;
    lock.unlock();
    const std::string line = std::string("SMTP test result: success=") + (success ? "True" : "False") +
                             ", message=" + utils::log_safe(message);
    if (success) log->info("{}", line);
    else log->error("{}", line);
    return Json{{"success", success}, {"message", message}};
  });
}

}  // namespace quorvane::api
