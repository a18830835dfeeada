// Construction of the host object and its page methods that serve before sign-in.
#include "api/api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "api/method_frame.h"
#include "support/test_env.h"
#include "utils/constants.h"
#include "utils/log.h"
#include "utils/worker_pool.h"
#include "core/db/base.h"
#include "core/db/settings_ops.h"
#include "core/db/factory.h"

namespace quorvane::api {
namespace {

namespace fs = std::filesystem;
namespace constants = utils::constants;
using quorvane::testing::read_file;
using quorvane::testing::write_file;

// Adds nothing to its base: each test builds its own Api, since the environment, the stored
// settings or the log outputs must be in place before the constructor runs.
class ApiTest : public quorvane::testing::QuorvaneTest {};

TEST_F(ApiTest, DatabasePathIsTheOverrideWhenSetAndNotEmpty) {
  const std::string in_data_folder = (data_dir() / "db" / "prod-jobs.db").string();
  struct Case {
    std::optional<std::string> override_value;
    std::string expected;
  };
  // An empty override counts as no override, so the first two rows expect the same path in the
  // data folder.
  const std::vector<Case> cases = {
      {std::nullopt, in_data_folder},
      {"", in_data_folder},
      {(root() / "elsewhere" / "test.db").string(), (root() / "elsewhere" / "test.db").string()},
      {"relative/jobs.db", "relative/jobs.db"},  // used as given: not made absolute, no folder made
  };
  for (const auto& c : cases) {
    // The two branches keep "unset" and "set but empty" apart; the overwrite flag 1 replaces the
    // value that the previous case left.
    if (c.override_value) ::setenv(TEST_DB_PATH_ENV.c_str(), c.override_value->c_str(), 1);
    else ::unsetenv(TEST_DB_PATH_ENV.c_str());
    // Clears the path held from the previous case, so the value checked below has to come from
    // this construction.
    constants::set_DB_PATH(std::nullopt);
    Api api;
    EXPECT_EQ(constants::DB_PATH(), c.expected) << c.override_value.value_or("<unset>");
  }
  // Checked once after all cases: the data folder's own subfolders exist, while naming an override
  // path created no parent folder for it.
  EXPECT_TRUE(fs::is_directory(data_dir() / "db"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "logs"));
  EXPECT_FALSE(fs::exists(root() / "elsewhere"));
}

TEST_F(ApiTest, TheWorkerPoolTakesTheStoredThreadCount) {
  using utils::WorkerPool;
  { Api first; }  // makes the database
  auto db = core::db::get_db_instance();
  const struct {
    std::optional<std::string> stored;
    std::size_t threads;
  } cases[] = {{"3", 3}, {"1", 1}, {"0", WorkerPool::default_threads()}, {"many", WorkerPool::default_threads()},
               {std::nullopt, WorkerPool::default_threads()}};
  // The thread count is read at construction, so each case stores its value first. From the second
  // case on a shared pool already exists, so a changed count makes configure_shared replace it:
  // after "3", the stored "1" yields a new pool of one thread. Text that is no number falls back
  // to the default, as "0" does.
  for (const auto& c : cases) {
    if (c.stored) {
      db->settings->set_setting("vendor_loading_threads", *c.stored);
    } else {
      // The row must go, because the previous case left "many" in it and would hide the absent
      // case.
      db->settings->delete_setting("vendor_loading_threads");
    }
    Api api;
    // shared() is called anew each time; a reference kept from an earlier case would still show
    // the old pool's size.
    EXPECT_EQ(WorkerPool::shared().thread_count(), c.threads) << c.stored.value_or("<absent>");
  }
}

TEST_F(ApiTest, TestModeFollowsDebugOrTheRunnerMarkerButOnlyTheMarkerSetsTheVariable) {
  struct Case {
    bool debug;
    std::optional<std::string> marker;
    std::optional<std::string> mode_before;
    bool test_mode;
    std::optional<std::string> mode_after;
  };
  // An empty marker counts as none, and the mode variable alone, even at "1", does not turn test
  // mode on.
  const std::vector<Case> cases = {
      {false, std::nullopt, std::nullopt, false, std::nullopt},
      {true, std::nullopt, std::nullopt, true, std::nullopt},  // --debug alone never exports test data
      {false, "1", std::nullopt, true, "1"},
      {true, "1", "0", true, "0"},  // an existing value stays, even "0"
      {false, "1", "", true, ""},
      {false, "", std::nullopt, false, std::nullopt},
      {false, std::nullopt, "1", false, "1"},
  };
  for (const auto& c : cases) {
    // A fresh fake environment per case, so a variable set by one construction cannot reach the
    // next.
    auto facts = install_fake_system();
    if (c.marker) facts->environment[TEST_RUNNER_ENV] = *c.marker;
    if (c.mode_before) facts->environment[TEST_MODE_ENV] = *c.mode_before;
    Api api(c.debug);
    EXPECT_EQ(api.debug(), c.debug);
    EXPECT_EQ(api.test_mode(), c.test_mode) << c.debug << " " << c.marker.value_or("<unset>");
    // Compared as optionals, so a variable that was never set differs from one set to an empty
    // text.
    EXPECT_EQ(facts->env(TEST_MODE_ENV), c.mode_after) << c.debug << " " << c.marker.value_or("<unset>");
  }
}

TEST_F(ApiTest, StartsSignedOutWithAnEmptyFailedLoginCounterAndLogsAtDebug) {
  auto log = root() / "log.txt";
  utils::remove_all_outputs();
  // The file takes every level from trace up, which leaves the root level below to decide whether
  // debug lines get through.
  utils::add_file_output(log, spdlog::level::trace);
  utils::set_root_level(spdlog::level::debug);
  {
    Api api(true);
    EXPECT_EQ(api.current_user(), std::nullopt);
    EXPECT_EQ(api.failed_login_attempts(), 0);
    EXPECT_EQ(api.rate_limit_threshold(), 100);
    Api quiet(false);
  }
  // Flushed before reading, or buffered lines could be absent from the file.
  utils::flush_logs();
  utils::remove_all_outputs();
  std::string text = read_file(log);
  EXPECT_NE(text.find("] DEBUG api: Api initialized. debug=True\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] DEBUG api: Api initialized. debug=False\n"), std::string::npos) << text;
}

TEST_F(ApiTest, ConstructionFailsWhenTheDataFolderCannotBePrepared) {
  // A regular file at this path keeps a directory of the same name from being created.
  write_file(data_dir() / "db", "a file where the db folder belongs");
  EXPECT_THROW(Api api, std::exception);
}

TEST_F(ApiTest, MethodTableListsThePageMethodsAndChecksTheirArgumentCount) {
  Api api;
  auto names = api.member_names();
  // An exact count: adding or removing a page method means changing this number too.
  EXPECT_EQ(names.size(), 46u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // An accessor of the C++ class is not reachable by name; the lookup itself throws, before any
  // arguments are given.
  EXPECT_THROW(api.member("debug"), std::out_of_range);
  try {
    api.member("get_support_info")(Json::array({1}));
    ADD_FAILURE() << "an extra argument reached the method";
  } catch (const ArgumentCountError& e) {
    EXPECT_STREQ(e.what(), "get_support_info() takes 0 positional arguments but 1 was given");
  }
}

TEST_F(ApiTest, SupportCallsAnswerTheirRecordsWithKeysInOrder) {
  Api api;
  unsigned cpus = std::thread::hardware_concurrency();
  Json info = api.member("get_support_info")(Json::array());
  // Collected by iteration because the order matters: sorted keys would start with "app_name", not
  // "success".
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "support_email", "machine_id", "app_name", "app_version",
                                            "cpu_count", "default_vendor_threads"}));
  EXPECT_EQ(info["success"], true);
  EXPECT_EQ(info["support_email"], constants::SUPPORT_EMAIL);
  EXPECT_EQ(info["machine_id"], api.machine_id_str());
  EXPECT_EQ(info["app_name"], "Quorvane");
  EXPECT_EQ(info["app_version"], "2.07.1");
  // hardware_concurrency() may return 0 when the count is unknown, and the checks below need a
  // real number.
  ASSERT_GT(cpus, 0u);
  EXPECT_EQ(info["cpu_count"], cpus);
  // Agrees with WorkerPool::default_threads(): 8 cores give 7, and 2 cores give 1 under either
  // condition.
  EXPECT_EQ(info["default_vendor_threads"], cpus > 1 ? cpus - 1 : 1u);

