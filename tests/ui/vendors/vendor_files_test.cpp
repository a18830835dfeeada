// The vendor CSV file's paths: the import reads only regular files of a vendor book's size,
// the export writes only to absolute regular-file targets, a killed export leaves no copy of
// the bank numbers after the start-up clean-up, and a runaway name never reaches the log whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/child_process.h"
#include "ui/vendors/operations/import_export.h"
#include "ui/vendors/vendor_fixture.h"
#include "utils/log.h"
#include "utils/scratch_files.h"
#include "utils/scratch_files_testing.h"

namespace quorvane::ui::vendors {
namespace {

namespace fs = std::filesystem;
using quorvane::testing::ChildTest;
using quorvane::testing::child_variable;
using quorvane::testing::signal_ready;
using Strings = std::vector<std::string>;

constexpr const char* kStopAt = "CHILD_TEST_STOP_AT";
constexpr const char* kTarget = "CHILD_TEST_TARGET";
constexpr const char* kHome = "CHILD_TEST_HOME";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Strings names_in(const fs::path& folder) {
  Strings out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class VendorFiles : public VendorScreenTest {
 protected:
  std::int64_t put_banked(const std::string& name, const std::string& account) {
    return put({.name = name, .institution_number = "003", .transit_number = "11111", .account_number = account});
  }
};

TEST_F(VendorFiles, ImportByPathReadsOnlyRegularFilesOfABoundedSize) {
  const fs::path folder = tmp() / "folder.csv";
  const fs::path fifo = tmp() / "fifo.csv";
  const fs::path zero = tmp() / "zero.csv";
  const fs::path huge = tmp() / "huge.csv";
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  std::ofstream(huge) << "name\r\nAcme\r\n";
  fs::resize_file(huge, (std::uint64_t{64} << 20) + 1);  // sparse: no disk, no time
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {zero, "Not a regular file: '" + zero.string() + "'"},
      {fifo, "Not a regular file: '" + fifo.string() + "'"},  // answered at once, though nobody writes it
      {folder, "[Errno 21] Is a directory: '" + folder.string() + "'"},
      {huge, "The file is larger than 64 MiB: '" + huge.string() + "'"},
  };
  for (const auto& [path, error] : cases) {
    auto result = ops->import_export.import_vendors_from_csv(path.string());
    EXPECT_FALSE(result.success) << path;
    EXPECT_EQ(result.message, "Error importing vendors: " + error);
  }
  EXPECT_EQ(vendor_count(), 0);
}

TEST_F(VendorFiles, ExportRefusesRelativeAndNonRegularTargets) {
  sign_in();
  put_banked("Acme", "222222");
  const fs::path elsewhere = tmp() / "elsewhere.csv";
  std::ofstream(elsewhere) << "kept";
  const fs::path link = tmp() / "link.csv";
  fs::create_symlink(elsewhere, link);
  const fs::path fifo = tmp() / "fifo.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = tmp() / "folder.csv";
  fs::create_directories(folder);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vendors.csv", "The path must be absolute: 'vendors.csv'"},
      {link.string(), "The target exists and is not a regular file: '" + link.string() + "'"},
      {fifo.string(), "The target exists and is not a regular file: '" + fifo.string() + "'"},
      {folder.string(), "The target exists and is not a regular file: '" + folder.string() + "'"},
      {"/dev/null", "The target exists and is not a regular file: '/dev/null'"},
  };
  const Strings before = names_in(tmp());
  for (const auto& [target, error] : cases) {
    auto result = ops->import_export.export_vendors_to_csv(target);
    EXPECT_FALSE(result.success) << target;
    EXPECT_EQ(result.message, "Error exporting vendors: " + error);
  }
  EXPECT_EQ(names_in(tmp()), before);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(elsewhere), "kept");
  EXPECT_FALSE(fs::exists(fs::current_path() / "vendors.csv"));

  // An existing regular file is replaced, as a save dialog's answer means; the copy is private.
  const fs::path target = tmp() / "vendors.csv";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(ops->import_export.export_vendors_to_csv(target.string()).success);
  EXPECT_NE(read_text(target).find("Acme,,,003,11111,222222,"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Killed at a step of the export (the private file made, or written whole and flushed):
// the file beside the target holds every bank number in clear until start-up clears it.
TEST_F(VendorFiles, KilledExportLeavesNoCopyOfTheBankNumbersAfterStartUp) {
  if (const auto step = child_variable(kStopAt)) {
    ::setenv("HOME", child_variable(kHome)->c_str(), 1);  // the parent's data folder holds the record
    sign_in();
    for (int i = 0; i < 3; ++i) put_banked("Vendor " + std::to_string(i), "98765432" + std::to_string(i));
    utils::testing::set_scratch_hook([&](std::string_view reached, const std::string&) {
      if (reached != *step) return;
      signal_ready();
      for (;;) ::pause();  // until the parent kills this process
    });
    (void)ops->import_export.export_vendors_to_csv(*child_variable(kTarget));
    ADD_FAILURE() << "the export went past " << *step;
    return;
  }
  // Rounds over both steps and two folders, as if the user exported to one and then another.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string step = round % 2 == 0 ? "synced" : "created";
    const fs::path folder = tmp() / (round % 3 == 0 ? "exports" : "other exports");
    fs::create_directories(folder);
    const fs::path target = folder / "vendors.csv";
    ChildTest child("VendorFiles.KilledExportLeavesNoCopyOfTheBankNumbersAfterStartUp",
                    {{kStopAt, step}, {kTarget, target.string()}, {kHome, home().string()}}, root() / "child.log");
    ASSERT_TRUE(child.wait_ready(std::chrono::seconds(120))) << child.output();
    child.kill();
    const Strings left = names_in(folder);
    ASSERT_EQ(left.size(), 1u) << child.output();
    EXPECT_TRUE(left[0].starts_with("vendors.csv.partial-"));
    if (step == "synced") {
      EXPECT_NE(read_text(folder / left[0]).find("987654320"), std::string::npos);
    }

    EXPECT_EQ(utils::remove_abandoned_scratch_files(), 1u);
    EXPECT_EQ(names_in(folder), Strings{});
  }
}

TEST_F(VendorFiles, ANameThatSwallowedTheRestOfTheFileNeverReachesTheLogWhole) {
  const fs::path log = root() / "webui.log";
  utils::add_file_output(log, spdlog::level::warn);
  // An unbalanced quote: as Python's csv reads it, the name runs to the end of the file.
  std::string text = "name,email,contact_name,institution_number,transit_number,account_number,notes\r\n"
                     "\"Swallower,,,003,11111,1000000,\r\n";
  for (int i = 1; i <= 1000; ++i) text += "Vendor " + std::to_string(i) + ",,,003,11111," + std::to_string(7000000 + i) + ",\r\n";
  const fs::path file = tmp() / "vendors.csv";
  std::ofstream(file, std::ios::binary) << text;
  auto result = ops->import_export.import_vendors_from_csv(file.string());
  utils::flush_logs();
  utils::remove_all_outputs();
  ASSERT_TRUE(result.success) << result.message;
  ASSERT_EQ(vendor_count(), 1);

  const std::string logged = read_text(log);
  EXPECT_NE(logged.find("Vendor with name 'Swallower,"), std::string::npos) << logged.substr(0, 400);
  EXPECT_NE(logged.find(" characters)"), std::string::npos);
  EXPECT_EQ(logged.find("7000999"), std::string::npos);
  EXPECT_LT(logged.size(), 4000u) << logged.substr(0, 400);
}

}  // namespace
}  // namespace quorvane::ui::vendors
