// The host object behind the real page bridge in the real window (each test runs again
// in a child under xvfb-run): a page signs in, imports a vendor, uploads a workbook as
// Base64 and converts it, and the export file lands in the export folder.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "api/api_fixture.h"
#include "app/native_dialogs.h"
#include "app/webview_api_proxy.h"
#include "core/convert.h"
#include "platform/webview/dialogs.h"
#include "platform/webview/window.h"
#include "support/child_process.h"
#include "support/convert_fixtures.h"

namespace quorvane::app {
namespace {

using api::Json;
using namespace api::testing;
using quorvane::testing::PaymentReport;
using quorvane::testing::read_file;
using quorvane::testing::run_command;
using quorvane::testing::write_file;
namespace webview = platform::webview;

// Loads generated HTML pages into a real window, lets their scripts call the host object and
// checks the JSON they send back through "report". ReportingHost stands in front of the proxy and
// keeps the first report; shown_report runs the window on the calling thread while a second thread
// waits for that report and closes the window. The scripts catch their own errors and report them,
// so a failed call shows up in the checks instead of using up the time limit. Each test begins
// with run_on_display and returns when it answers true.
constexpr const char* kChildMarker = "PAGE_BRIDGE_TEST_CHILD";

// The page's host: the proxy's methods, "report" for the page's findings and the test's
// own extra methods.
class ReportingHost final : public webview::ScriptApi {
 public:
  using Extra = std::function<Json(const Json& args)>;
  explicit ReportingHost(std::shared_ptr<WebviewApiProxy> proxy, std::map<std::string, Extra> extras = {})
      : proxy_(std::move(proxy)), extras_(std::move(extras)) {}
  // Must stay in step with call: the names added here are the ones the page scripts use beside the
  // proxy's own methods.
  std::vector<std::string> names() const override {
    auto names = proxy_->names();
    names.push_back("report");
    for (const auto& [name, extra] : extras_) names.push_back(name);
    return names;
  }
  Json call(const std::string& name, const Json& args) override {
    // The extras are looked up first, so one of them would hide a proxy method of the same name.
    // What is neither an extra nor "report" goes to the proxy, unknown names included.
    if (auto extra = extras_.find(name); extra != extras_.end()) return extra->second(args);
    if (name != "report") return proxy_->call(name, args);
    std::lock_guard lock(mutex_);
    // A promise can be fulfilled only once and throws the second time, so later reports are
    // answered but ignored.
    if (!reported_) {
      reported_ = true;
      report_.set_value(args.at(0));
    }
    return Json{{"ok", true}};
  }
  Json wait(std::chrono::seconds limit) {
    // Waits on its own copy of the shared future. A null result means the time ran out, which the
    // tests tell apart by asking for an object or an array.
    auto future = report_future_;
    return future.wait_for(limit) == std::future_status::ready ? future.get() : Json(nullptr);
  }

