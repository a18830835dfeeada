// The real program on an X display of its own (xvfb-run), driven the way a user drives it:
// its window is found, looked at, photographed and closed with the close message.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "api/json.h"
#include "support/test_env.h"
#include "utils/constants.h"
#include "utils/scratch_files.h"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using api::Json;
using quorvane::testing::kPython;
using quorvane::testing::read_file;
using quorvane::testing::run_command;
using quorvane::testing::shell_quote;
using quorvane::testing::write_file;

// Describes one launch. A test fills it in, usually starting from base_run(), and drive() turns it
// into a shell command. Fields left empty add no option to that command, so a test sets only what
// it wants to look at.
struct ProgramRun {
  fs::path program = QUORVANE_PROGRAM;
  std::vector<std::string> args;
  // These are added to the inherited environment, not put in its place, because drive() hands them
  // to env without clearing anything.
  std::map<std::string, std::string> env;
  fs::path cwd;
  std::string wait_stdout;
  std::string wait_stderr;
  fs::path screenshot;
  std::string painted;  // "x,y,#RRGGBB": the pixel that shows the page has painted
};

// What the driver saw: the window (null when none appeared), exit status, output.
Json drive(const ProgramRun& run) {
  std::ostringstream cmd;
  // Joining with && means the program is not started at all when the working folder cannot be
  // entered. The variables set through env are inherited by everything after it, down to the
  // program under test.
  cmd << "cd " << shell_quote(run.cwd.string()) << " && env LSAN_OPTIONS=suppressions=" << QUORVANE_SOURCE_DIR
      << "/tests/support/lsan.supp";
  for (const auto& [name, value] : run.env) cmd << " " << name << "=" << shell_quote(value);
  // The outer limit of 240 seconds is twice the driver's own 120, so the driver can give up first
  // and still print its report. The -a option picks a free display number, which lets runs go side
  // by side. The screen is larger than the 1140x840 window, and 24-bit depth keeps the page
  // colours exact for the pixel checks.
  cmd << " timeout 240 xvfb-run -a -s '-screen 0 1280x1024x24' " << kPython << " "
      << shell_quote(std::string(QUORVANE_SOURCE_DIR) + "/tests/app/program_driver.py") << " --xtool "
      << shell_quote(std::string(QUORVANE_SOURCE_DIR) + "/tests/platform/webview_xtool.py") << " --timeout 120";
  if (!run.wait_stdout.empty()) cmd << " --wait-stdout " << shell_quote(run.wait_stdout);
  if (!run.wait_stderr.empty()) cmd << " --wait-stderr " << shell_quote(run.wait_stderr);
  if (!run.screenshot.empty()) cmd << " --screenshot " << shell_quote(run.screenshot.string());
  if (!run.painted.empty()) cmd << " --painted " << shell_quote(run.painted);
  // Everything before the bare -- belongs to the driver and everything after it to the program.
  // New driver options must therefore be added above this line, or they would arrive as program
  // arguments.
  cmd << " -- " << shell_quote(run.program.string());
  for (const auto& arg : run.args) cmd << " " << shell_quote(arg);
  auto result = run_command(cmd.str());
  // With exceptions switched off, output that is not JSON gives a discarded value, which the
  // is_object() test below turns down.
  Json report = Json::parse(result.output, nullptr, false);
  // The status here is that of the driver command. The program's own exit code travels inside the
  // report, so a program that ends with 2 still passes this check. ASSERT macros cannot be used in
  // a function that returns a value, so the failure is recorded and an empty object goes back.
  // Fields then read as null, and the test is already marked as failed even where it expects a
  // null window.
  if (result.status != 0 || !report.is_object()) {
    ADD_FAILURE() << "driver failed (" << result.status << "): " << result.output;
    return Json::object();
  }
  return report;
}

// A missing stream counts as empty text, so the answer is false and no exception is thrown. The
// report must be a JSON object, which drive() ensures on both of its return paths.
bool contains(const Json& report, const char* stream, const std::string& text) {
  return report.value(stream, std::string()).find(text) != std::string::npos;
}

// Log lines without their time stamps.
std::vector<std::string> log_lines(const fs::path& file) {
  std::vector<std::string> lines;
  // A log that was never written reads as no lines, so the caller's own expectation fails instead
  // of the file read.
  std::istringstream in(fs::exists(file) ? read_file(file) : "");
  // Cuts after the first "] ", so brackets later in the message survive. Every line is expected to
  // carry a stamp that ends this way.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
  return lines;
}

