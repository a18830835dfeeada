// The entry page in the real program window, driven through WebKit's WebDriver like a
// clerk: first set-up, sign-in, vendor import, upload, conversion, the CSV view, a missing
// vendor, notices to a real SMTP server, a vendor edit, settings, the native file choosers
// (answered through the accessibility bus), paging, long names and sign-out.
// The session bus is started inside the test's own X server, so the accessibility services
// it starts on demand draw and type on that display only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "support/convert_fixtures.h"
#include "support/smtp_server.h"
#include "support/test_env.h"

namespace quorvane::testing {
namespace {

// A vendor whose name is markup: the page must show these characters and run nothing.
const std::string kHostileName = "<img src=x onerror=window.__hostile=1>";

// What the window's log says when WebKit's page process crashes under the run (the window
// loads its page again, but the WebDriver session ends with that process). A process ended
// for its memory is the page's own doing and is never run again.
constexpr const char* kWebProcessEnded = "The page's web process ended (it crashed)";

class PageTest : public QuorvaneTest {
 protected:
  // Each run of the window has a folder of its own: its fixtures, exports, home and log.
  fs::path run_root() const { return root() / ("run-" + std::to_string(run_)); }
  fs::path fixtures() const { return run_root() / "fixtures"; }
  fs::path exports() const { return run_root() / "exports"; }
  fs::path run_home() const { return run_root() / "home"; }
  fs::path run_tmp() const { return run_root() / "tmp"; }
  int run_ = 1;
  // Screenshots stay in the build tree after the run, in a folder of this run's own;
  // "latest" points at the newest complete set.
  static fs::path shot_root() { return fs::path(QUORVANE_BINARY_DIR) / "screenshots" / "page"; }
  static fs::path shots() { return shot_root() / ("run-" + std::to_string(::getpid())); }
  static void point_latest_here() {
    const fs::path link = shot_root() / ("latest-" + std::to_string(::getpid()));
    fs::remove(link);
    fs::create_directory_symlink(shots().filename(), link);
    fs::rename(link, shot_root() / "latest");  // replaces the old link in one step
  }

