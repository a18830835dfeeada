// The entry-page search over a stand-in system: candidate order, the override, links, and
// the not-found report in the log.
#include "app/webui_index.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_env.h"
#include "utils/log.h"

namespace quorvane::app {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::read_file;
using quorvane::testing::write_file;

// Fixture that runs the search against made-up facts about the program, its start word, the
// current folder and the environment, while the files are real ones below root(). A test changes
// facts_, calls the search, then compares the returned path and the log lines.
class WebuiIndexTest : public quorvane::testing::QuorvaneTest {
 protected:
  void SetUp() override {
    // Has to come first, because the paths below are built from root().
    QuorvaneTest::SetUp();
    facts_ = install_fake_system();
    facts_->program = root() / "app" / "quorvane";
    facts_->argv0_text = "bin/quorvane";  // as typed, relative to the launch folder's parent
    facts_->cwd = root() / "run";
    fs::create_directories(root() / "app");
    // With the start word bin/quorvane and the current folder run, the launch folder works out as
    // run/bin. It is created so that the path can be resolved to a real folder.
    fs::create_directories(root() / "run" / "bin");
    log_path_ = root() / "log.txt";
    // Outputs left from earlier would mix with this one, so the log file becomes the only output.
    // It accepts every level, which leaves the root level of info to decide what is written.
    utils::remove_all_outputs();
    utils::add_file_output(log_path_, spdlog::level::trace);
    utils::set_root_level(spdlog::level::info);
  }
  void TearDown() override {
    // Lets go of the log file below root() before the base fixture tears down.
    utils::remove_all_outputs();
    QuorvaneTest::TearDown();
  }

  // Log lines without their time stamps.
  std::vector<std::string> log_lines() const {
    // Lines still held in a buffer would otherwise be missing from the file when it is read.
    utils::flush_logs();
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(log_path_) ? read_file(log_path_) : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
  }

  std::vector<std::string> candidates() const {
    std::vector<std::string> text;
    for (const auto& p : candidate_webui_index_paths()) text.push_back(p.string());
    return text;
  }

  // Shared with the installed fake system, so a change made in the middle of a test counts from
  // the next search on.
  std::shared_ptr<quorvane::testing::FakeSystemFacts> facts_;
  fs::path log_path_;
};

// The override comes first, then a pair each for the program's folder, the launch folder and the
// current folder. Within a pair webui comes before source/webui.
TEST_F(WebuiIndexTest, CandidatesComeInOrderWithoutRepeats) {
  std::string r = root().string();
  std::string c = fs::canonical(root()).string();  // program and launch folders are link-resolved
  facts_->environment[WEBUI_INDEX_ENV] = r + "/custom/page.html";
  EXPECT_EQ(candidates(), (std::vector<std::string>{
                              r + "/custom/page.html",
                              c + "/app/webui/index.html",
                              c + "/app/source/webui/index.html",
                              c + "/run/bin/webui/index.html",
                              c + "/run/bin/source/webui/index.html",
                              r + "/run/webui/index.html",
                              r + "/run/source/webui/index.html",
                          }));

  // Started from its own folder by its full path: one pair for all three folders.
  facts_->environment.erase(WEBUI_INDEX_ENV);
  facts_->argv0_text = (fs::canonical(root()) / "app" / "quorvane").string();
  // Given in resolved form because the current folder is listed as it stands, which the r paths
  // above show. All three folders then spell the same path and fold into one pair.
  facts_->cwd = fs::canonical(root()) / "app";
  EXPECT_EQ(candidates(), (std::vector<std::string>{c + "/app/webui/index.html", c + "/app/source/webui/index.html"}));

  // An empty override is no override; an empty program word drops the launch pair.
  facts_->environment[WEBUI_INDEX_ENV] = "";
  facts_->argv0_text = "";
  facts_->cwd = root() / "run";
  EXPECT_EQ(candidates(), (std::vector<std::string>{c + "/app/webui/index.html", c + "/app/source/webui/index.html",
                                                    r + "/run/webui/index.html", r + "/run/source/webui/index.html"}));
}

// A usable page also lies beside the program, so the override has to win by its place in the
// order. Both the result and the log line name the link's target, not the link.
TEST_F(WebuiIndexTest, OverrideWinsAndALinkResolvesToItsTarget) {
  write_file(root() / "app" / "webui" / "index.html", "beside the program");
  write_file(root() / "elsewhere" / "real.html", "override");
  fs::create_symlink(root() / "elsewhere" / "real.html", root() / "link.html");
  facts_->environment[WEBUI_INDEX_ENV] = (root() / "link.html").string();
  std::string expected = fs::canonical(root() / "elsewhere" / "real.html").string();
  EXPECT_EQ(resolve_webui_index_path(), expected);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"INFO __main__: Web UI entrypoint: " + expected}));
}

