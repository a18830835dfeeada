// The host object the page reaches: built once at start-up on the data folder and the
// database, with a table of the page methods by name.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/json.h"
#include "core/db/base.h"

namespace quorvane::api {

// The marker variable an automated test runner sets while a test runs.
inline const std::string TEST_RUNNER_ENV = "QUORVANE_TEST_RUNNER";
// Read by the conversion engine and the folder-opening calls; set by the construction
// when the test runner's marker is present.
inline const std::string TEST_MODE_ENV = "QUORVANE_TEST_MODE";
// Replaces the database path in the data folder when set and not empty.
inline const std::string TEST_DB_PATH_ENV = "QUORVANE_TEST_DB_PATH";

class Api {
 public:
  // One page method: the page's arguments (a JSON array) in, the result record out.
  using Handler = std::function<Json(const Json& args)>;

  // Prepares the data folder, fixes the database path, opens the database and reads the
  // machine identifier; errors of these steps leave the constructor.
  explicit Api(bool debug = false);
  ~Api() = default;
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The names of the registered page methods, in ascending code-point order.
  std::vector<std::string> member_names() const;
  // The handler under `name`; throws std::out_of_range with the name when there is none.
  Handler member(const std::string& name) const;

  bool debug() const { return debug_; }
  // The one database object of the run, shared by every page thread.
  const std::shared_ptr<core::db::Database>& db() const { return db_; }
  const std::string& machine_id_str() const { return machine_id_str_; }
  // Whether the payments logic runs in test mode (--debug or the test runner's marker).
  bool test_mode() const { return test_mode_; }
  int failed_login_attempts() const { return failed_login_attempts_.load(); }
  int rate_limit_threshold() const { return rate_limit_threshold_; }
  std::optional<Json> current_user() const;

  // Page methods that serve before sign-in.
  Json get_machine_id();
  Json get_terms_of_service();
  Json get_support_info();

 protected:
  // Adds a page method. Only during construction: the table is read without a lock after.
  void register_method(const std::string& name, Handler handler);

 private:
  void fix_database_path();
  void open_database();
  void read_machine_id();
  void set_test_mode();
  void register_support_methods();

  std::shared_ptr<core::db::Database> db_;  // opened at construction, kept for the whole run
  std::map<std::string, Handler> methods_;  // page methods by name; complete once constructed
  bool debug_ = false;                      // the constructor argument, unchanged
  std::string machine_id_str_;              // read once at construction, never refreshed
  bool test_mode_ = false;                  // handed to the payments logic
  mutable std::mutex user_mutex_;
  std::optional<Json> current_user_;        // guarded by user_mutex_; empty while nobody is signed in
  std::atomic<int> failed_login_attempts_{0};  // wrong passwords since construction or the last sign-in
  const int rate_limit_threshold_ = 100;       // sign-in is refused once the counter reaches it
  std::mutex placeholder_mutex_;
  std::map<std::int64_t, Json> placeholder_jobs_;  // guarded by placeholder_mutex_; only grows
};

}  // namespace quorvane::api
