// The host object the page reaches: built once at start-up on the data folder and the
// database, with the screen logic and vendor operations on it, and a table of its 46 page
// methods by name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/desktop.h"
#include "api/json.h"
#include "core/db/base.h"

namespace quorvane::ui {
class LoginLogic;
class PaymentsLogic;
struct UploadResult;
class SettingsLogic;
namespace vendors {
class VendorOperations;
}
}  // namespace quorvane::ui

namespace quorvane::api {

// The marker variable an automated test runner sets while a test runs.
inline const std::string TEST_RUNNER_ENV = "QUORVANE_TEST_RUNNER";
// Read by the conversion engine and the folder-opening calls; set by the construction
// when the test runner's marker is present.
inline const std::string TEST_MODE_ENV = "QUORVANE_TEST_MODE";
// Replaces the database path in the data folder when set and not empty.
inline const std::string TEST_DB_PATH_ENV = "QUORVANE_TEST_DB_PATH";
// The name of the window toolkit's logger, whose level the debug switch sets.
inline const std::string WEBVIEW_LOGGER = "platform.webview";
// How long the page waits for an SMTP test.
inline constexpr std::chrono::milliseconds SMTP_TEST_LIMIT{12000};

// Every page method answers a result record: a JSON object with the boolean "success".
// Guarded methods answer exactly {"success": false, "error": "Not authenticated"} while
// nobody is signed in, before looking at their arguments; the others of their body's
// errors become {"success": false, "error": <the error's text>}. logout, get_current_user
// and set_debug_logging have no catch-all: what they throw reaches the bridge.
// Thread-safe: every page call runs on a thread of its own; the sign-in state, the
// failed-login counter and the placeholder jobs are each read and changed under a lock.
class Api {
 public:
  // One page method: the page's arguments (a JSON array) in, the result record out. Too few
  // or too many arguments throw ArgumentCountError, arguments holding more than 1 MiB
  // (a content upload's file text aside) ArgumentSizeError, before the method runs.
  using Handler = std::function<Json(const Json& args)>;

  // Prepares the data folder, fixes the database path, opens the database, reads the
  // machine identifier and builds the logic objects; errors of these steps leave the
  // constructor. Dialogs fail as with no window until set_file_dialogs; folders and links
  // open through the desktop's default handlers.
  explicit Api(bool debug = false);
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // SMTP-test workers of any Api still running (one may outlive the page's wait); the
  // program ends without tearing down shared state while one runs.
  static std::size_t smtp_workers_running();

  // The names of the page methods, in ascending code-point order.
  std::vector<std::string> member_names() const;
  // The handler under `name`; throws std::out_of_range with the name when there is none.
  Handler member(const std::string& name) const;

  // Wiring by the program (before the window opens) and by tests; not page methods.
  void set_file_dialogs(std::shared_ptr<FileDialogs> dialogs);
  void set_launcher(std::shared_ptr<Launcher> launcher);
  void set_smtp_test_limit(std::chrono::milliseconds limit);

  bool debug() const { return debug_; }
  // The one database object of the run, shared by every page thread.
  const std::shared_ptr<core::db::Database>& db() const { return db_; }
  const std::string& machine_id_str() const { return machine_id_str_; }
  // Whether the payments logic runs in test mode (--debug or the test runner's marker).
  bool test_mode() const { return test_mode_; }
  int failed_login_attempts() const;
  int rate_limit_threshold() const { return rate_limit_threshold_; }
  std::optional<Json> current_user() const;
  // The placeholder record of a job id, when the upload made one.
  std::optional<Json> placeholder_job(std::int64_t job_id) const;
  ui::PaymentsLogic& payments_logic() const { return *payments_logic_; }
  ui::SettingsLogic& settings_logic() const { return *settings_logic_; }
  ui::vendors::VendorOperations& vendors_logic() const { return *vendors_logic_; }

  // Sign-in and the local account.
  Json login(const Json& username, const Json& password);
  Json logout();
  Json get_current_user();
  Json user_exists();
  Json reset_password(const Json& new_password);

  // Jobs.
  Json get_jobs(const Json& limit = 12, const Json& offset = 0, const Json& search = nullptr,
                const Json& sort_by = nullptr, const Json& sort_dir = nullptr);
  Json get_job(const Json& job_id);
  Json upload_file(const Json& file_path, const Json& display_filename = nullptr);
  Json upload_file_content(const Json& base64_data, const Json& filename = "upload.xlsx");
  Json convert_job(const Json& job_id);
  Json notify_job(const Json& job_id);
  Json delete_job(const Json& job_id);
  Json delete_jobs(const Json& job_ids);
  Json view_csv(const Json& job_id);
  Json get_job_status(const Json& job_id);
  Json get_system_stats();
  Json get_export_folder();
  Json open_export_folder();