 private:
  std::shared_ptr<WebviewApiProxy> proxy_;
  const std::map<std::string, Extra> extras_;  // fixed at construction
  std::mutex mutex_;
  bool reported_ = false;  // guarded by mutex_
  std::promise<Json> report_;
  // Has to be declared after report_, because members are initialised in that order and this one
  // takes its future from the promise. A promise gives out its future only once.
  std::shared_future<Json> report_future_ = report_.get_future().share();
};

// Shows the page in a window until it reports, `first` having run on the watching thread
// (a user's action); the report, or null when none came within `limit`.
Json shown_report(webview::WindowOptions options, const fs::path& page, const std::shared_ptr<ReportingHost>& host,
                  std::chrono::seconds limit, const std::function<void()>& first = {}) {
  auto window = webview::Window::create(options, webview::Page::from_file(page), host);
  Json report;
  // run holds the calling thread until the window closes, so waiting for the report needs a thread
  // of its own. It closes the window after a time-out as well; otherwise run would not return.
  std::thread watcher([&] {
    if (first) first();
    report = host->wait(limit);
    window->close();
  });
  window->run(false);
  // The thread writes report and uses the locals by reference. Joining it first makes the result
  // visible here without a lock and keeps those locals alive long enough.
  watcher.join();
  return report;
}

class PageBridgeTest : public ApiFixture {};

TEST_F(PageBridgeTest, SignInUploadAndConvertThroughTheWindow) {
  if (quorvane::testing::run_on_display(kChildMarker)) return;
  const fs::path workbook = root() / "April.xlsx";
  // One payment of 1234.5 to the vendor that the CSV text below brings in under the same name.
  PaymentReport().audit("1001").payment("Acme Ltd", 1234.5, "55").write(workbook);
  const std::string vendors =
      "name,email,contact_name,institution_number,transit_number,account_number,notes\r\n"
      "Acme Ltd,acme@example.com,,003,11111,222222,\r\n";
  // Dumped as JSON, these values form a valid script literal with quotes and backslashes escaped.
  // Base64 carries the workbook's raw bytes through text.
  const Json inputs{{"exports", exports().string()},
                    {"vendors", base64(vendors)},
                    {"workbook", base64(read_file(workbook))}};
  const fs::path page = root() / "page" / "index.html";
  // The order of calls matters. get_jobs is tried before any sign-in, reset_password then creates
  // the account that login uses, and the export folder and due date are set before the conversion.
  // The job id goes to convert_job as it came and to get_job_status as text. get_job without its
  // argument has a try block of its own, so its rejection is recorded and does not end the script.
  write_file(page, R"(<!DOCTYPE html><html><body><h1>Bridge</h1><script>
const inputs = )" + inputs.dump() + R"(;
(async () => {
  const api = window.quorvane.api;
  const out = {};
  try {
    out.guarded = await api.get_jobs();
    out.setup = await api.reset_password("secret12");
    out.login = await api.login("admin", "secret12");
    out.user = await api.get_current_user();
    await api.update_setting("export_folder", inputs.exports);
    await api.update_setting("due_date_mode", "fixed");
    await api.update_setting("due_date_fixed", "2025-01-31");
    out.vendors = await api.import_vendors_from_csv_content(inputs.vendors, "book.csv");
    out.upload = await api.upload_file_content(inputs.workbook, "April.xlsx");
    out.convert = await api.convert_job(out.upload.job_id);
    out.status = await api.get_job_status(String(out.upload.job_id));
    try { await api.get_job(); } catch (e) { out.arity = String(e); }
  } catch (e) {
    out.error = String(e);
  }
  await api.report(out);
})();
</script></body></html>)");

  auto host = std::make_shared<ReportingHost>(std::make_shared<WebviewApiProxy>(api));
  webview::WindowOptions options;
  options.title = "Quorvane \u2013 bridge test";
  options.width = 900;
  options.height = 640;
  Json report = shown_report(options, page, host, std::chrono::seconds(150));
  ASSERT_TRUE(report.is_object()) << "the page never reported";
  EXPECT_FALSE(report.contains("error")) << report.dump();
  // The brackets around the expected record keep the macro from splitting it at its commas.
  EXPECT_EQ(report["guarded"], (Json{{"success", false}, {"error", "Not authenticated"}}));
  // No account exists yet, so setting a password creates the administrator.
  EXPECT_EQ(report["setup"], (Json{{"success", true}, {"message", "Admin user created"}}));
  EXPECT_EQ(report["login"], (Json{{"success", true}, {"user", {{"username", "admin"}}}}));
  EXPECT_EQ(report["user"]["user"]["username"], "admin");
  EXPECT_EQ(report["vendors"]["imported_count"], 1) << report["vendors"].dump();
  ASSERT_EQ(report["upload"]["success"], true) << report["upload"].dump();
  ASSERT_EQ(report["convert"]["success"], true) << report["convert"].dump();
  EXPECT_EQ(report["convert"]["status"], "converted");
  EXPECT_EQ(report["status"]["data"]["progress"]["percentage"], 100);
  // If the call was not rejected the key is missing; the empty default then fails the check
  // without an exception.
  EXPECT_NE(report.value("arity", std::string()).find("get_job() takes 1 positional argument"), std::string::npos)
      << report.dump();
  const fs::path exported = report["convert"]["export_path"].get<std::string>();
  EXPECT_EQ(exported.parent_path(), exports());
  // The commas on both sides make this a whole field of the export, not part of a longer name.
  EXPECT_NE(read_file(exported).find(",Acme Ltd,"), std::string::npos);
  EXPECT_TRUE(webview::wait_for_page_calls(std::chrono::seconds(10)));
}

// Sign-out and sign-in again while a conversion runs, with overlapping calls and a page
// reload with calls still open in every round: the window stays up, no export outlives
// a sign-out, and every answer reaches the call that asked.
TEST_F(PageBridgeTest, SignOutDuringAConversionWithReloadsThroughTheWindow) {
  if (quorvane::testing::run_on_display(kChildMarker)) return;
  // Each round of the page expects to start signed in: this covers the first, and the login at the
  // end of a round covers the next.
  sign_in();
  const fs::path workbook = root() / "April.xlsx";
  PaymentReport().audit("1001").payment("Acme Ltd", 1234.5, "55").write(workbook);
  const std::string vendors =
      "name,email,contact_name,institution_number,transit_number,account_number,notes\r\n"
      "Acme Ltd,acme@example.com,,003,11111,222222,\r\n";
  ASSERT_EQ(call("import_vendors_from_csv_content", {base64(vendors), "book.csv"})["imported_count"], 1);
  Json uploaded = call("upload_file_content", {base64(read_file(workbook)), "April.xlsx"});
  ASSERT_EQ(uploaded["success"], true);

  // Counts conversions over all rounds and is never reset. It is atomic because the hook and the
  // page's "staged" call may run on different threads.
  std::atomic<int> staged = 0;
  // Each conversion stops with its export staged until sign-out has begun.
  core::set_step_hook_for_testing([&](std::string_view step, const std::string&) {
    if (step != "export staged") return;
    ++staged;
    EXPECT_TRUE(quorvane::testing::wait_until([&] { return !api->current_user(); }, std::chrono::seconds(60)));
  });
  std::map<std::string, ReportingHost::Extra> extras;
  // The page passes its round number plus one, so round 0 waits for the first conversion and round
  // 2 for the third. A time-out is answered with false.
  extras["staged"] = [&](const Json& args) {
    const int wanted = args.at(0).get<int>();
    return Json(quorvane::testing::wait_until([&] { return staged.load() >= wanted; }, std::chrono::seconds(60)));
  };
  extras["exports"] = [&](const Json&) { return Json(quorvane::testing::names_in(exports())); };

  const fs::path page = root() / "page" / "index.html";
  // Session storage outlives a reload, so it carries the round number and the results so far.
  // Rounds 0 and 1 end by firing 50 calls that nobody awaits and reloading at once; round 2
  // reports the whole list. A burst entry turns true only if its own answer came back: an unknown
  // name must return in its own error, and a status call must return a record.
  write_file(page, R"(<!DOCTYPE html><html><body><h1>Bridge</h1><script>
const jobId = )" + uploaded["job_id"].dump() + R"(;
const rounds = 3;
const api = window.quorvane.api;
const round = Number(sessionStorage.getItem('round') || '0');
const seen = JSON.parse(sessionStorage.getItem('seen') || '[]');
(async () => {
  const out = { round };
  const converting = api.convert_job(jobId);
  const burst = [];
  // Unknown names are refused with the name itself: each answer shows which call it reached.
  for (let i = 0; i < 50; i += 1) {
    burst.push(window.quorvane.call('no_such_' + i).then(() => false, (e) => e.message === 'no_such_' + i));
    burst.push(api.get_job_status(jobId).then((r) => typeof r.success === 'boolean'));
  }
  out.staged = await api.staged(round + 1);
  out.logout = await api.logout();
  out.convert = await converting;
  out.burstRight = (await Promise.all(burst)).filter(Boolean).length;
  out.exports = await api.exports();
  out.guarded = await api.convert_job(jobId);
  out.login = (await api.login('admin', )" + Json(kPassword).dump() + R"()).success;
  seen.push(out);
  sessionStorage.setItem('seen', JSON.stringify(seen));
  if (round + 1 < rounds) {
    sessionStorage.setItem('round', String(round + 1));
    for (let i = 0; i < 50; i += 1) api.get_jobs();
    location.reload();
    return;
  }
  await api.report(seen);
})().catch((e) => api.report({ error: String(e) }));
</script></body></html>)");

  auto host = std::make_shared<ReportingHost>(std::make_shared<WebviewApiProxy>(api), std::move(extras));
  webview::WindowOptions options;
  options.title = "Quorvane \u2013 sign-out bridge test";
  Json report = shown_report(options, page, host, std::chrono::seconds(150));
  // A time-out gives null and a script error gives an object, so both stop here.
  ASSERT_TRUE(report.is_array()) << report.dump();
  ASSERT_EQ(report.size(), 3u);
  for (const Json& round : report) {
    SCOPED_TRACE(round.dump());
    EXPECT_TRUE(round["staged"].get<bool>());
    EXPECT_EQ(round["logout"]["message"], "You are signed out. The exported EFT files were removed from the export folder.");
    // The conversion still answers success, but its export is removed at sign-out and the folder
    // is empty once it has finished.
    EXPECT_EQ(round["logout"]["removed_files"], 1);
    EXPECT_EQ(round["convert"]["success"], true);
    // Fifty unknown names and fifty status calls, each matched with its own answer.
    EXPECT_EQ(round["burstRight"], 100);
    EXPECT_EQ(round["exports"], Json::array());
    EXPECT_EQ(round["guarded"], (Json{{"success", false}, {"error", "Not authenticated"}}));
    EXPECT_EQ(round["login"], true);
  }
  // The extras refer to locals of this test, so the page's calls must have ended before it
  // returns.
  EXPECT_TRUE(webview::wait_for_page_calls(std::chrono::seconds(30)));
  // The hook also refers to those locals and would otherwise stay installed for later tests.
  core::set_step_hook_for_testing({});
}

// The page's dialog call reaches the native chooser over the window; closing it is a cancel.
TEST_F(PageBridgeTest, TheNativeChooserAnswersThePageAndACancelIsAnEmptyPath) {
  if (quorvane::testing::run_on_display(kChildMarker)) return;
  sign_in();
  // Puts the native choosers in place of the fixture's dialogs.
  api->set_file_dialogs(native_file_dialogs());
  const fs::path page = root() / "page" / "index.html";
  // The first call offers one well-formed pair. The second has a description without a pattern and
  // must be refused on its arguments, because the test closes a chooser only once.
  write_file(page, R"(<!DOCTYPE html><html><body><script>
(async () => {
  const api = window.quorvane.api;
  const out = {};
  try {
    out.save = await api.save_file_dialog("Export vendors", [["Vendor files", "*.csv;*.txt"]]);
    out.bad = await api.open_file_dialog("Pick", [["no pattern"]]);
  } catch (e) {
    out.error = String(e);
  }
  await api.report(out);
})();
</script></body></html>)");
  auto host = std::make_shared<ReportingHost>(std::make_shared<WebviewApiProxy>(api));
  webview::WindowOptions options;
  options.title = "Quorvane \u2013 dialog bridge test";
  bool shown = false;
  Json report = shown_report(options, page, host, std::chrono::seconds(60), [&] {
    // Cancelling before the chooser is up would have nothing to close. If it never appears the
    // cancel still runs, and the check on shown reports it.
    shown = quorvane::testing::wait_until([] { return webview::file_dialog_showing(); }, std::chrono::seconds(60));
    webview::cancel_file_dialogs();
  });
  EXPECT_TRUE(shown);
  ASSERT_TRUE(report.is_object()) << "the page never reported";
  // A cancel is a successful answer with an empty path, not an error.
  EXPECT_EQ(report["save"], (Json{{"success", true}, {"file_path", ""}})) << report.dump();
  EXPECT_EQ(report["bad"], (Json{{"success", false}, {"error", "File types must be a list of (description, pattern) pairs"}}));
}

}  // namespace
}  // namespace quorvane::app