// The colour of one pixel of a screenshot, as ImageMagick names it ("#42A5F5").
std::string pixel(const fs::path& image, int x, int y) {
  // The crop cuts out a single pixel, for example 1x1+8+8 for x=8, y=8. The txt: format prints a
  // header line before the pixel, hence tail, and -depth 8 gives two hex digits per channel.
  auto result = run_command("convert " + shell_quote(image.string()) + " -crop 1x1+" + std::to_string(x) + "+" +
                            std::to_string(y) + " -depth 8 txt:- | tail -n 1");
  auto hash = result.output.find('#');
  // Seven characters are the # and six digits. Without a # the raw output is returned, so a failed
  // comparison shows what the command printed.
  return hash == std::string::npos ? result.output : result.output.substr(hash, 7);
}

// The screenshots of this run, kept under the build tree to be looked at afterwards.
fs::path screenshots() {
  // The process id keeps the pictures of separate test processes apart. Creating the folder again
  // is harmless, so each test can simply call this.
  fs::path dir = fs::path(QUORVANE_BINARY_DIR) / "screenshots" / ("run-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// Fixture for the tests that launch the program. HOME points the child at the test's own home, and
// the tests prepare and read files below data_dir(), so that folder has to be the one the program
// uses under this HOME.
class ProgramTest : public quorvane::testing::QuorvaneTest {
 protected:
  ProgramRun base_run() {
    ProgramRun run;
    run.cwd = root() / "run";
    // The folder must exist before drive() runs, because the command begins by changing into it.
    fs::create_directories(run.cwd);
    run.env["HOME"] = home().string();
    return run;
  }
  fs::path log_file() const { return data_dir() / "logs" / "webui.log"; }
};

TEST_F(ProgramTest, MainWindowShowsTheEntryPageAndClosingItExitsZero) {
  ProgramRun run = base_run();
  run.args = {"--debug"};
  // This line shows that the page has loaded, called the host and got its answer, so the run
  // covers more than an empty window.
  run.wait_stderr = "Page call answered: get_support_info";
  run.screenshot = screenshots() / "main_window.png";
  run.painted = "8,8,#42A5F5";  // the page's header
  // Process ids get reused, so a picture from an earlier run could lie at this path and satisfy
  // the checks below.
  fs::remove(run.screenshot);
  Json report = drive(run);

  // Must stop the test here: the const lookups that follow are undefined in the JSON library when
  // a key is absent.
  ASSERT_TRUE(report["window"].is_object()) << report.dump();
  const Json& window = report["window"];
  EXPECT_EQ(window["title"], "Quorvane");
  EXPECT_EQ(window["width"], 1140);
  EXPECT_EQ(window["height"], 840);
  EXPECT_EQ(window["min_width"], 700);
  EXPECT_EQ(window["min_height"], 500);
  EXPECT_TRUE(window["has_icon"].get<bool>());  // the PNG icon shipped with the page assets
  EXPECT_EQ(window["wm_class"], Json::array({"com.quorvane.app", "Quorvane"}));
  EXPECT_EQ(report["waited"], true) << report["stderr"];
  EXPECT_EQ(report["closed"], 1);
  EXPECT_EQ(report["exit_status"], 0) << report["stderr"];
  EXPECT_EQ(report["timed_out"], false);
  // The program logs the link-resolved path, so the expected one is resolved too. The line break
  // in the check below pins the end of the path.
  std::string page = fs::canonical(fs::path(QUORVANE_PROGRAM).parent_path() / "webui" / "index.html").string();
  EXPECT_TRUE(contains(report, "stderr", "INFO __main__: Web UI entrypoint: " + page + "\n")) << report["stderr"];

  // Fatal because file_size() throws when there is no picture to measure.
  ASSERT_EQ(report["screenshot"], true);
  EXPECT_EQ(report["painted"], true);
  EXPECT_GT(fs::file_size(run.screenshot), 1000u);
  EXPECT_EQ(pixel(run.screenshot, 8, 8), "#42A5F5");  // the page's header, painted in the window
}

TEST_F(ProgramTest, PageReachesTheRealHostOnlyThroughThePublicNames) {
  // The page gathers its results in one object and prints it as a single marked console line,
  // which the test picks out of stderr. Errors are copied into plain objects first, since an
  // Error's message is not enumerable and JSON.stringify would drop it. The outer catch prints the
  // same marker, so an unexpected exception still gives the test a line to read.
  write_file(root() / "page" / "index.html", R"(<!doctype html><meta charset="utf-8"><body><script>
    const bridge = window.quorvane;
    const failure = (e) => ({ isError: e instanceof Error, message: e.message });
    (async () => {
      const out = { names: Object.keys(bridge.api), hiddenDebug: typeof bridge.api.debug };
      out.info = await bridge.api.get_support_info();
      out.terms = await bridge.api.get_terms_of_service();
      try { await bridge.api.get_support_info('extra'); } catch (e) { out.extra = failure(e); }
      try { await bridge.call('no_such_method'); } catch (e) { out.unknown = failure(e); }
      try { await bridge.call('_mask_account', '12345678'); } catch (e) { out.privateCall = failure(e); }
      console.log('QUORVANE-RESULT ' + JSON.stringify(out));
    })().catch((e) => console.log('QUORVANE-RESULT ' + JSON.stringify({ crash: String(e) })));
  </script></body>)");
  ProgramRun run = base_run();
  run.args = {"--debug"};
  run.env["QUORVANE_WEBUI_INDEX"] = (root() / "page" / "index.html").string();
  run.wait_stderr = "QUORVANE-RESULT";
  Json report = drive(run);
  ASSERT_TRUE(report["window"].is_object()) << report.dump();
  EXPECT_EQ(report["exit_status"], 0) << report["stderr"];

  std::string out = report.value("stderr", std::string());
  auto mark = out.find("QUORVANE-RESULT ");
  ASSERT_NE(mark, std::string::npos) << out;
  // The marker with its trailing space is 16 characters long. With the mark at 100 and the line
  // break at 150, this takes 34 characters from position 116.
  std::string line = out.substr(mark + 16, out.find('\n', mark) - mark - 16);
  Json result = Json::parse(line, nullptr, false);
  ASSERT_TRUE(result.is_object() && !result.contains("crash")) << line;

  // Only a lower bound: the host may publish further names without breaking this test.
  for (const char* name : {"get_machine_id", "get_support_info", "get_terms_of_service"}) {
    EXPECT_NE(std::find(result["names"].begin(), result["names"].end(), name), result["names"].end()) << name;
  }
  // A leading underscore marks a host method as private, so none may be listed. The typeof check
  // below asks for debug directly, because Object.keys would miss a property that is not
  // enumerable.
  for (const auto& name : result["names"]) EXPECT_NE(name.get<std::string>()[0], '_') << name;
  EXPECT_EQ(result["hiddenDebug"], "undefined");
  EXPECT_EQ(result["info"]["success"], true);
  EXPECT_EQ(result["info"]["app_name"], "Quorvane");
  EXPECT_EQ(result["info"]["app_version"], "2.07.1");
  EXPECT_EQ(result["terms"]["content"], utils::constants::TERMS_OF_SERVICE);
  EXPECT_EQ(result["extra"],
            Json::parse(R"({"isError":true,"message":"get_support_info() takes 0 positional arguments but 1 was given"})"));
  EXPECT_EQ(result["unknown"], Json::parse(R"({"isError":true,"message":"no_such_method"})"));
  // The private method gets the same kind of answer as the unknown one above, just its name, so
  // the page cannot tell that it exists.
  EXPECT_EQ(result["privateCall"], Json::parse(R"({"isError":true,"message":"_mask_account"})"));
}

TEST_F(ProgramTest, NoEntryPageShowsTheErrorWindowLogsThePlacesTriedAndExitsZero) {
  // A copy of the program in a folder of its own, so no page lies beside it.
  fs::path app = root() / "app";
  fs::create_directories(app);
  fs::copy_file(QUORVANE_PROGRAM, app / "quorvane");
  ProgramRun run = base_run();
  run.program = app / "quorvane";
  run.screenshot = screenshots() / "startup_error_window.png";
  run.painted = "8,8,#FFFFFF";  // the error page's background, not the bare window's grey
  fs::remove(run.screenshot);
  Json report = drive(run);

  ASSERT_TRUE(report["window"].is_object()) << report.dump();
  EXPECT_EQ(report["window"]["title"], "Quorvane \u2013 Startup Error");
  EXPECT_EQ(report["window"]["width"], 1140);
  EXPECT_EQ(report["window"]["height"], 840);
  EXPECT_EQ(report["window"]["min_width"], 700);
  EXPECT_EQ(report["window"]["min_height"], 500);
  EXPECT_EQ(report["exit_status"], 0) << report["stderr"];
  ASSERT_EQ(report["screenshot"], true);
  EXPECT_EQ(report["painted"], true);
  EXPECT_EQ(pixel(run.screenshot, 8, 8), "#FFFFFF");

  // The program's folder is expected link-resolved and the launch folder as it was passed to cd.
  // There are only two pairs of places because the program is started by its full path, which
  // makes its launch folder and its own folder the same.
  std::string a = fs::canonical(app).string();
  std::string r = (root() / "run").string();
  const std::vector<std::string> block = {
      "ERROR __main__: Web UI entrypoint `index.html` not found.",
      "ERROR __main__: Tried the following paths:",
      "ERROR __main__:   - " + a + "/webui/index.html",
      "ERROR __main__:   - " + a + "/source/webui/index.html",
      "ERROR __main__:   - " + r + "/webui/index.html",
      "ERROR __main__:   - " + r + "/source/webui/index.html",
      "ERROR __main__: Runtime cwd: " + fs::canonical(root() / "run").string(),
      "ERROR __main__: Runtime __file__: " + a + "/quorvane",
      "ERROR __main__: Runtime sys.argv[0]: " + (app / "quorvane").string(),
      "ERROR __main__: Runtime sys.executable: " + a + "/quorvane",
  };
  auto lines = log_lines(log_file());
  // The block must appear unbroken and in order, but other log lines may stand before or after it.
  auto start = std::search(lines.begin(), lines.end(), block.begin(), block.end());
  EXPECT_NE(start, lines.end()) << read_file(log_file());
}

TEST_F(ProgramTest, HostObjectThatCannotBeBuiltEndsWithStatusOneAndNoWindow) {
  // A plain file with this name keeps the folder from being created, which makes building the host
  // object fail.
  write_file(data_dir() / "db", "a file where the database folder belongs");
  ProgramRun run = base_run();
  Json report = drive(run);
  EXPECT_TRUE(report["window"].is_null()) << report.dump();
  EXPECT_EQ(report["exit_status"], 1) << report["stderr"];
  EXPECT_TRUE(contains(report, "stderr", "CRITICAL __main__: Start-up failed: ")) << report["stderr"];
  auto lines = log_lines(log_file());
  // rfind with position 0 tests for a prefix, so the reason after the colon is left open. Finding
  // the line in the file also shows that logging was running before the host was built.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("CRITICAL __main__: Start-up failed: ", 0) == 0;
  })) << read_file(log_file());
}