  // Vendors.
  Json get_vendors(const Json& limit = 50, const Json& offset = 0, const Json& search = nullptr,
                   const Json& sort_by = nullptr, const Json& sort_dir = nullptr);
  Json get_vendor(const Json& vendor_id, const Json& mask_for_ui = true);
  Json add_vendor(const Json& vendor_data);
  Json update_vendor(const Json& vendor_id, const Json& vendor_data);
  Json delete_vendor(const Json& vendor_id);
  Json delete_vendors(const Json& vendor_ids);
  Json import_vendors_from_csv(const Json& file_path);
  Json import_vendors_from_csv_content(const Json& base64_data, const Json& filename = "vendors.csv");
  Json export_vendors_to_csv(const Json& file_path);

  // Settings, the SMTP test, the debug switch and the e-mail settings transfer file.
  Json get_settings();
  Json update_setting(const Json& key, const Json& value);
  Json set_debug_logging(const Json& enabled);
  Json test_smtp(const Json& smtp_settings);
  Json is_smtp_configured();
  Json export_email_settings(const Json& file_path);
  Json import_email_settings(const Json& file_path);

  // Dialogs, folders, links and the backup.
  Json open_file_dialog(const Json& title = "Select File", const Json& filetypes = nullptr);
  Json open_folder_dialog(const Json& title = "Select Folder");
  Json save_file_dialog(const Json& title = "Save File", const Json& filetypes = nullptr);
  Json get_data_dir();
  Json get_logs_dir();
  Json open_data_dir();
  Json open_logs_dir();
  Json open_external_url(const Json& url);
  Json backup_database(const Json& backup_dir = nullptr);

  // Support, identity and terms (before sign-in too).
  Json get_machine_id();
  Json get_terms_of_service();
  Json get_support_info();

 protected:
  // Adds a page method. Only during construction: the table is read without a lock after.
  void register_method(const std::string& name, Handler handler) { methods_[name] = std::move(handler); }

 private:
  // The guard, then the catch-all around `body`.
  Json guarded(const std::function<Json()>& body) const;
  bool signed_in() const;
  void set_current_user(std::optional<Json> user);
  // A conversion's hold on its session, taken with the sign-in check in one step: nullopt
  // while signed out. Sign-out ends the session first and then waits for its holds, so
  // no conversion of a signed-out session writes its export after the clean-up.
  std::optional<std::uint64_t> hold_session_for_conversion();
  void release_session_hold(std::uint64_t session);
  std::uint64_t end_session();  // signs out; answers the session that ended
  void wait_for_session_holds(std::uint64_t session);  // until no hold of it or an earlier one is left
  void remember_placeholder(std::int64_t job_id);
  // The page's record of an upload: the logic's failure, or its success after the read-back
  // that makes a placeholder for a job the store does not hand back.
  Json upload_answer(const ui::UploadResult& result);
  std::shared_ptr<FileDialogs> file_dialogs() const;
  std::shared_ptr<Launcher> launcher() const;
  Json open_folder(const std::string& path, const std::string& what);
  Json show_dialog(DialogRequest request, const std::string& key, bool take_text);
  std::int64_t count_jobs(const Json& search) const;
  Json reset_signed_in_password(const std::string& new_password);

  void fix_database_path();
  void size_worker_pool();  // the shared worker pool takes the stored thread count
  void set_test_mode();
  void register_methods();
  // The method checks its argument count and size (check_argument_size, the argument at
  // `file_text_arg` left out: a content upload's Base64 file) before `body` runs.
  void add_page_method(const std::string& name, std::size_t min_args, std::size_t max_args,
                       std::function<Json(const Json& args)> body,
                       std::optional<std::size_t> file_text_arg = std::nullopt);

  std::shared_ptr<core::db::Database> db_;  // opened at construction, kept for the whole run
  std::shared_ptr<ui::LoginLogic> login_logic_;          // built on db_; login signs in through it
  std::shared_ptr<ui::PaymentsLogic> payments_logic_;    // built on db_; test_mode set at construction
  std::shared_ptr<ui::vendors::VendorOperations> vendors_logic_;  // built on db_
  std::shared_ptr<ui::SettingsLogic> settings_logic_;    // built on db_; shared with SMTP-test workers
  std::map<std::string, Handler> methods_;  // page methods by name; complete once constructed
  bool debug_ = false;                      // the constructor argument, unchanged
  std::string machine_id_str_;              // read once at construction, never refreshed
  bool test_mode_ = false;                  // handed to the payments logic

  mutable std::mutex state_mutex_;  // guards the members below, each read or change on its own
  std::optional<Json> current_user_;             // empty while nobody is signed in
  int failed_login_attempts_ = 0;                // wrong passwords since construction or the last sign-in
  std::map<std::int64_t, Json> placeholder_jobs_;  // uploads not found when read back; only grows
  std::uint64_t session_ = 0;                    // advanced by every sign-out
  std::map<std::uint64_t, int> session_holds_;   // session -> conversions still running in it; no zero counts
  std::condition_variable session_holds_ended_;  // with state_mutex_: a session's last hold went
  std::shared_ptr<FileDialogs> file_dialogs_;    // never null
  std::shared_ptr<Launcher> launcher_;           // never null
  std::chrono::milliseconds smtp_test_limit_ = SMTP_TEST_LIMIT;
  const int rate_limit_threshold_ = 100;  // sign-in is refused once the counter reaches it
};

}  // namespace quorvane::api
