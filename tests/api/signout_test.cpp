// Sign-out while conversions run, and two conversions of one job at once, on a real
// database file with the real engine; the interleavings are forced with the engine's step
// hook and repeated over many rounds.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "api/api_fixture.h"
#include "core/convert.h"
#include "core/convert_testing.h"
#include "support/child_process.h"
#include "support/convert_fixtures.h"

namespace quorvane::api {
namespace {

using namespace api::testing;
using quorvane::testing::names_in;
using quorvane::testing::PaymentReport;
using quorvane::testing::read_file;
using quorvane::testing::wait_until;

constexpr int kRounds = 8;
const std::string kSignedOut = "You are signed out. The exported EFT files were removed from the export folder.";

class SignOutTest : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    sign_in();
    const std::string csv =
        "name,email,contact_name,institution_number,transit_number,account_number,notes\r\n"
        "Acme Ltd,acme@example.com,Ann,003,11111,222222,\r\n";
    ASSERT_EQ(call("import_vendors_from_csv_content", {base64(csv), "book.csv"})["imported_count"], 1);
    const fs::path workbook = root() / "April.xlsx";
    PaymentReport().audit("1001").payment("Acme Ltd", 1234.5, "55").write(workbook);
    Json uploaded = call("upload_file_content", {base64(read_file(workbook)), "April.xlsx"});
    ASSERT_EQ(uploaded["success"], true) << uploaded.dump();
    job_id = uploaded["job_id"];
  }
  void TearDown() override {
    core::testing::set_step_hook({});
    ApiFixture::TearDown();
  }

  Json job_id;
};

TEST_F(SignOutTest, AConversionStillRunningAtSignOutLeavesNoExportBehind) {
  std::atomic<bool> staged = false;
  // The conversion stops with its bytes staged and goes on only once sign-out has begun:
  // the moment at which a clean-up that ran first would miss the file about to appear.
  core::testing::set_step_hook([&](std::string_view step, const std::string&) {
    if (step != "export staged") return;
    staged = true;
    EXPECT_TRUE(wait_until([&] { return !api->current_user(); }, std::chrono::seconds(30)));
  });
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    staged = false;
    Json converted;
    std::thread converting([&] { converted = call("convert_job", {job_id}); });
    ASSERT_TRUE(wait_until([&] { return staged.load(); }, std::chrono::seconds(60)));
    Json signed_out = call("logout");
    converting.join();

    EXPECT_EQ(converted["success"], true) << converted.dump();
    EXPECT_EQ(signed_out, (Json{{"success", true}, {"message", kSignedOut}, {"removed_files", 1}, {"files_left", 0}}));
    EXPECT_TRUE(names_in(exports()).empty()) << "an export outlived the sign-out";
    EXPECT_EQ(call("convert_job", {job_id}), (Json{{"success", false}, {"error", "Not authenticated"}}));

    // The job keeps its conversion: its CSV is in the row, only the file went.
    ASSERT_EQ(call("login", {"admin", kPassword})["success"], true);
    Json job = call("get_job", {job_id});
    EXPECT_EQ(job["data"]["status"], "converted") << job.dump();
    EXPECT_NE(call("view_csv", {job_id}).value("csv_content", std::string()).find(",Acme Ltd,"), std::string::npos);
  }
}

TEST_F(SignOutTest, SignOutSaysWhenExportsCouldNotBeRemoved) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Json answer;
  };
  const std::vector<Case> cases = {
      {"a folder under an export's name stays",
       [&] {
         fs::create_directories(exports() / "stuck_Quorvane.csv");
         quorvane::testing::write_file(exports() / "gone_Quorvane.csv", "x");
       },
       Json{{"success", true},
            {"message", "You are signed out, but 1 exported EFT file(s) could not be removed from the export folder."},
            {"removed_files", 1},
            {"files_left", 1}}},
      {"the export folder is a file",
       [&] {
         quorvane::testing::write_file(root() / "not-a-folder", "x");
         ASSERT_EQ(call("update_setting", {"export_folder", (root() / "not-a-folder").string()})["success"], true);
       },
       Json{{"success", true},
            {"message", "You are signed out, but the export folder could not be checked for exported EFT files."},
            {"removed_files", 0},
            {"files_left", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(call("logout"), c.answer);
    EXPECT_EQ(call("get_jobs")["error"], "Not authenticated");
    ASSERT_EQ(call("login", {"admin", kPassword})["success"], true);
  }
}

TEST_F(SignOutTest, TwoConversionsOfOneJobAtOnceWriteOneFile) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;       // conversions that reached the staged export; guarded by mutex
    bool answered = false;  // one of the two calls has answered; guarded by mutex
    // The first conversion to stage its export holds until the other call has answered or
    // has staged an export too; so the two always overlap, however the threads start.
    core::testing::set_step_hook([&](std::string_view step, const std::string&) {
      if (step != "export staged") return;
      std::unique_lock lock(mutex);
      ++arrived;
      changed.notify_all();
      EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return answered || arrived >= 2; }));
    });
    std::latch start(2);
    Json results[2];
    auto convert = [&](int i) {
      start.arrive_and_wait();
      results[i] = call("convert_job", {job_id});
      std::lock_guard lock(mutex);
      answered = true;
      changed.notify_all();
    };
    std::thread first(convert, 0), second(convert, 1);
    first.join();
    second.join();
    core::testing::set_step_hook({});

    int converted = 0;
    for (const Json& result : results) {
      if (result["success"] == true) {
        ++converted;
        EXPECT_EQ(result["status"], "converted");
        continue;
      }
      EXPECT_EQ(result["status"], "converting") << result.dump();
      EXPECT_EQ(result["message"], "Job " + job_id.dump() + " is already being converted. Wait for that conversion to finish.");
      EXPECT_EQ(result["export_written"], false);
    }
    EXPECT_EQ(converted, 1) << results[0].dump() << results[1].dump();
    auto files = names_in(exports());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(call("get_job", {job_id})["data"]["export_path"], (exports() / files[0]).string());
    fs::remove(exports() / files[0]);
  }
}

}  // namespace
}  // namespace quorvane::api
