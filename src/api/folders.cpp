// Page methods that reach the desktop and the database file: the native file dialogs, the
// data and logs folders, external links and the database backup.
#include "api/api.h"
#include "api/method_frame.h"
#include "utils/system_facts.h"
#include "utils/data_dir.h"
#include "utils/log.h"
#include "utils/text.h"

namespace quorvane::api {

namespace {

Json default_filters(const char* description, const char* pattern) {
  return Json::array({Json::array({description, pattern}), Json::array({"All files", "*.*"})});
}

// The first path of a list answer; with `take_text`, a text answer is the path itself.
std::string chosen_path(const Json& answer, bool take_text) {
  if (take_text && answer.is_string()) return answer.get<std::string>();
  if (answer.is_array() && !answer.empty()) return text_form(answer[0]);
  return "";
}

// Read at every call: the folder openers only report while a test runs.
bool folder_test_mode() {
  auto& facts = utils::system_facts();
  auto marker = facts.env(TEST_RUNNER_ENV);
  if (marker && !marker->empty()) return true;
  return facts.env(TEST_MODE_ENV) == std::optional<std::string>("1");
}

}  // namespace

Json Api::show_dialog(DialogRequest request, const std::string& key, bool take_text) {
  return guarded([&] {
    Json answer = file_dialogs()->show(request);
    return Json{{"success", true}, {key, chosen_path(answer, take_text)}};
  });
}

Json Api::open_file_dialog(const Json& title, const Json& filetypes) {
  DialogRequest request;
  request.kind = DialogKind::open_file;
  request.title = text_form(title);
  request.file_types = filetypes.is_null() ? default_filters("Excel files", "*.xlsx") : filetypes;
  request.allow_multiple = false;
  return show_dialog(std::move(request), "file_path", false);
}

Json Api::open_folder_dialog(const Json& title) {
  DialogRequest request;
  request.kind = DialogKind::choose_folder;
  request.title = text_form(title);
  return show_dialog(std::move(request), "folder_path", false);
}

Json Api::save_file_dialog(const Json& title, const Json& filetypes) {
  DialogRequest request;
  request.kind = DialogKind::save_file;
  request.title = text_form(title);
  request.file_types = filetypes.is_null() ? default_filters("CSV files", "*.csv") : filetypes;
  request.save_filename = "";
  return show_dialog(std::move(request), "file_path", true);
}

Json Api::get_data_dir() {
  return guarded([] { return Json{{"success", true}, {"path", utils::get_data_dir()}}; });
}

Json Api::get_logs_dir() {
  return guarded([] { return Json{{"success", true}, {"path", utils::get_logs_dir()}}; });
}

Json Api::open_folder(const std::string& path, const std::string& what) {
  if (folder_test_mode()) return Json{{"success", true}, {"message", "Opened " + what + " (simulated): " + path}};
  launcher()->open_folder(path);
  return Json{{"success", true}, {"message", "Opened " + what + ": " + path}};
}

Json Api::open_data_dir() {
  return guarded([&] { return open_folder(utils::get_data_dir(), "data directory"); });
}

Json Api::open_logs_dir() {
  return guarded([&] { return open_folder(utils::get_logs_dir(), "logs directory"); });
}

Json Api::open_external_url(const Json& url) {
  return catch_all([&] {
    std::string target = truthy(url) ? std::string(utils::text::strip(text_form(url))) : "";
    if (target.empty()) return failure_record("Missing URL");
    auto opener = launcher();
    try {
      opener->open_link(target);
    } catch (const std::invalid_argument&) {
      throw;  // a link of another kind is refused, never handed on
    } catch (const std::exception& e) {
      // Whether the browser could be started is not the page's concern.
      utils::get_logger("api")->warn("Could not open {}: {}", utils::log_safe(target), utils::log_safe(e.what()));
    }
    return Json{{"success", true}};
  });
}

Json Api::backup_database(const Json& backup_dir) {
  return guarded([&] {
    std::optional<std::string> target;
    if (truthy(backup_dir)) target = text_form(backup_dir);
    auto result = db_->backup_database(target);
    if (!result.success) return failure_record(result.message);
    return Json{{"success", true}, {"message", "Backup created"}, {"backup_path", result.message}};
  });
}

}  // namespace quorvane::api
