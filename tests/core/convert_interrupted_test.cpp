// Runs killed mid-way at the export step: the staging files they leave are cleared by the
// next export and by start-up, and a running run's files never are. A job run writes no
// file of its workbook at all.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "core/convert.h"
#include "support/child_process.h"
#include "support/convert_fixtures.h"
#include "utils/scratch_files.h"
#include "utils/scratch_files_testing.h"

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

class InterruptedRun : public AcmeJobTest {
 protected:
  std::int64_t payments_job() { return insert_report_job(two_payments(), "Payments.xlsx"); }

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
    utils::testing::set_scratch_hook(stop);  // "created": the staging file made, not yet written
    (void)EFTConverter(db).process_job(job_id);
    ADD_FAILURE() << "the run went past " << *step;
    return true;
  }

  // A child running a job until `step`, with its temporary folder in copies().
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

// Every name created in the watched folders while the watch is open.
class CreatedNames {
 public:
  explicit CreatedNames(const std::vector<fs::path>& folders) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    for (const auto& folder : folders) {
      const int wd = ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
      EXPECT_GE(wd, 0) << folder;
      folders_[wd] = folder;
    }
  }
  ~CreatedNames() { ::close(fd_); }

  // The paths created so far, in order.
  Strings take() {
    Strings out;
    alignas(inotify_event) char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return out;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) out.push_back((folders_[event->wd] / event->name).string());
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  std::map<int, fs::path> folders_;
};

TEST_F(InterruptedRun, AJobRunWritesNoWorkbookFileAnywhere) {
  // The temporary folder, the test's root (the database's folder lives below it) and the
  // export folder: a run may create the export's staging file and the export, nothing else.
  const fs::path temp = root() / "temp";
  fs::create_directories(temp);
  fs::create_directories(exports());
  ::setenv("TMPDIR", temp.c_str(), 1);
  PaymentReport report;
  report.audit("1001").payment("Acme Ltd", 1234.5, "55");
  // Whatever the stored name says, the workbook is read where it is stored.
  const std::vector<std::int64_t> jobs = {insert_report_job(report, "Payments.xls"), insert_report_job(report, "payments")};
  for (const std::int64_t job_id : jobs) {
    CreatedNames created({temp, root(), root() / "db", exports()});
    const auto result = EFTConverter(db).process_job(job_id);
    ASSERT_TRUE(result.success);
    Strings seen = created.take();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), *result.export_path);
    seen.pop_back();
    for (const auto& path : seen) {
      const bool staging = fs::path(path).parent_path() == exports() &&
                           fs::path(path).filename().string().starts_with(".quorvane-export-");
      const bool database_side_file = fs::path(path).parent_path() == root() / "db";
      EXPECT_TRUE(staging || database_side_file) << path;
    }
  }
  EXPECT_TRUE(names_in(temp).empty());
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace quorvane::testing
