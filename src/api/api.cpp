// Construction of the host object and its table of page methods.
#include "api/api.h"

#include <stdexcept>

#include "core/db/factory.h"
#include "core/db/file_check.h"
#include "utils/system_facts.h"
#include "utils/constants.h"
#include "utils/data_dir.h"
#include "utils/log.h"
#include "utils/machine_id.h"

namespace quorvane::api {

namespace {

bool marker_present(const std::string& name) {
  auto value = utils::system_facts().env(name);
  return value && !value->empty();
}

}  // namespace

Api::Api(bool debug) {
  utils::initialize_data_dir();
  fix_database_path();
  open_database();
  read_machine_id();
  debug_ = debug;
  set_test_mode();
  register_support_methods();
  utils::get_logger("api")->debug("Api initialized. debug={}", debug_ ? "True" : "False");
}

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

void Api::open_database() { db_ = core::db::get_db_instance(); }

void Api::read_machine_id() { machine_id_str_ = utils::get_machine_id(); }

void Api::set_test_mode() {
  try {
    test_mode_ = debug_ || marker_present(TEST_RUNNER_ENV);
  } catch (...) {
    test_mode_ = false;
  }
  // Only the test runner's marker reaches the environment: --debug must never make a
  // real run export the test placeholder payment.
  try {
    auto& facts = utils::system_facts();
    if (marker_present(TEST_RUNNER_ENV) && !facts.env(TEST_MODE_ENV)) facts.set_env(TEST_MODE_ENV, "1");
  } catch (...) {
  }
}

std::vector<std::string> Api::member_names() const {
  std::vector<std::string> names;
  names.reserve(methods_.size());
  for (const auto& [name, handler] : methods_) names.push_back(name);
  return names;
}

Api::Handler Api::member(const std::string& name) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) throw std::out_of_range(name);
  return it->second;
}

std::optional<Json> Api::current_user() const {
  std::lock_guard lock(user_mutex_);
  return current_user_;
}

void Api::register_method(const std::string& name, Handler handler) { methods_[name] = std::move(handler); }

}  // namespace quorvane::api
