// Construction of the host object, its shared state and its table of page methods.
#include "api/api.h"

#include <algorithm>

#include <stdexcept>

#include "api/method_frame.h"
#include "core/db/factory.h"
#include "core/db/file_check.h"
#include "ui/login_logic.h"
#include "ui/payments_logic.h"
#include "ui/settings_logic.h"
#include "ui/vendors/vendors.h"
#include "utils/constants.h"
#include "utils/system_facts.h"
#include "utils/data_dir.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/worker_pool.h"
#include "core/db/settings_ops.h"
#include "utils/machine_id.h"

namespace quorvane::api {

namespace {

// A variable that is set but empty counts as absent, just like one that is not set. Reading it may
// throw, so set_test_mode calls this inside its try blocks.
bool marker_present(const std::string& name) {
  auto value = utils::system_facts().env(name);
  return value && !value->empty();
}

}  // namespace

// The order of the steps matters. The data folder and database path are settled before the
// database instance is asked for, the pool is sized from a setting read through that instance, and
// the logic objects are built on it. set_test_mode reads debug_ and writes into payments_logic_,
// so both must be in place before it runs.
Api::Api(bool debug)
    : file_dialogs_(std::make_shared<NoFileDialogs>()), launcher_(desktop_launcher()) {
  utils::initialize_data_dir();
  fix_database_path();
  db_ = core::db::get_db_instance();
  size_worker_pool();
  // The identifier comes first so that every logic object mixes the same one into its keys.
  machine_id_str_ = utils::get_machine_id();
  login_logic_ = std::make_shared<ui::LoginLogic>(db_, machine_id_str_);
  payments_logic_ = std::make_shared<ui::PaymentsLogic>(db_);
  vendors_logic_ = std::make_shared<ui::vendors::VendorOperations>(*db_);
  settings_logic_ = std::make_shared<ui::SettingsLogic>(db_, machine_id_str_);
  debug_ = debug;
  set_test_mode();
  // The launcher is looked up at each call, not captured here, so one installed later through
  // set_launcher is also used for opening payment folders.
  payments_logic_->open_folder = [this](const std::string& path) { launcher()->open_folder(path); };
  register_methods();
  utils::get_logger("api")->debug("Api initialized. debug={}", debug_ ? "True" : "False");
}

Api::~Api() = default;

// Needs db_ to be set first. A failed read is logged and start-up goes on, because the pool is
// still configured below with threads left at 0, which stands for no stored choice.
void Api::size_worker_pool() {
  // The pool that opens sealed values takes the stored `vendor_loading_threads` (the settings
  // screen writes it); absent, unreadable or below 1, it keeps cores less one.
  std::size_t threads = 0;
  try {
    if (db_ && db_->settings) {
      if (auto stored = db_->settings->get_setting("vendor_loading_threads")) {
        // The value is bounded while still a signed 64-bit number and only then cast, so a
        // negative one cannot turn into a huge size. A stored 8 gives 8, 300 gives 256, and 0 or
        // -2 leaves threads at 0.
        if (auto n = utils::text::parse_int(*stored); n && *n >= 1) threads = static_cast<std::size_t>(std::min<std::int64_t>(*n, 256));
      }
    }
  } catch (const std::exception& e) {
    utils::get_logger("api")->warn("Could not read vendor_loading_threads: {}", utils::log_safe(e.what()));
  }
  utils::WorkerPool::configure_shared(threads);
}

// The environment override wins when it is not empty; otherwise the path is built from the
// standard file name. The file check is installed in both cases, before the path is set and so
// before the constructor asks for the database.
void Api::fix_database_path() {
  std::optional<std::string> override_path;
  try {
    override_path = utils::system_facts().env(TEST_DB_PATH_ENV);
  } catch (...) {
    // An unreadable variable counts as not set.
  }
  core::db::install_database_file_check();
  if (override_path && !override_path->empty()) {
    utils::constants::set_DB_PATH(*override_path);
  } else {
    utils::constants::set_DB_PATH(utils::get_db_path(utils::constants::DB_FILENAME));
  }
}

// Two separate decisions are made here: the in-memory flag follows either debug_ or the runner's
// marker, while the environment variable follows the marker alone. Each has its own try block, so
// a failure in one neither skips the other nor stops construction.
void Api::set_test_mode() {
  try {
    test_mode_ = debug_ || marker_present(TEST_RUNNER_ENV);
  } catch (...) {
    test_mode_ = false;
  }
  payments_logic_->test_mode = test_mode_;
  // Only the test runner's marker reaches the environment: --debug must never make a
  // real run export the test placeholder payment.
  try {
    auto& facts = utils::system_facts();
    // A value already present is kept; the variable is written only when it is not set at all.
    if (marker_present(TEST_RUNNER_ENV) && !facts.env(TEST_MODE_ENV)) facts.set_env(TEST_MODE_ENV, "1");
  } catch (...) {
  }
}

// Null is accepted and means no dialogs: a NoFileDialogs object takes its place, so file_dialogs()
// has an object to return.
void Api::set_file_dialogs(std::shared_ptr<FileDialogs> dialogs) {
  std::lock_guard lock(state_mutex_);
  file_dialogs_ = dialogs ? std::move(dialogs) : std::make_shared<NoFileDialogs>();
}

void Api::set_launcher(std::shared_ptr<Launcher> launcher) {
  // Checked before the lock and the assignment, so a refused call leaves the current launcher in
  // place.
  if (!launcher) throw std::invalid_argument("The launcher must not be null");
  std::lock_guard lock(state_mutex_);
  launcher_ = std::move(launcher);
}

void Api::set_smtp_test_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(state_mutex_);
  smtp_test_limit_ = limit;
}