// A run killed mid-export left its staging copy of the bank numbers in an export folder the
// setting no longer names; the next start-up removes it before anything else can fail.
TEST_F(ProgramTest, StartUpRemovesWhatKilledRunsLeftWhereverTheyWrote) {
  const fs::path old_exports = root() / "old exports";
  fs::create_directories(old_exports);
  std::string left;
  {
    utils::ScratchFile staged(utils::ScratchPlace{old_exports, ".quorvane-export-", ""});
    staged.write_all("C,430,123450,20250131,55,Acme Ltd,1001,003,11111,222222\r\n");
    staged.keep();  // closed unlocked and left, as a kill leaves it
    left = staged.path();
  }
  // Without this check the test could pass for nothing, because a file already gone would also
  // satisfy the final EXPECT_FALSE.
  ASSERT_TRUE(fs::exists(left));
  write_file(data_dir() / "db", "a file where the database folder belongs");  // start-up stops at the host
  // Neither the arguments nor the environment names the old export folder, so the program has to
  // know of it by other means.
  Json report = drive(base_run());
  EXPECT_EQ(report["exit_status"], 1) << report["stderr"];
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(contains(report, "stderr", "Removed an abandoned file of an interrupted run: " + left)) << report["stderr"];
}

TEST_F(ProgramTest, CommandLineDecidesDebugHelpAndRefusal) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool window;
    bool debug;
  };
  // An unambiguous shortening such as --deb counts as --debug, and repeating the option changes
  // nothing. Help ends with 0 and refused arguments with 2, both without a window.
  const std::vector<Case> cases = {
      {{}, 0, true, false},
      {{"--debug"}, 0, true, true},
      {{"--debug", "--debug"}, 0, true, true},
      {{"--deb"}, 0, true, true},
      {{"--help"}, 0, false, false},
      {{"extra"}, 2, false, false},
      {{"--debug", "--verbose"}, 2, false, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    // Each case starts without a data folder, so a log file found further down can only come from
    // that case.
    fs::remove_all(data_dir());
    ProgramRun run = base_run();
    run.args = c.args;
    // Only debug cases wait for this line, as the others are expected never to print it.
    if (c.debug) run.wait_stderr = "Api initialized. debug=True";
    Json report = drive(run);
    EXPECT_EQ(report["exit_status"], c.status) << label << report.dump();
    EXPECT_EQ(report["window"].is_object(), c.window) << label;
    EXPECT_EQ(contains(report, "stderr", "DEBUG api: Api initialized. debug=True"), c.debug) << label;
    // A refusal explains itself on stderr and leaves no log behind, while the help text below goes
    // to stdout.
    if (c.status == 2) {
      EXPECT_TRUE(contains(report, "stderr", "usage:")) << label << report["stderr"];
      EXPECT_FALSE(fs::exists(log_file())) << label << ": logging must not be set up";
    }
    if (c.args == std::vector<std::string>{"--help"}) {
      EXPECT_TRUE(contains(report, "stdout", "Quorvane Web UI")) << report["stdout"];
      EXPECT_TRUE(contains(report, "stdout", "Enable verbose debug logging")) << report["stdout"];
    }
  }
}

}  // namespace
}  // namespace quorvane::app
