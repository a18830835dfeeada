// Sixteen page threads over one shared Database, as the desktop API runs them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/store_test_support.h"

namespace quorvane::core::db {
namespace {

class VendorConcurrencyTest : public quorvane::testing::StoreTest {};

// Threads 0 to 2 write to one shared vendor and job, each to fields of its own, while the other 13
// insert and update rows named after their thread number. The main thread reads everything back
// once all have ended, so a missing or stale value points to the thread that wrote it.
TEST_F(VendorConcurrencyTest, SixteenThreadsWriteAndReadVendorsAndJobsWithoutLosingAnything) {
  // Sealing bank numbers needs a crypto instance, so the sign-in comes before the first insert
  // that carries them.
  sign_in();
  auto& vendors = *database->vendors;
  auto& jobs = *database->jobs;
  const auto shared_vendor = vendors.insert_vendor({.name = "Shared", .institution_number = "000",
                                                    .transit_number = "00000", .account_number = "0000000"});
  const auto shared_job = jobs.insert_job({.input_filename = "shared.xlsx"});

  constexpr int kThreads = 16, kMergers = 3, kRounds = 3;
  std::atomic<int> failures{0};
  // Each thread writes just the slot of its own index and the vector never grows while they run,
  // so no lock guards it.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is taken by value because the loop goes on changing it; the rest is taken by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // An exception that left the thread function would end the whole process through
      // std::terminate, so it is kept as text for the main thread.
      try {
        const std::string tag = std::to_string(t);
        if (t < kMergers) {
          // Each merger owns one bank number of the shared vendor: a lost update would
          // bring back another merger's older value.
          for (int i = 1; i <= kRounds; ++i) {
            // Every round writes a different value: thread 1 writes 1100, 1200, then 1300, so an
            // older one can be told from the last.
            const std::string value = tag + std::to_string(i) + "00";
            VendorData change;
            if (t == 0) change.account_number = value;
            if (t == 1) change.institution_number = value;
            if (t == 2) change.transit_number = value;
            (void)vendors.update_vendor(shared_vendor, change);
          }
          (void)jobs.update_job(shared_job, t == 0 ? JobUpdate{.status = "converted"}
                                           : t == 1 ? JobUpdate{.errors = "from 1"}
                                                    : JobUpdate{.export_path = "/exports/2.csv"});
          return;
        }
        // Thread 5 inserts transit number 15 and updates it to 25, so the read below can tell an
        // applied update from the first insert.
        const auto id = vendors.insert_vendor({.name = "Vendor " + tag, .institution_number = "001",
                                               .transit_number = "1" + tag, .account_number = "acct-" + tag});
        (void)vendors.insert_vendor({.name = "Name only " + tag});
        (void)vendors.update_vendor(id, {.transit_number = "2" + tag, .notes = "updated by " + tag});
        if ((*vendors.get_vendor_by_name("Vendor " + tag))["transit_number"] != "2" + tag) ++failures;
        const auto job = jobs.insert_job({.input_file = Blob(1000, static_cast<std::uint8_t>(t)),
                                          .input_filename = tag + ".xlsx", .csv_output = "first " + tag});
        (void)jobs.update_job(job, {.status = "converted", .csv_output = "csv of " + tag});
        if ((*jobs.get_job(job))["csv_output"] != "csv of " + tag) ++failures;
        (void)vendors.query_repo.get_vendors(5, 0, "vendor");
      } catch (const std::exception& e) {
        errors[t] = e.what();
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
  EXPECT_EQ(failures.load(), 0);

  const std::string last = std::to_string(kRounds) + "00";
  auto shared = *vendors.get_vendor(shared_vendor);
  EXPECT_EQ(shared["account_number"], "0" + last);
  EXPECT_EQ(shared["institution_number"], "1" + last);
  EXPECT_EQ(shared["transit_number"], "2" + last);
  auto job = *jobs.get_job(shared_job);
  EXPECT_EQ(job["status"], "converted");
  EXPECT_EQ(job["errors"], "from 1");
  EXPECT_EQ(job["export_path"], "/exports/2.csv");

  // 13 writers with two vendors each, plus the shared one, make 27.
  const int writers = kThreads - kMergers;
  EXPECT_EQ(vendors.query_repo.get_total_vendors_count(), 1 + 2 * writers);
  auto all = vendors.query_repo.get_vendors(1000, 0, nullptr, "name", "asc");
  int opened = 0;
  for (const auto& record : all) {
    const std::string name = record["name"];
    if (name.rfind("Vendor ", 0) != 0) continue;
    const std::string tag = name.substr(7);
    EXPECT_EQ(record["account_number"], "acct-" + tag);
    EXPECT_EQ(record["institution_number"], "001");
    EXPECT_EQ(record["transit_number"], "2" + tag);
    EXPECT_EQ(record["notes"], "updated by " + tag);
    ++opened;
  }
  // Without this count the loop above would also pass if no name matched.
  EXPECT_EQ(opened, writers);
  auto stored_jobs = jobs.get_jobs(100, 0);
  ASSERT_EQ(stored_jobs.size(), static_cast<std::size_t>(1 + writers));
  for (const auto& record : stored_jobs) {
    if (record["id"] == shared_job) continue;
    const std::string name = record["input_filename"];
    // Cutting the five characters of .xlsx gives back the tag: 12.xlsx becomes 12, whose job must
    // hold "csv of 12".
    EXPECT_EQ(record["csv_output"], "csv of " + name.substr(0, name.size() - 5));
    EXPECT_EQ(record["input_file"].get_binary().size(), 1000u);
  }
}

}  // namespace
}  // namespace quorvane::core::db