// Returns a shared pointer copied under the lock. The caller can then keep a dialog open without
// holding state_mutex_, and its object stays alive even if set_file_dialogs replaces it meanwhile.
std::shared_ptr<FileDialogs> Api::file_dialogs() const {
  std::lock_guard lock(state_mutex_);
  return file_dialogs_;
}

std::shared_ptr<Launcher> Api::launcher() const {
  std::lock_guard lock(state_mutex_);
  return launcher_;
}

std::optional<Json> Api::current_user() const {
  std::lock_guard lock(state_mutex_);
  return current_user_;
}

bool Api::signed_in() const {
  std::lock_guard lock(state_mutex_);
  // A user record that is present but falsy counts as signed out, the same test
  // hold_session_for_conversion applies.
  return current_user_ && truthy(*current_user_);
}

void Api::set_current_user(std::optional<Json> user) {
  std::lock_guard lock(state_mutex_);
  current_user_ = std::move(user);
}

// The sign-in test and the count share one lock, so end_session cannot slip in between them. The
// returned number must be handed back to release_session_hold once per hold; nullopt means no hold
// was taken and there is nothing to release.
std::optional<std::uint64_t> Api::hold_session_for_conversion() {
  std::lock_guard lock(state_mutex_);
  if (!current_user_ || !truthy(*current_user_)) return std::nullopt;
  ++session_holds_[session_];
  return session_;
}

void Api::release_session_hold(std::uint64_t session) {
  std::lock_guard lock(state_mutex_);
  auto it = session_holds_.find(session);
  // An unknown session, or one whose holds have all been released, is ignored, so the count cannot
  // drop below zero.
  if (it == session_holds_.end()) return;
  // The entry is erased at zero rather than kept, because wait_for_session_holds judges by which
  // keys remain. Waiters are woken only then, as a smaller but non-zero count cannot change their
  // answer.
  if (--it->second == 0) {
    session_holds_.erase(it);
    session_holds_ended_.notify_all();
  }
}

// Clears the user and returns the number of the session just ended, for wait_for_session_holds.
// Later holds are counted under the next number, so they do not mix with those still running from
// the old session.
std::uint64_t Api::end_session() {
  std::lock_guard lock(state_mutex_);
  current_user_.reset();
  return session_++;
}

void Api::wait_for_session_holds(std::uint64_t session) {
  std::unique_lock lock(state_mutex_);
  // Relies on the holds being ordered by session number, so the first key is the oldest session
  // still held. With session 3 ended, the wait lasts while any key of 3 or below remains; a hold
  // under 4 does not prolong it. The wait gives up the mutex, which release_session_hold needs in
  // order to finish.
  session_holds_ended_.wait(lock, [&] { return session_holds_.empty() || session_holds_.begin()->first > session; });
}