TEST_F(WebuiIndexTest, UnusableOverridesAreSkippedAndTheSearchGoesOn) {
  write_file(root() / "app" / "webui" / "index.html", "beside the program");
  std::string beside = fs::canonical(root() / "app" / "webui" / "index.html").string();
  // The first value exists but is a folder and the second does not exist. Neither may be returned
  // or end the search, which goes on to the page beside the program.
  for (const std::string& value : {(root() / "run").string(), (root() / "missing.html").string()}) {
    facts_->environment[WEBUI_INDEX_ENV] = value;
    EXPECT_EQ(resolve_webui_index_path(), beside) << value;
  }
  // A relative override is tested against the current folder.
  write_file(root() / "run" / "pages" / "main.html", "relative");
  // With the current folder at run this means run/pages/main.html. The folder comes from the fake
  // facts, not from where the test process itself runs.
  facts_->environment[WEBUI_INDEX_ENV] = "pages/main.html";
  EXPECT_EQ(resolve_webui_index_path(), fs::canonical(root() / "run" / "pages" / "main.html").string());
}

// Without an override there are six candidates, and only the sixth exists, so the search has to
// pass over five misses to reach it.
TEST_F(WebuiIndexTest, ThePageUnderTheCurrentFoldersSourceTreeIsTheLastPlaceTried) {
  write_file(root() / "run" / "source" / "webui" / "index.html", "source tree");
  EXPECT_EQ(resolve_webui_index_path(), fs::canonical(root() / "run" / "source" / "webui" / "index.html").string());
}

TEST_F(WebuiIndexTest, NoPageLogsEveryPlaceTriedAndTheRunTimeFacts) {
  std::string r = root().string();
  std::string c = fs::canonical(root()).string();
  // The line break inside the path must be logged as a backslash and an n. Written raw, it would
  // split the entry and the rest of the path would look like a log line of its own.
  facts_->environment[WEBUI_INDEX_ENV] = r + "/custom/page\nforged.html";
  EXPECT_EQ(resolve_webui_index_path(), std::nullopt);
  // Compares the whole log, so an extra line or a changed order fails as well. The current folder
  // is reported resolved, while the program path and the start word appear as the facts give them,
  // even though the candidates above use the resolved program folder.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "ERROR __main__: Web UI entrypoint `index.html` not found.",
                             "ERROR __main__: Tried the following paths:",
                             "ERROR __main__:   - " + r + "/custom/page\\nforged.html",
                             "ERROR __main__:   - " + c + "/app/webui/index.html",
                             "ERROR __main__:   - " + c + "/app/source/webui/index.html",
                             "ERROR __main__:   - " + c + "/run/bin/webui/index.html",
                             "ERROR __main__:   - " + c + "/run/bin/source/webui/index.html",
                             "ERROR __main__:   - " + r + "/run/webui/index.html",
                             "ERROR __main__:   - " + r + "/run/source/webui/index.html",
                             "ERROR __main__: Runtime cwd: " + fs::canonical(root() / "run").string(),
                             "ERROR __main__: Runtime __file__: " + r + "/app/quorvane",
                             "ERROR __main__: Runtime sys.argv[0]: bin/quorvane",
                             "ERROR __main__: Runtime sys.executable: " + r + "/app/quorvane",
                         }));
}

TEST_F(WebuiIndexTest, AVanishedCurrentFolderLeavesOnlyItsOwnReportLineOut) {
  // This folder is never created, so it cannot be resolved for the report.
  facts_->cwd = root() / "gone";
  EXPECT_EQ(resolve_webui_index_path(), std::nullopt);
  auto lines = log_lines();
  // Fatal, since front() and back() on an empty vector are undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "ERROR __main__: Web UI entrypoint `index.html` not found.");
  for (const auto& line : lines) EXPECT_EQ(line.find("Runtime cwd: "), std::string::npos) << line;
  // The last line of the report still arrives, which shows that the missing folder did not cut the
  // report short.
  EXPECT_EQ(lines.back(), "ERROR __main__: Runtime sys.executable: " + (root() / "app" / "quorvane").string());
}

}  // namespace
}  // namespace quorvane::app
