// Many page threads at once on one host object and one database file: no crash, no lost
// row, and every answer a result record.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/api_fixture.h"

namespace quorvane::api {
namespace {

using namespace api::testing;

// Worker threads share one api object: each adds its vendors, then cycles through ten kinds of
// page call, half of them about its own latest upload. Bad answers and uploads are counted in
// atomics while the threads run. After the joins, the main thread compares those counts with the
// totals the page methods report, so a row lost under contention shows as a difference.
constexpr int kThreads = 16;
constexpr int kCallsPerThread = 500;
constexpr int kVendorsPerThread = 2;

bool is_result_record(const Json& answer) { return answer.is_object() && answer.contains("success") && answer["success"].is_boolean(); }

class LoadTest : public ApiFixture {};

TEST_F(LoadTest, SixteenThreadsOfMixedPageCallsLoseNothing) {
  sign_in();
  std::atomic<int> bad_answers{0}, uploads{0}, failed_uploads{0};
  // One slot per thread, sized before the threads start, so no two threads write the same string
  // and no lock is needed.
  std::vector<std::string> first_bad(kThreads);
  auto worker = [&](int t) {
    Json own_job = nullptr;
    auto check = [&](const Json& answer, const char* what) {
      if (!is_result_record(answer)) {
        // The increment returns the old value, which is 0 for one thread only, so at most one bad
        // answer is kept as text.
        if (bad_answers++ == 0) first_bad[t] = std::string(what) + ": " + answer.dump();
      }
      return answer;
    };
    for (int v = 0; v < kVendorsPerThread; ++v) {
      Json added = check(call("add_vendor", {{{"name", "Vendor " + std::to_string(t) + "-" + std::to_string(v)},
                                              {"institution_number", "003"},
                                              {"transit_number", "11111"},
                                              {"account_number", "1234567"}}}),
                         "add_vendor");
      if (added["success"] != true) ++bad_answers;
    }
    for (int i = 0; i < kCallsPerThread; ++i) {
      // Every tenth call uploads, beginning with i = 0, so own_job is set before the calls that
      // read it as long as that upload succeeds.
      switch (i % 10) {
        case 0: {
          Json up = check(call("upload_file_content", {base64("t" + std::to_string(t) + "#" + std::to_string(i)),
                                                       "load.xlsx"}),
                          "upload");
          if (up["success"] == true) {
            own_job = up["job_id"];
            ++uploads;
          } else {
            ++failed_uploads;
          }
          break;
        }
        case 1: check(call("get_jobs", {5, 0}), "get_jobs"); break;
        case 2: check(call("get_job_status", {own_job}), "get_job_status"); break;
        case 3: check(call("update_setting", {"company_name", "Co " + std::to_string(t)}), "update_setting"); break;
        case 4: check(call("get_settings"), "get_settings"); break;
        case 5: check(call("get_system_stats"), "get_system_stats"); break;
        case 6: check(call("view_csv", {own_job}), "view_csv"); break;
        // The two calls take turns: i = 7 asks user_exists, i = 17 get_current_user.
        case 7: check(call(i % 20 == 7 ? "user_exists" : "get_current_user"), "user"); break;
        case 8:
          // Each listed vendor costs a key derivation to open: a few listings are enough here.
          if (i % 100 == 8) check(call("get_vendors", {1, 0}), "get_vendors");
          else check(call("get_job", {own_job}), "get_job");
          break;
        default: check(call("get_job", {own_job}), "get_job"); break;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  // The joins must come before first_bad is read, since its strings are not atomic.
  for (auto& thread : threads) thread.join();

  std::string bad;
  for (const auto& text : first_bad) bad += text;
  EXPECT_EQ(bad_answers.load(), 0) << bad;
  EXPECT_EQ(failed_uploads.load(), 0);
  // 16 threads × 500 calls / 10 gives 800 uploads, and the job totals below must match it; the
  // vendors come to 16 × 2 = 32.
  EXPECT_EQ(uploads.load(), kThreads * kCallsPerThread / 10);
  EXPECT_EQ(call("get_jobs")["total_count"], uploads.load());
  EXPECT_EQ(call("get_system_stats")["data"]["total_jobs"], uploads.load());
  EXPECT_EQ(call("get_vendors", {1, 0})["total_count"], kThreads * kVendorsPerThread);
}

}  // namespace
}  // namespace quorvane::api