int Api::failed_login_attempts() const {
  std::lock_guard lock(state_mutex_);
  return failed_login_attempts_;
}

std::optional<Json> Api::placeholder_job(std::int64_t job_id) const {
  std::lock_guard lock(state_mutex_);
  auto it = placeholder_jobs_.find(job_id);
  if (it == placeholder_jobs_.end()) return std::nullopt;
  return it->second;
}

// Remembering the same id again overwrites its record, so its status returns to "uploaded".
void Api::remember_placeholder(std::int64_t job_id) {
  std::lock_guard lock(state_mutex_);
  placeholder_jobs_[job_id] = Json{{"id", job_id}, {"status", "uploaded"}};
}

// The body does not run at all when nobody is signed in. signed_in() has given up the lock by the
// time the body starts, so the body may call the accessors that take state_mutex_.
Json Api::guarded(const std::function<Json()>& body) const {
  if (!signed_in()) return failure_record("Not authenticated");
  return catch_all(body);
}

std::vector<std::string> Api::member_names() const {
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& [name, handler] : methods_) names.push_back(name);
  return names;
}

// Returns a copy of the handler, and an unknown name throws with that name as its message. The
// registered handlers capture this object's address, so a copy must not be called after the Api is
// gone.
Api::Handler Api::member(const std::string& name) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) throw std::out_of_range(name);
  return it->second;
}

// Wraps the body so that both checks run ahead of it. Their results are not used, so a check stops
// a call only by throwing. Registering a name twice replaces the earlier handler. file_text_arg
// gives the position of the argument that carries a file's text, for the size check.
void Api::add_page_method(const std::string& name, std::size_t min_args, std::size_t max_args,
                          std::function<Json(const Json& args)> body, std::optional<std::size_t> file_text_arg) {
  methods_[name] = [name, min_args, max_args, file_text_arg, body = std::move(body)](const Json& args) {
    check_argument_count(name, args, min_args, max_args);
    check_argument_size(name, args, file_text_arg);
    return body(args);
  };
}

