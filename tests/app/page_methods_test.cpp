// Every page method of the host object called by name through the page-facing proxy with
// JSON arguments, before sign-in (the guard's exact record, and the methods that serve
// without it) and after it (each record's keys in order, the texts the page shows).
#include <gtest/gtest.h>

#include "api/api_fixture.h"
#include "api/method_frame.h"
#include "app/webview_api_proxy.h"
#include "utils/constants.h"
#include "utils/data_dir.h"

namespace quorvane::app {
namespace {

using api::Json;
using namespace api::testing;

// A value in an expected record that is only required to be there.
const Json kAny = "<any>";

// One page method, its arguments as a JSON array and the record it must answer with. Tables of
// these are walked from top to bottom: page sends the call through the proxy and expect_record
// compares the answer. The rows of a table share one host object, so a row sees what earlier rows
// have changed.
struct Case {
  std::string name;
  Json args;
  Json expected;  // keys in this order; kAny values are not compared
};

// Compares two records in two steps, first the key lists and then the values, so a failure says
// whether the shape or a single value is wrong.
void expect_record(const Json& actual, const Json& expected, const std::string& label) {
  std::vector<std::string> actual_keys, expected_keys;
  for (const auto& [key, value] : actual.items()) actual_keys.push_back(key);
  for (const auto& [key, value] : expected.items()) expected_keys.push_back(key);
  // Comparing the lists catches missing, extra and reordered keys at once. This is also the only
  // check made on a kAny entry.
  EXPECT_EQ(actual_keys, expected_keys) << label << ": " << actual.dump();
  for (const auto& [key, value] : expected.items()) {
    // A missing key has already failed above. It is skipped here because reading an absent key
    // from a const Json is not allowed.
    if (value != kAny && actual.contains(key)) {
      EXPECT_EQ(actual[key], value) << label << " key " << key;
    }
  }
}

// The 37 methods that must answer with the guard record while nobody is signed in.
// get_current_user gives the same answer but is listed apart, with the methods that can be called
// at any time.
const std::vector<std::string> kGuarded = {
    "get_jobs", "get_job", "upload_file", "upload_file_content", "convert_job", "notify_job", "delete_job",
    "delete_jobs", "view_csv", "get_job_status", "get_system_stats", "get_vendors", "get_vendor", "add_vendor",
    "update_vendor", "delete_vendor", "delete_vendors", "import_vendors_from_csv", "import_vendors_from_csv_content",
    "export_vendors_to_csv", "get_settings", "update_setting", "set_debug_logging", "test_smtp", "open_file_dialog",
    "open_folder_dialog", "save_file_dialog", "get_export_folder", "open_export_folder", "backup_database",
    "is_smtp_configured", "get_data_dir", "get_logs_dir", "open_data_dir", "open_logs_dir", "export_email_settings",
    "import_email_settings"};

// Arguments each guarded method accepts by count; before sign-in even a refused value
// (a text where a list belongs) must meet the guard first.
Json args_for(const std::string& name) {
  // A wrong number of arguments is rejected before the guard is reached, so a method that does not
  // take exactly one has to be listed in one of these two tables.
  static const std::map<std::string, Json> two = {{"update_vendor", Json::array({1, Json::object()})},
                                                  {"update_setting", Json::array({"k", "v"})}};
  // These are called with no arguments, including the dialog methods, whose arguments can be left
  // out.
  static const std::set<std::string> none = {"get_jobs", "get_system_stats", "get_vendors", "get_settings",
                                             "open_file_dialog", "open_folder_dialog", "save_file_dialog",
                                             "get_export_folder", "open_export_folder", "backup_database",
                                             "is_smtp_configured", "get_data_dir", "get_logs_dir",
                                             "open_data_dir", "open_logs_dir"};
  if (auto it = two.find(name); it != two.end()) return it->second;
  if (none.count(name)) return Json::array();
  // For methods such as delete_jobs this text is a wrong value. Getting the guard record back
  // shows that the sign-in check comes before the check of the value.
  return Json::array({"not-a-list"});
}

class PageMethodsTest : public ApiFixture {
 protected:
  void SetUp() override {
    // The base fixture has to run first, since the proxy is built around its api object.
    ApiFixture::SetUp();
    proxy = std::make_shared<WebviewApiProxy>(api);
  }
  // Goes by name through the proxy, so looking up the method and counting its arguments are part
  // of each call. Rejected calls arrive here as exceptions.
  Json page(const std::string& name, Json args = Json::array()) { return proxy->call(name, args); }