  void write_fixtures() {
    fs::create_directories(fixtures());
    fs::create_directories(exports());
    write_file(fixtures() / "vendors.csv",
               "name,email,contact_name,institution_number,transit_number,account_number,notes\n"
               "Acme Ltd,ap@acme.example,Ann Archer,003,11111,222222,Pays monthly\n" +
                   kHostileName + ",markup@example.com,,004,22222,333333,\n");
    PaymentReport payments;
    payments.audit("1001").payment("Acme Ltd", 1234.5, "55").payment("Acme Ltd", 20, "56");
    payments.write(fixtures() / "payments.xlsx");
    PaymentReport missing;
    missing.audit("1002").payment("Nobody Known Inc", 10, "60");
    missing.write(fixtures() / "missing.xlsx");
    // Enough payments that the view of its EFT file is taller than the window.
    PaymentReport sixty;
    sixty.audit("1003");
    for (int i = 0; i < 60; ++i) sixty.payment("Acme Ltd", 11935.24 + i, std::to_string(200 + i));
    sixty.write(fixtures() / "sixty.xlsx");
  }
};

TEST_F(PageTest, ClerkWorksThroughEveryScreen) {
  for (;; ++run_) {
    write_fixtures();
    SmtpServerOptions options;
    options.mode = SmtpServerOptions::Mode::kStartTls;
    SmtpTestServer smtp(run_root() / "smtp", options);
    fs::create_directories(run_root() / "work");
    fs::remove_all(shots());

    std::ostringstream cmd;
    cmd << "cd " << shell_quote(run_root().string()) << " && env HOME=" << shell_quote(run_home().string())
        << " TMPDIR=" << shell_quote(run_tmp().string()) << " QUORVANE_TEST_RUNNER=1"
        << " QUORVANE_TEST_SMTP_CA_FILE=" << shell_quote(smtp.ca_file().string())
        << " LSAN_OPTIONS=suppressions=" << QUORVANE_SOURCE_DIR << "/tests/support/lsan.supp"
        << " timeout 280 xvfb-run -a -s '-screen 0 1280x1024x24' dbus-run-session -- " << kPython
        << " " << shell_quote(std::string(QUORVANE_SOURCE_DIR) + "/tests/page/page_e2e.py")
        << " --program " << shell_quote(QUORVANE_PROGRAM) << " --fixtures " << shell_quote(fixtures().string())
        << " --exports " << shell_quote(exports().string()) << " --smtp-port " << smtp.port()
        << " --shots " << shell_quote(shots().string()) << " --work " << shell_quote((run_root() / "work").string())
        << " --hostile-name " << shell_quote(kHostileName) << " 2>&1";
    fs::create_directories(run_tmp());
    CommandResult result = run_command(cmd.str());
    std::string program_log;
    if (fs::exists(run_root() / "work" / "program.log")) program_log = read_file(run_root() / "work" / "program.log");
    // A page process that WebKit lost under a loaded machine takes the driver's session with
    // it: that run says nothing of the page, so it is made once more from the start, with the
    // reason in the output. The window's own recovery has a test of its own.
    if (result.status != 0 && run_ == 1 && program_log.find(kWebProcessEnded) != std::string::npos) {
      std::cerr << "The window's web process ended during the first run; running it again.\n" << result.output << "\n";
      continue;
    }
    ASSERT_EQ(result.status, 0) << result.output << "\n--- program log (last part) ---\n"
                                << program_log.substr(program_log.size() > 6000 ? program_log.size() - 6000 : 0);

    // One payment notice per payment line of the converted job reached the server.
    auto messages = smtp.messages();
    ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(smtp.events());
    for (const auto& message : messages) {
      EXPECT_EQ(message.rcpt_tos, std::vector<std::string>{"ap@acme.example"});
      EXPECT_EQ(message.parsed["decoded"]["Subject"], "Payment from Northwind Farms for Acme Ltd") << message.parsed.dump();
      EXPECT_EQ(message.parsed["from"][0]["name"], "Accounts Payable") << message.parsed.dump();
    }
    // One connection for the settings test and one per notice: a second click started nothing.
    auto events = smtp.events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "connect"), 3) << ::testing::PrintToString(events);
    // Every session went on under STARTTLS, as the saved security asks.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& e) { return e.rfind("ehlo tls=1", 0) == 0; }))
        << ::testing::PrintToString(events);

    for (const char* screen : {"01_first_setup", "02_sign_in", "04_settings", "05_vendors", "06_jobs_converted",
                               "07_csv_view", "08_jobs_missing_vendor", "10_vendor_form_error", "11_statistics",
                               "12_about", "13_long_names_jobs", "13_long_names_vendors", "14_long_vendor_edit",
                               "15_csv_view_wide", "16_jobs_chooser_upload", "17_signed_out_files_left"}) {
      for (const char* size : {"default", "minimum"}) {
        fs::path shot = shots() / (std::string(screen) + "_" + size + ".png");
        EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000) << shot;
      }
    }
    point_latest_here();
    break;
  }
}

// The window lets WebDriver in only under the test runner: anywhere else the word is refused
// before any window or data folder exists.
TEST_F(PageTest, AutomationIsRefusedOutsideTheTestRunner) {
  for (const char* marker : {"", "QUORVANE_TEST_RUNNER=yes ", "QUORVANE_TEST_RUNNER= "}) {
    SCOPED_TRACE(marker);
    CommandResult result = run_command("env -u QUORVANE_TEST_RUNNER HOME=" + shell_quote(home().string()) + " " + marker +
                                       shell_quote(QUORVANE_PROGRAM) + " --automation 2>&1");
    EXPECT_EQ(result.status, 2) << result.output;
    EXPECT_NE(result.output.find("warning: --automation is only accepted under the test runner\n"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("error: unrecognized arguments: --automation\n"), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(data_dir())) << "the program started";
  }
}

}  // namespace
}  // namespace quorvane::testing