// The page methods with their parameters (required first, then those with defaults).
void Api::register_methods() {
  // Optional arguments go through this helper and fall back to null unless a default is given:
  // get_jobs called with just [20] receives 20, 0, null, null, null. Required ones are indexed
  // directly as a[0] or a[1], which is sound only while min_args covers them. The lambdas copy the
  // helper because this local is gone when they run.
  auto arg = [](const Json& args, std::size_t i, Json fallback = nullptr) { return argument(args, i, std::move(fallback)); };
  add_page_method("login", 2, 2, [this](const Json& a) { return login(a[0], a[1]); });
  add_page_method("logout", 0, 0, [this](const Json&) { return logout(); });
  add_page_method("get_current_user", 0, 0, [this](const Json&) { return get_current_user(); });
  add_page_method("get_jobs", 0, 5, [this, arg](const Json& a) {
    return get_jobs(arg(a, 0, 12), arg(a, 1, 0), arg(a, 2), arg(a, 3), arg(a, 4));
  });
  add_page_method("get_job", 1, 1, [this](const Json& a) { return get_job(a[0]); });
  add_page_method("upload_file", 1, 2, [this, arg](const Json& a) { return upload_file(a[0], arg(a, 1)); });
  // The closing 0 marks the first argument as the file's text for the size check;
  // import_vendors_from_csv_content does the same. The other methods leave it out.
  add_page_method(
      "upload_file_content", 1, 2,
      [this, arg](const Json& a) { return upload_file_content(a[0], arg(a, 1, "upload.xlsx")); }, 0);
  add_page_method("convert_job", 1, 1, [this](const Json& a) { return convert_job(a[0]); });
  add_page_method("notify_job", 1, 1, [this](const Json& a) { return notify_job(a[0]); });
  add_page_method("delete_job", 1, 1, [this](const Json& a) { return delete_job(a[0]); });
  add_page_method("delete_jobs", 1, 1, [this](const Json& a) { return delete_jobs(a[0]); });
  add_page_method("view_csv", 1, 1, [this](const Json& a) { return view_csv(a[0]); });
  add_page_method("get_job_status", 1, 1, [this](const Json& a) { return get_job_status(a[0]); });
  add_page_method("get_system_stats", 0, 0, [this](const Json&) { return get_system_stats(); });
  add_page_method("get_vendors", 0, 5, [this, arg](const Json& a) {
    return get_vendors(arg(a, 0, 50), arg(a, 1, 0), arg(a, 2), arg(a, 3), arg(a, 4));
  });
  add_page_method("get_vendor", 1, 2, [this, arg](const Json& a) { return get_vendor(a[0], arg(a, 1, true)); });
  add_page_method("add_vendor", 1, 1, [this](const Json& a) { return add_vendor(a[0]); });
  add_page_method("update_vendor", 2, 2, [this](const Json& a) { return update_vendor(a[0], a[1]); });
  add_page_method("delete_vendor", 1, 1, [this](const Json& a) { return delete_vendor(a[0]); });
  add_page_method("delete_vendors", 1, 1, [this](const Json& a) { return delete_vendors(a[0]); });
  add_page_method("import_vendors_from_csv", 1, 1, [this](const Json& a) { return import_vendors_from_csv(a[0]); });
  add_page_method(
      "import_vendors_from_csv_content", 1, 2,
      [this, arg](const Json& a) { return import_vendors_from_csv_content(a[0], arg(a, 1, "vendors.csv")); }, 0);
  add_page_method("export_vendors_to_csv", 1, 1, [this](const Json& a) { return export_vendors_to_csv(a[0]); });
  add_page_method("get_settings", 0, 0, [this](const Json&) { return get_settings(); });
  add_page_method("update_setting", 2, 2, [this](const Json& a) { return update_setting(a[0], a[1]); });
  add_page_method("set_debug_logging", 1, 1, [this](const Json& a) { return set_debug_logging(a[0]); });
  add_page_method("test_smtp", 1, 1, [this](const Json& a) { return test_smtp(a[0]); });
  add_page_method("open_file_dialog", 0, 2,
                  [this, arg](const Json& a) { return open_file_dialog(arg(a, 0, "Select File"), arg(a, 1)); });
  add_page_method("user_exists", 0, 0, [this](const Json&) { return user_exists(); });
  add_page_method("get_machine_id", 0, 0, [this](const Json&) { return get_machine_id(); });
  add_page_method("get_terms_of_service", 0, 0, [this](const Json&) { return get_terms_of_service(); });
  add_page_method("get_support_info", 0, 0, [this](const Json&) { return get_support_info(); });
  add_page_method("reset_password", 1, 1, [this](const Json& a) { return reset_password(a[0]); });
  add_page_method("open_folder_dialog", 0, 1,
                  [this, arg](const Json& a) { return open_folder_dialog(arg(a, 0, "Select Folder")); });
  add_page_method("save_file_dialog", 0, 2,
                  [this, arg](const Json& a) { return save_file_dialog(arg(a, 0, "Save File"), arg(a, 1)); });
  add_page_method("get_export_folder", 0, 0, [this](const Json&) { return get_export_folder(); });
  add_page_method("open_export_folder", 0, 0, [this](const Json&) { return open_export_folder(); });
  add_page_method("backup_database", 0, 1, [this, arg](const Json& a) { return backup_database(arg(a, 0)); });
  add_page_method("is_smtp_configured", 0, 0, [this](const Json&) { return is_smtp_configured(); });
  add_page_method("get_data_dir", 0, 0, [this](const Json&) { return get_data_dir(); });
  add_page_method("get_logs_dir", 0, 0, [this](const Json&) { return get_logs_dir(); });
  add_page_method("open_data_dir", 0, 0, [this](const Json&) { return open_data_dir(); });
  add_page_method("open_logs_dir", 0, 0, [this](const Json&) { return open_logs_dir(); });
  add_page_method("open_external_url", 1, 1, [this](const Json& a) { return open_external_url(a[0]); });
  add_page_method("export_email_settings", 1, 1, [this](const Json& a) { return export_email_settings(a[0]); });
  add_page_method("import_email_settings", 1, 1, [this](const Json& a) { return import_email_settings(a[0]); });
}

}  // namespace quorvane::api