  std::shared_ptr<WebviewApiProxy> proxy;
};

TEST_F(PageMethodsTest, ExposesExactlyTheFortySixPublicMethods) {
  std::vector<std::string> expected = kGuarded;
  for (const char* name : {"login", "logout", "get_current_user", "user_exists", "reset_password", "get_machine_id",
                           "get_terms_of_service", "get_support_info", "open_external_url"}) {
    expected.push_back(name);
  }
  // The proxy is expected to list its names in sorted order, and the vectors are compared position
  // by position.
  std::sort(expected.begin(), expected.end());
  // 37 guarded names and the 9 added above. The count guards the expected list itself, so a name
  // dropped from the table is noticed here first.
  EXPECT_EQ(expected.size(), 46u);
  EXPECT_EQ(proxy->names(), expected);
  // Names with a leading underscore are refused as unknown, so the page cannot reach the host's
  // internal helpers.
  EXPECT_THROW(page("_clean_for_json"), AttributeError);
  EXPECT_THROW(page("_create_file_dialog"), AttributeError);
  // A wrong number of arguments never reaches the method: the bridge rejects the call.
  EXPECT_THROW(page("get_job", Json::array()), api::ArgumentCountError);
  // Too many arguments are refused just like too few; elsewhere this method is called with none
  // and with three.
  EXPECT_THROW(page("get_jobs", Json::array({1, 2, 3, 4, 5, 6})), api::ArgumentCountError);
}

TEST_F(PageMethodsTest, BeforeSignInGuardedMethodsAnswerOnlyTheGuardRecord) {
  const Json guard = Json::parse(R"({"success":false,"error":"Not authenticated"})");
  // Full equality, so a guarded answer may not carry any further key.
  for (const auto& name : kGuarded) EXPECT_EQ(page(name, args_for(name)), guard) << name;
  // No dialog was requested and no folder opened, so the guard stops these methods before they act
  // and not just before they answer.
  EXPECT_TRUE(dialogs->requests.empty());
  EXPECT_TRUE(launcher->folders.empty());
  EXPECT_FALSE(fs::exists(exports() / "x"));

  // These answer without a session. The five-character password is one short of the minimum, so no
  // account comes into being. The link is passed with spaces around it, and signing out while
  // nobody is signed in still succeeds.
  const std::vector<Case> open = {
      {"get_current_user", Json::array(), guard},
      {"login", Json::array({"admin", "whatever"}), {{"success", false}, {"error", "Invalid credentials"}}},
      {"user_exists", Json::array(), {{"success", true}, {"user_exists", false}}},
      {"reset_password", Json::array({"12345"}), {{"success", false}, {"error", "Password must be at least 6 characters"}}},
      {"get_machine_id", Json::array(), {{"success", true}, {"machine_id", api->machine_id_str()}}},
      {"get_terms_of_service", Json::array(), {{"success", true}, {"content", kAny}, {"support_email", kAny}}},
      {"get_support_info", Json::array(),
       {{"success", true}, {"support_email", kAny}, {"machine_id", kAny}, {"app_name", "Quorvane"},
        {"app_version", "2.07.1"}, {"cpu_count", kAny}, {"default_vendor_threads", kAny}}},
      {"open_external_url", Json::array({"  https://example.com/help  "}), {{"success", true}}},
      {"logout", Json::array(), {{"success", true}, {"message", "You are signed out. The exported EFT files were removed from the export folder."}, {"removed_files", kAny}, {"files_left", 0}}},
  };
  // The walk in order includes exactly one failed login, which the attempt count below relies on.
  for (const auto& c : open) expect_record(page(c.name, c.args), c.expected, c.name);
  // The link arrives trimmed, and it is the only one that was opened.
  EXPECT_EQ(launcher->links, std::vector<std::string>{"https://example.com/help"});
  EXPECT_EQ(api->failed_login_attempts(), 1);  // no account yet: a wrong password all the same
}

TEST_F(PageMethodsTest, AfterSignInEachMethodAnswersItsRecord) {
  sign_in();
  // This file is never created, so the upload and import rows that use it must report a failure.
  const std::string missing = (root() / "missing.csv").string();
  // Both paths are read from the same helpers the program has, so the expected texts follow the
  // test's own data folder.
  const std::string data_dir = utils::get_data_dir();
  const std::string logs_dir = utils::get_logs_dir();
  // Several rows depend on details of the input. get_jobs returns limit and offset as they were
  // passed, here as text. "QUI" has three characters where Base64 needs groups of four. In
  // delete_jobs true, "abc" and null are no ids, while "7", 8 and 9.0 are, though no such job
  // exists. notify_job complains about SMTP before it looks for the job. Setting smtp_valid alone
  // does not make SMTP count as configured, and the second set_debug_logging row puts the normal
  // levels back.
  const std::vector<Case> cases = {
      {"get_current_user", Json::array(), {{"success", true}, {"user", {{"username", "admin"}}}}},
      {"login", Json::array({"admin", "wrong"}), {{"success", false}, {"error", "Invalid credentials"}}},
      {"user_exists", Json::array(), {{"success", true}, {"user_exists", true}}},
      {"reset_password", Json::array({" abc "}), {{"success", false}, {"error", "Password must be at least 6 characters"}}},
      {"get_jobs", Json::array(),
       {{"success", true}, {"data", Json::array()}, {"total_count", 0}, {"limit", 12}, {"offset", 0}}},
      {"get_jobs", Json::array({"5", "0", "april"}),
       {{"success", true}, {"data", Json::array()}, {"total_count", 0}, {"limit", "5"}, {"offset", "0"}}},
      {"get_job", Json::array({999}), {{"success", false}, {"error", "Job not found"}}},
      {"upload_file", Json::array({"   "}),
       {{"success", false}, {"error", "Invalid file path"}, {"message", "Invalid file path"}, {"job_id", nullptr}}},
      {"upload_file", Json::array({missing}),
       {{"success", false}, {"error", "File not found: " + missing}, {"message", "File not found: " + missing},
        {"job_id", nullptr}}},
      {"upload_file_content", Json::array({""}), {{"success", false}, {"error", "Invalid file content"}, {"job_id", nullptr}}},
      {"upload_file_content", Json::array({"QUI"}), {{"success", false}, {"error", "Incorrect padding"}}},
      {"convert_job", Json::array({999}),
       {{"success", false}, {"message", "Job with ID 999 not found."}, {"status", nullptr}}},
      {"notify_job", Json::array({999}),
       {{"success", false},
        {"message", "SMTP is not configured or validation failed. Please configure SMTP in Settings."},
        {"status", "failed"},
        {"failed_vendors", Json::array()}}},
      {"delete_job", Json::array({999}), {{"success", false}, {"message", "Job with ID 999 not found."}}},
      {"delete_jobs", Json::array({"7"}), {{"success", false}, {"error", "job_ids must be a list"}}},
      {"delete_jobs", Json::array({Json::array({true, "abc", nullptr})}),
       {{"success", false}, {"error", "No valid job IDs provided"}}},
      {"delete_jobs", Json::array({Json::array({"7", 8, 9.0})}),
       {{"success", false}, {"message", "No jobs deleted"}, {"deleted_count", 0}}},
      {"view_csv", Json::array({"abc"}), {{"success", false}, {"error", "Invalid job ID"}, {"message", "Invalid job ID"}}},
      {"view_csv", Json::array({"7"}), {{"success", false}, {"error", "Job not found"}, {"message", "Job not found"}}},
      {"get_job_status", Json::array({"abc"}), {{"success", false}, {"error", "Invalid job ID"}}},
      {"get_job_status", Json::array({12}), {{"success", false}, {"error", "Job not found"}}},
      {"get_system_stats", Json::array(),
       {{"success", true},
        {"data", {{"total_jobs", 0}, {"total_vendors", 0}, {"payments_processed_total", 0}, {"time_saved_seconds", 0}}}}},
      {"get_vendors", Json::array(),
       {{"success", true}, {"data", Json::array()}, {"total_count", 0}, {"limit", 50}, {"offset", 0}}},
      {"get_vendor", Json::array({999}), {{"success", false}, {"error", "Vendor not found"}}},
      {"add_vendor", Json::array({Json::object()}), {{"success", false}, {"message", kAny}, {"vendor_id", nullptr}}},
      {"add_vendor", Json::array({nullptr}), {{"success", false}, {"error", kAny}}},
      {"update_vendor", Json::array({999, {{"notes", "x"}}}),
       {{"success", false}, {"message", "Vendor with ID 999 not found."}}},
      {"delete_vendor", Json::array({999}), {{"success", false}, {"message", "Vendor with ID 999 not found."}}},
      {"delete_vendors", Json::array({Json::array()}), {{"success", false}, {"message", "No vendors selected for deletion."}}},
      {"import_vendors_from_csv", Json::array({missing}),
       {{"success", false}, {"message", kAny}, {"imported_count", 0}, {"stats", kAny}}},
      {"import_vendors_from_csv_content", Json::array({nullptr}), {{"success", false}, {"error", "Invalid CSV content"}}},
      {"export_vendors_to_csv", Json::array({(root() / "v.csv").string()}),
       {{"success", false}, {"message", "No vendors to export."}}},
      {"get_settings", Json::array(), {{"success", true}, {"data", kAny}}},
      {"update_setting", Json::array({"smtp_valid", "true"}), {{"success", true}, {"message", "Setting updated successfully"}}},
      {"set_debug_logging", Json::array({" Yes "}),
       {{"success", true}, {"debug_logging", "true"}, {"file_level", "DEBUG"}, {"stream_level", "DEBUG"}}},
      {"set_debug_logging", Json::array({"off"}),
       {{"success", true}, {"debug_logging", "false"}, {"file_level", "WARNING"}, {"stream_level", "INFO"}}},
      {"test_smtp", Json::array({nullptr}), {{"success", false}, {"message", "SMTP server is required."}}},
      {"test_smtp", Json::array({{{"server", "mail.example"}}}), {{"success", false}, {"message", "SMTP port is required."}}},
      {"open_file_dialog", Json::array(), {{"success", true}, {"file_path", ""}}},
      {"open_folder_dialog", Json::array(), {{"success", true}, {"folder_path", ""}}},
      {"save_file_dialog", Json::array(), {{"success", true}, {"file_path", ""}}},
      {"get_export_folder", Json::array(), {{"success", true}, {"folder", exports().string()}}},
      {"open_export_folder", Json::array(),
       {{"success", true}, {"message", "Opened export folder (simulated): " + exports().string()}}},
      {"backup_database", Json::array(), {{"success", true}, {"message", "Backup created"}, {"backup_path", kAny}}},
      {"is_smtp_configured", Json::array(), {{"success", true}, {"configured", false}}},
      {"get_data_dir", Json::array(), {{"success", true}, {"path", data_dir}}},
      {"get_logs_dir", Json::array(), {{"success", true}, {"path", logs_dir}}},
      {"open_data_dir", Json::array(), {{"success", true}, {"message", "Opened data directory (simulated): " + data_dir}}},
      {"open_logs_dir", Json::array(), {{"success", true}, {"message", "Opened logs directory (simulated): " + logs_dir}}},
      {"open_external_url", Json::array({"   "}), {{"success", false}, {"error", "Missing URL"}}},
      {"open_external_url", Json::array({"file:///etc/passwd"}),
       {{"success", false}, {"error", "Only http, https and mailto links can be opened"}}},
      {"export_email_settings", Json::array({"   "}), {{"success", false}, {"error", "Invalid file path"}}},
      {"import_email_settings", Json::array({"   "}), {{"success", false}, {"error", "Settings file not found"}}},
      {"get_machine_id", Json::array(), {{"success", true}, {"machine_id", api->machine_id_str()}}},
      {"get_terms_of_service", Json::array(),
       {{"success", true}, {"content", utils::constants::TERMS_OF_SERVICE}, {"support_email", utils::constants::SUPPORT_EMAIL}}},
      {"get_support_info", Json::array(),
       {{"success", true}, {"support_email", kAny}, {"machine_id", api->machine_id_str()}, {"app_name", "Quorvane"},
        {"app_version", "2.07.1"}, {"cpu_count", kAny}, {"default_vendor_threads", kAny}}},
  };
  // A set, because methods such as get_jobs have several rows and must count once.
  std::set<std::string> covered;
  for (const auto& c : cases) {
    // The arguments are part of the label, since the name alone would not tell two rows of one
    // method apart.
    expect_record(page(c.name, c.args), c.expected, c.name + " " + c.args.dump());
    covered.insert(c.name);
  }
  // The settings the page sees: defaults as text, and no SMTP password in clear.
  Json settings = page("get_settings")["data"];
  // Settings reach the page as text, so the port is compared with a string and not a number.
  EXPECT_EQ(settings["smtp_port"], "587");
  EXPECT_EQ(settings["smtp_security"], "tls");
  // The user name is given under two keys, which must agree.
  EXPECT_EQ(settings["smtp_username"], settings["smtp_user"]);
  EXPECT_EQ(settings["smtp_password"], "");
  // As the password field is blank for the page, this flag is how it can tell whether one is
  // stored.
  EXPECT_EQ(settings["smtp_password_set"], false);

  // Called after the table and the settings check, because both need the session that this ends.
  expect_record(page("logout"), {{"success", true}, {"message", "You are signed out. The exported EFT files were removed from the export folder."}, {"removed_files", kAny}, {"files_left", 0}}, "logout");
  covered.insert("logout");
  // Each public method must have been called at least once while signed in. A method added to the
  // host needs a row above as well as a new count.
  EXPECT_EQ(covered.size(), 46u);
  const Json guard = Json::parse(R"({"success":false,"error":"Not authenticated"})");
  // Signing out must bring back the same answer as before the first sign-in, with nothing left
  // open by the calls above.
  for (const auto& name : kGuarded) EXPECT_EQ(page(name, args_for(name)), guard) << name << " after sign-out";
  // Checked separately because kGuarded does not contain it.
  EXPECT_EQ(page("get_current_user"), guard);
}

}  // namespace
}  // namespace quorvane::app
