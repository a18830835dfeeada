// A password change killed with SIGKILL at each of its logged steps, while six threads keep
// changing vendors' bank numbers: a fresh start signs in with exactly one of the two
// passwords, and every stored value opens under it.
#include <gtest/gtest.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/sink.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "api/api_fixture.h"
#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"
#include "support/child_process.h"

namespace quorvane::api {
namespace {

using namespace api::testing;
namespace qt = quorvane::testing;

constexpr const char* kChildDb = "CHILD_KILL_DB";
constexpr const char* kChildStep = "CHILD_KILL_STEP";
constexpr const char* kChildPause = "CHILD_KILL_PAUSE";

const std::string kNewPassword = "the new password";
const std::string kSmtpPassword = "smtp s3cret";
constexpr int kVendors = 24;
constexpr int kJobs = 2;
constexpr int kWriters = 6;
constexpr int kTrials = 20;  // per step, in two tests of half as many (each well inside its time limit)

// The lines a password change logs on its own thread, in order (each the start of its text).
const std::vector<std::string> kSteps = {
    "Checking if user exists",      "Changing password for user",   "Validating user", "Getting user",
    "Setting crypto",               "Password change: ",            "Password changed successfully",
};

std::string csv_of(int job) { return "C,430,1000,310125,100" + std::to_string(job) + ",Acme Ltd,20250131,003,11111,2222222"; }

// In the child: when the changing thread logs the step's line, tells the parent; with
// `pause` that thread then stops for good right there, while the writers go on.
class StepSink final : public spdlog::sinks::sink {
 public:
  StepSink(std::string step, bool pause) : step_(std::move(step)), pause_(pause) {}
  void log(const spdlog::details::log_msg& msg) override {
    if (msg.thread_id != changer_.load()) return;
    if (std::string_view(msg.payload.data(), msg.payload.size()).rfind(step_, 0) != 0) return;
    if (reached_.exchange(true)) return;
    qt::signal_ready();
    if (pause_)
      for (;;) ::pause();  // until the parent's kill
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  void watch(std::size_t thread) { changer_ = thread; }

 private:
  const std::string step_;
  const bool pause_;
  std::atomic<std::size_t> changer_{0};
  std::atomic<bool> reached_{false};
};

// The parameter: the step (its index in kSteps) and the half of its trials.
class PasswordKill : public ApiFixture, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // The database every trial starts from: the account, vendors with bank numbers, converted
  // jobs and the SMTP password, all sealed under kPassword.
  void make_template() {
    sign_in();
    for (int i = 0; i < kVendors; ++i) {
      Json added = call("add_vendor", {{{"name", "Vendor " + std::to_string(i)},
                                        {"institution_number", "003"},
                                        {"transit_number", "11111"},
                                        {"account_number", std::to_string(2000000 + i)}}});
      ASSERT_EQ(added["success"], true) << added.dump();
      vendor_ids.push_back(added["vendor_id"].get<std::int64_t>());
    }
    for (int j = 0; j < kJobs; ++j) {
      core::db::NewJob job;
      job.status = "converted";
      job.csv_output = csv_of(j);
      job_ids.push_back(api->db()->jobs->insert_job(job));
    }
    ASSERT_TRUE(api->db()->settings->set_setting("smtp_password", kSmtpPassword, true));
    // One worker for the change's re-wrap against six writers: the table keeps moving under it.
    ASSERT_TRUE(api->db()->settings->set_setting("vendor_loading_threads", std::string("1")));
    api.reset();
    core::db::close_all_db_instances();
  }

  // A copy of the template for one trial.
  fs::path trial_copy(int trial) {
    const fs::path folder = root() / ("trial-" + std::to_string(trial));
    fs::create_directories(folder);
    const fs::path copy = folder / "jobs.db";
    fs::copy_file(db_path(), copy);
    for (const char* side : {"-wal", "-shm"})
      if (fs::exists(db_path().string() + side)) fs::copy_file(db_path().string() + side, copy.string() + side);
    return copy;
  }

