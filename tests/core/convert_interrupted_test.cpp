// Runs killed mid-way (kill -9 at the export and at the conversion step): the files they
// leave are cleared by the next export and by start-up, and a running run's files never are.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "core/convert.h"
#include "support/child_process.h"
#include "support/convert_fixtures.h"
#include "utils/scratch_files.h"

namespace quorvane::testing {
namespace {

using core::EFTConverter;
using Strings = std::vector<std::string>;

constexpr const char* kStopAt = "CHILD_TEST_STOP_AT";
constexpr const char* kExports = "CHILD_TEST_EXPORTS";
constexpr const char* kCopies = "CHILD_TEST_COPIES";
constexpr const char* kHome = "CHILD_TEST_HOME";

Strings starting_with(const fs::path& folder, const std::string& prefix) {
  Strings out;
  for (const auto& name : names_in(folder))
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  return out;
}

class InterruptedRun : public ConvertTest {
 protected:
  void SetUp() override {
    ConvertTest::SetUp();
    set_setting("due_date_mode", "fixed");
    set_setting("due_date_fixed", "2025-01-31");
    add_vendor("Acme Ltd", "003", "11111", "222222");
  }

  std::int64_t payments_job() {
    PaymentReport report;
    report.audit("1001").payment("Acme Ltd", 1234.5, "55").payment("Acme Ltd", 20, "56");
    return insert_report_job(report, "Payments.xlsx");
  }

  // The child's side: a job run into the parent's folders that stops for good at its step.
  // False in the parent.
  bool run_as_child() {
    const auto step = child_variable(kStopAt);
    if (!step) return false;
    ::setenv("TMPDIR", child_variable(kCopies)->c_str(), 1);
    ::setenv("HOME", child_variable(kHome)->c_str(), 1);  // the parent's data folder holds the record
    set_setting("export_folder", *child_variable(kExports));
    const std::int64_t job_id = payments_job();
    const auto stop = [&](std::string_view reached, const std::string&) {
      if (reached != *step) return;
      signal_ready();
      for (;;) ::pause();  // until the parent kills this process
    };
    core::set_step_hook_for_testing(stop);
    utils::set_scratch_hook_for_testing(stop);  // "created": the staging file made, not yet written
    (void)EFTConverter(db).process_job(job_id);
    ADD_FAILURE() << "the run went past " << *step;
    return true;
  }

  // A child running a job until `step`, with its copies in copies().
  std::unique_ptr<ChildTest> start_child(const std::string& step, const fs::path& export_folder = {}) {
    fs::create_directories(copies());
    auto child = std::make_unique<ChildTest>(
        std::string("InterruptedRun.") + ::testing::UnitTest::GetInstance()->current_test_info()->name(),
        std::map<std::string, std::string>{{kStopAt, step},
                                           {kExports, (export_folder.empty() ? exports() : export_folder).string()},
                                           {kCopies, copies().string()},
                                           {kHome, home().string()}},
        root() / "child.log");
    EXPECT_TRUE(child->wait_ready(std::chrono::seconds(120))) << child->output();
    return child;
  }

  fs::path copies() const { return root() / "copies"; }
};

TEST_F(InterruptedRun, KilledExportLeavesNoStagingFileAfterTheNextExport) {
  if (run_as_child()) return;
  auto child = start_child("export staged");
  const Strings staged = starting_with(exports(), ".quorvane-export-");
  ASSERT_EQ(staged.size(), 1u) << child->output();

  // The export still runs and holds its file: a clean-up of another process leaves it.
  EXPECT_EQ(core::remove_stale_export_staging(exports()), 0u);
  EXPECT_EQ(starting_with(exports(), ".quorvane-export-"), staged);

  child->kill();
  const auto result = EFTConverter(db).process_job(payments_job());
  ASSERT_TRUE(result.success);
  const Strings left = names_in(exports());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::path(*result.export_path).filename().string(), left[0]);
  EXPECT_TRUE(left[0].ends_with("_Quorvane.csv"));
}

// Runs killed at the export step, into the export folder of the day, which the user then
// changes: the next start-up's clean-up finds every staging copy of the bank numbers.
TEST_F(InterruptedRun, KilledExportsLeaveNoStagingFileAfterStartUpWhereverTheyWent) {
  if (run_as_child()) return;
  const std::vector<fs::path> folders = {root() / "exports May", root() / "exports June", root() / "exports July"};
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const fs::path& folder = folders[round % folders.size()];
    const bool written = round % 2 == 0;
    auto child = start_child(written ? "export staged" : "created", folder);
    child->kill();
    // An export clears its own folder first, so each folder holds the last run's copy.
    const Strings staged = starting_with(folder, ".quorvane-export-");
    ASSERT_EQ(staged.size(), 1u) << child->output();
    if (written) {
      EXPECT_NE(read_file(folder / staged[0]).find("222222"), std::string::npos);
    }
  }
  set_setting("export_folder", (root() / "exports August").string());

  // What start-up runs.
  EXPECT_EQ(utils::remove_abandoned_scratch_files(), folders.size());
  for (const auto& folder : folders) EXPECT_EQ(names_in(folder), Strings{}) << folder;
  // Every place is forgotten once empty: the record does not grow with every run.
  EXPECT_EQ(read_file(utils::scratch_record_path()), "");
}

TEST_F(InterruptedRun, KilledConversionLeavesNoWorkbookCopyAfterStartUp) {
  if (run_as_child()) return;
  auto child = start_child("workbook copied");
  const Strings copied = starting_with(copies(), "quorvane-job-");
  ASSERT_EQ(copied.size(), 1u) << child->output();
  EXPECT_TRUE(copied[0].ends_with(".xlsx"));

  // Start-up of another copy of the program while this conversion runs leaves its copy.
  ::setenv("TMPDIR", copies().c_str(), 1);
  EXPECT_EQ(core::remove_stale_workbook_copies(), 0u);
  EXPECT_EQ(starting_with(copies(), "quorvane-job-"), copied);

  // Files that only look like ours, and one that is: only that one goes.
  child->kill();
  write_file(copies() / "quorvane-job-AbC123.xls", "an older copy");
  for (const std::string name : {"quorvane-job-AbC123.csv", "quorvane-job-AbC12.xlsx", "my-quorvane-job-AbC123.xlsx",
                                 "quorvane-job-AbC-23.xlsx"}) {
    write_file(copies() / name, "not ours");
  }
  fs::create_directories(copies() / "quorvane-job-Folder.xlsx");
  write_file(root() / "elsewhere.xlsx", "kept");
  fs::create_symlink(root() / "elsewhere.xlsx", copies() / "quorvane-job-Linked.xlsx");

  EXPECT_EQ(core::remove_stale_workbook_copies(), 2u);
  EXPECT_EQ(starting_with(copies(), "quorvane-job-"),
            (Strings{"quorvane-job-AbC-23.xlsx", "quorvane-job-AbC12.xlsx", "quorvane-job-AbC123.csv",
                     "quorvane-job-Folder.xlsx", "quorvane-job-Linked.xlsx"}));
  EXPECT_EQ(read_file(root() / "elsewhere.xlsx"), "kept");
}

}  // namespace
}  // namespace quorvane::testing