  EXPECT_EQ(api.member("get_terms_of_service")(Json::array()),
            (Json{{"success", true}, {"content", constants::TERMS_OF_SERVICE}, {"support_email", constants::SUPPORT_EMAIL}}));
  EXPECT_EQ(api.member("get_machine_id")(Json::array()), (Json{{"success", true}, {"machine_id", api.machine_id_str()}}));
  EXPECT_EQ(api.get_machine_id(), api.get_machine_id());
}

TEST(MethodFrame, ErrorsBecomeTheTwoKeyFailureRecordAndArgumentCountsAreChecked) {
  // The lambda names its return type because a body that only throws would otherwise deduce void.
  EXPECT_EQ(catch_all([]() -> Json { throw std::runtime_error("Failed to get jobs: Failed to execute query: locked"); }),
            Json::parse(R"({"success":false,"error":"Failed to get jobs: Failed to execute query: locked"})"));
  // A thrown value that is no std::exception carries no message, so the record keeps its error key
  // with an empty text.
  EXPECT_EQ(catch_all([]() -> Json { throw 7; }), Json::parse(R"({"success":false,"error":""})"));
  EXPECT_EQ(catch_all([] { return Json{{"success", true}}; }), Json::parse(R"({"success":true})"));

  struct Case {
    std::size_t given, min, max;
    std::string error;  // empty when accepted
  };
  // Equal bounds give the "takes N" wording and different ones "takes from N to M"; the noun is
  // singular for a fixed count of 1.
  const std::vector<Case> cases = {
      {0, 0, 0, ""},
      {2, 0, 5, ""},
      {0, 1, 1, "m() takes 1 positional argument but 0 were given"},
      {3, 1, 2, "m() takes from 1 to 2 positional arguments but 3 were given"},
      {6, 0, 5, "m() takes from 0 to 5 positional arguments but 6 were given"},
  };
  for (const auto& c : cases) {
    Json args = Json::array();
    for (std::size_t i = 0; i < c.given; ++i) args.push_back(i);
    try {
      check_argument_count("m", args, c.min, c.max);
      // Reached when the count was accepted, so a row that expects a refusal fails here instead of
      // passing silently.
      EXPECT_EQ(c.error, "");
    } catch (const ArgumentCountError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  EXPECT_EQ(argument(Json::array({1, "x"}), 1), "x");
  // Index 3 is past the one-element list, so the fallback 12 is returned; without a fallback, as
  // below, the result is null.
  EXPECT_EQ(argument(Json::array({1}), 3, 12), 12);
  EXPECT_TRUE(argument(Json::array(), 0).is_null());
}

}  // namespace
}  // namespace quorvane::api