  // What a fresh start on `file` finds.
  void expect_every_value_opens(const fs::path& file) {
    ::setenv(TEST_DB_PATH_ENV.c_str(), file.c_str(), 1);
    auto fresh = std::make_shared<Api>();
    const bool with_new = fresh->login("admin", kNewPassword)["success"] == true;
    const bool with_old = fresh->login("admin", kPassword)["success"] == true;
    ASSERT_NE(with_new, with_old) << "exactly one password signs in";
    auto& db = *fresh->db();
    const auto vendors = db.vendors->get_vendors(kVendors + 1);  // opened together on the workers
    ASSERT_EQ(vendors.size(), vendor_ids.size());
    for (const auto& vendor : vendors) {
      for (const char* field : {"account_number", "institution_number", "transit_number"})
        EXPECT_TRUE(vendor[field].is_string() && !vendor[field].get<std::string>().empty())
            << vendor["name"] << " " << field << " under the " << (with_new ? "new" : "old") << " password";
    }
    for (int j = 0; j < kJobs; ++j) EXPECT_EQ((*db.jobs->get_job(job_ids[j]))["csv_output"], csv_of(j)) << j;
    EXPECT_EQ(db.settings->get_setting("smtp_password"), kSmtpPassword);
    fresh.reset();
    core::db::close_all_db_instances();
  }

  // The child's side: signs in, starts the writers, then changes the password until the
  // step stops it or the parent's kill ends it. False in the parent.
  bool run_as_child() {
    const auto file = qt::child_variable(kChildDb);
    if (!file) return false;
    api.reset();
    core::db::close_all_db_instances();  // this thread's Database is the fixture's until then
    ::setenv(TEST_DB_PATH_ENV.c_str(), file->c_str(), 1);
    api = std::make_shared<Api>();
    EXPECT_EQ(api->login("admin", kPassword)["success"], true);
    // The sink goes on before any writer runs: a logger's sink list is not safe to change
    // while other threads log through it. It only reacts to this thread's lines.
    auto sink = std::make_shared<StepSink>(kSteps.at(std::stoul(*qt::child_variable(kChildStep))),
                                           qt::child_variable(kChildPause) == "1");
    for (const char* name : {"core.db.user_ops", "core.db.base", "core.db.rewrap"})
      utils::get_logger(name)->sinks().push_back(sink);
    sink->watch(spdlog::details::os::thread_id());
    std::atomic<int> written{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int n = 0;; ++n) {
          const int id = 1 + (w * 7 + n) % kVendors;
          const std::string account = std::to_string(3000000 + w * 100000 + n);
          // The account number alone (opened and sealed again with the stored numbers), or all three.
          Json changes = n % 2 ? Json{{"account_number", account}}
                               : Json{{"institution_number", "004"}, {"transit_number", "22222"},
                                      {"account_number", account}};
          (void)api->update_vendor(id, changes);
          written.fetch_add(1);
        }
      });
    }
    for (auto& t : writers) t.detach();  // they run until the process is killed
    EXPECT_TRUE(qt::wait_until([&] { return written.load() >= kWriters; }, std::chrono::seconds(60)));

    const Json answer = api->reset_password(kNewPassword);
    EXPECT_EQ(answer["success"], true) << answer.dump();
    for (;;) ::pause();  // the step came and went: the parent's kill is on its way
  }

  std::vector<std::int64_t> vendor_ids;
  std::vector<std::int64_t> job_ids;
};

TEST_P(PasswordKill, AKillAtTheStepLeavesEveryValueOpeningUnderThePasswordThatSignsIn) {
  if (run_as_child()) return;
  make_template();
  const std::string test = std::string("Steps/PasswordKill.") +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::size_t step = GetParam() / 2;
  for (int trial = int(GetParam() % 2) * kTrials / 2, end = trial + kTrials / 2; trial < end; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial) + " at \"" + kSteps[step] + "\"");
    const fs::path file = trial_copy(trial);
    {
      // Every other trial stops the change right after the line; the others let it run on
      // until the kill lands.
      qt::ChildTest child(test,
                          {{kChildDb, file.string()},
                           {kChildStep, std::to_string(step)},
                           {kChildPause, trial % 2 == 0 ? "1" : "0"}},
                          file.parent_path() / "child.log");
      ASSERT_TRUE(child.wait_ready(std::chrono::seconds(120))) << child.output();
      child.kill();
    }
    expect_every_value_opens(file);
    if (HasFatalFailure() || HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, PasswordKill, ::testing::Range<std::size_t>(0, 2 * kSteps.size()));

}  // namespace
}  // namespace quorvane::api
