// Settings saved through the page, the payments counter and the figures, the job-status
// progress table, and the debug switch's levels.
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "core/db/db_test_support.h"
#include "core/db/job_ops.h"
#include "core/db/settings_ops.h"
#include "utils/log.h"

namespace quorvane::api {
namespace {

using namespace api::testing;

// Drives the page methods through call() in a signed-in session, then compares the JSON answer
// with what the settings, the job rows or the loggers hold afterwards. stored() reads the settings
// repository directly, so a test can tell a value that was saved from one that was only reported.
// The table-driven tests run their cases in order against one database, so what a case leaves
// behind is still there when the next one starts.
class SettingsAndStatusTest : public ApiFixture {
 protected:
  std::optional<std::string> stored(const std::string& key) { return api->db()->settings->get_setting(key); }
};

TEST_F(SettingsAndStatusTest, TheProcessedPaymentsCounterAndItsFigures) {
  sign_in();
  struct Case {
    std::optional<std::string> counter;
    std::int64_t processed;
    std::optional<std::string> after;
  };
  // A missing or blank counter counts as 0 and is written back as "0". A padded " 7 " is read as 7
  // but keeps its blanks in the row, while "4.5" and "abc" count as 0 and stay stored as they
  // were. For "40" the time saved is 40 * 15 = 600 seconds.
  const std::vector<Case> cases = {
      {std::nullopt, 0, "0"}, {"  ", 0, "0"}, {"40", 40, "40"}, {" 7 ", 7, " 7 "}, {"4.5", 0, "4.5"}, {"abc", 0, "abc"}};
  for (const auto& c : cases) {
    // An absent row and a blank one are separate cases, so nullopt deletes the row instead of
    // storing empty text.
    if (c.counter) api->db()->settings->set_setting("payments_processed_total", *c.counter);
    else api->db()->settings->delete_setting("payments_processed_total");
    Json data = call("get_system_stats")["data"];
    EXPECT_EQ(data["payments_processed_total"], c.processed) << c.counter.value_or("<none>");
    EXPECT_EQ(data["time_saved_seconds"], c.processed * 15);
    EXPECT_EQ(stored("payments_processed_total"), c.after);
  }
  // The JSON number 0 is stored as the text "0". The last case left "abc" in the row, so the write
  // shows.
  EXPECT_EQ(call("update_setting", {"payments_processed_total", 0})["success"], true);
  EXPECT_EQ(stored("payments_processed_total"), "0");
}

// The mode the SMTP test runs with, as its request line shows it: trimmed (Unicode blanks
// too) and lower-cased with full Unicode rules; anything but "ssl" and "tls" is "tls".
TEST_F(SettingsAndStatusTest, TheSmtpTestReadsItsSecurityModeTrimmedAndLowerCased) {
  sign_in();
  for (const auto& [given, tested] : std::vector<std::pair<std::string, std::string>>{
           {" SSL ", "ssl"}, {"\u3000Tls\u00a0", "tls"}, {"ÀB", "tls"}, {"none", "tls"}}) {
    // A new capture for each mode: "tls" is expected more than once, and a request line left from
    // an earlier round would satisfy the check.
    quorvane::testing::LogCapture capture({"api"});
    // No server: the test answers at once, after the request line.
    EXPECT_EQ(call("test_smtp", {{{"smtp_server", ""}, {"smtp_port", 25}, {"smtp_security", given}}}),
              (Json{{"success", false}, {"message", "SMTP server is required."}}))
        << given;
    EXPECT_TRUE(capture.contains("api", spdlog::level::info, "'smtp_security': '" + tested + "'"))
        << given << ": " << ::testing::PrintToString(capture.messages("api"));
  }
}

TEST_F(SettingsAndStatusTest, SavedSettingsAreMappedNormalisedAndTheSecretsKept) {
  sign_in();
  const Json ok{{"success", true}, {"message", "Setting updated successfully"}};
  EXPECT_EQ(call("update_setting", {"server", "mail.example"}), ok);
  EXPECT_EQ(stored("smtp_server"), "mail.example");
  EXPECT_EQ(call("update_setting", {"smtp_security", "none"}), ok);
  EXPECT_EQ(stored("smtp_security"), "tls");
  // The answer is the usual success even though "true" is not kept, so only the stored row shows
  // what happened.
  EXPECT_EQ(call("update_setting", {"smtp_valid", "true"}), ok);
  EXPECT_EQ(stored("smtp_valid"), "false");  // only a passed test opens it (the server change closed it)
  EXPECT_EQ(call("update_setting", {"password", "first secret"}), ok);
  // Empty text, null and a row of bullets all mean "leave the password alone". get_settings hands
  // out an empty password, so a page that sends that value back must not wipe the stored one.
  for (const Json& unchanged : {Json(""), Json(nullptr), Json("\u2022\u2022\u2022\u2022\u2022\u2022")}) {
    EXPECT_EQ(call("update_setting", {"password", unchanged}), ok);
    EXPECT_EQ(stored("smtp_password"), "first secret") << unchanged.dump();
  }
  Json settings = call("get_settings")["data"];
  EXPECT_EQ(settings["smtp_password"], "");
  // The flag tells the page that a password exists without giving it away.
  EXPECT_EQ(settings["smtp_password_set"], true);
  // The row is sealed: the clear password is nowhere in the database file's value column.
  auto row = api->db()->execute_query("SELECT value, encrypted FROM settings WHERE key = 'smtp_password'").fetchone();
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE((*row)[0].is_null());
  EXPECT_EQ((*row)[1].as_int(), 1);
}

TEST_F(SettingsAndStatusTest, JobStatusReportsTheProgressOfItsStatus) {
  sign_in();
  struct Case {
    std::string status;
    std::string reported;
    int percentage;
  };
  // The percentage depends on the status alone and does not follow a single rising line: "failed"
  // drops to 0, while "notification_failed" reports 50, below the 100 of "converted". A job
  // inserted with an empty status is reported as "uploaded" at 10.
  const std::vector<Case> cases = {{"uploaded", "uploaded", 10},          {"pending", "pending", 25},
                                   {"validation_failed", "validation_failed", 60},
                                   {"missing_vendors", "missing_vendors", 60}, {"converted", "converted", 100},
                                   {"notified", "notified", 100},          {"failed", "failed", 0},
                                   {"notification_failed", "notification_failed", 50},
                                   {"", "uploaded", 10}};
  for (const auto& c : cases) {
    core::db::NewJob job;
    job.status = c.status;
    auto id = api->db()->jobs->insert_job(job);
    // The id goes in as text and comes back as a number. Comparing the whole object also catches
    // an extra or missing field.
    EXPECT_EQ(call("get_job_status", {std::to_string(id)}),
              (Json{{"success", true},
                    {"data", {{"id", id}, {"status", c.reported}, {"progress", {{"percentage", c.percentage}}}}}}))
        << c.status;
  }
  EXPECT_EQ(call("get_job_status", {true}), (Json{{"success", false}, {"error", "Invalid job ID"}}));  // never job 1
}

TEST_F(SettingsAndStatusTest, TheDebugSwitchSetsTheLevelsAndStoresNothing) {
  sign_in();
  const auto before = stored("debug_logging");
  struct Case {
    Json enabled;
    bool on;
  };
  // Text turns the switch on only as "true", "on" or "yes", whatever its case and outer blanks;
  // the number 1 and true do so too. Near misses such as "y" and "2" turn it off, as do null and
  // empty text.
  const std::vector<Case> cases = {{"TRUE", true}, {"on", true},   {" Yes ", true},  {1, true},    {true, true},
                                   {"off", false}, {"y", false},   {"2", false},     {0, false},   {false, false},
                                   {nullptr, false}, {"", false}};
  auto webview_logger = utils::get_logger(WEBVIEW_LOGGER);
  for (const auto& c : cases) {
    Json answer = call("set_debug_logging", {c.enabled});
    EXPECT_EQ(answer["debug_logging"], c.on ? "true" : "false") << c.enabled.dump();
    EXPECT_EQ(utils::root_level(), c.on ? spdlog::level::debug : spdlog::level::info) << c.enabled.dump();
    // Switched off, this logger rests at warn while the root rests at info, so its level has to be
    // set on its own.
    EXPECT_EQ(webview_logger->level(), c.on ? spdlog::level::debug : spdlog::level::warn);
  }
  EXPECT_EQ(stored("debug_logging"), before);
  // The root level outlives the fixture, and a failed EXPECT does not end the loop, so info is
  // restored here for the tests that follow.
  utils::set_root_level(spdlog::level::info);
}

}  // namespace
}  // namespace quorvane::api
