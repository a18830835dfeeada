// Page-named paths: only regular files of a bounded size are read, without ever blocking,
// and write targets are absolute and never a link, a fifo, a device or a folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/test_env.h"
#include "utils/file_checks.h"

namespace quorvane::testing {
namespace {

class FileChecks : public QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    std::ofstream(file()) << "0123456789";
    fs::create_directories(folder());
    ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root() / "zero.xlsx");
    fs::create_symlink(root() / "gone.xlsx", root() / "dangling.xlsx");
    fs::create_symlink(file(), root() / "link.xlsx");
  }
  fs::path file() const { return root() / "report.xlsx"; }
  fs::path folder() const { return root() / "folder.xlsx"; }
  fs::path fifo() const { return root() / "fifo.xlsx"; }
};

std::string read_error(const fs::path& path, std::uint64_t limit) {
  try {
    (void)utils::read_regular_file(path.string(), limit);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "read";
}

TEST_F(FileChecks, ReadsOnlyRegularFilesWithinTheLimit) {
  const auto at = [&](const char* name) { return (root() / name).string(); };
  struct Case {
    fs::path path;
    std::uint64_t limit;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {file(), 10, "read"},
      {root() / "link.xlsx", 10, "read"},  // a link to a regular file is that file
      {file(), 9, "The file is larger than 9 bytes: '" + file().string() + "'"},
      {root() / "zero.xlsx", 1 << 20, "Not a regular file: '" + at("zero.xlsx") + "'"},
      {fifo(), 1 << 20, "Not a regular file: '" + fifo().string() + "'"},  // never blocks: nobody writes it
      {folder(), 1 << 20, "[Errno 21] Is a directory: '" + folder().string() + "'"},
      {root() / "dangling.xlsx", 1 << 20, "[Errno 2] No such file or directory: '" + at("dangling.xlsx") + "'"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.path, c.limit), c.answer) << c.path;
  EXPECT_EQ(utils::read_regular_text_file(file().string(), 10), "0123456789");

  // The size is known before a byte is read: a sparse file past the limit costs nothing.
  const fs::path huge = root() / "huge.xlsx";
  std::ofstream(huge).close();
  fs::resize_file(huge, std::uint64_t{3} << 30);
  EXPECT_EQ(read_error(huge, std::uint64_t{256} << 20), "The file is larger than 256 MiB: '" + huge.string() + "'");
}

TEST_F(FileChecks, WriteTargetsAreAbsoluteAndNeverLinksDevicesOrFolders) {
  struct Case {
    std::string path;
    std::string refusal;  // empty: allowed
  };
  const std::string link = (root() / "link.xlsx").string();
  const std::vector<Case> cases = {
      {(root() / "new.csv").string(), ""},
      {file().string(), ""},
      {"backup.db", "The path must be absolute: 'backup.db'"},
      {"./exports/vendors.csv", "The path must be absolute: './exports/vendors.csv'"},
      {"", "The path must be absolute: ''"},
      {link, "The target exists and is not a regular file: '" + link + "'"},
      {(root() / "dangling.xlsx").string(),
       "The target exists and is not a regular file: '" + (root() / "dangling.xlsx").string() + "'"},
      {fifo().string(), "The target exists and is not a regular file: '" + fifo().string() + "'"},
      {"/dev/null", "The target exists and is not a regular file: '/dev/null'"},
      {folder().string(), "The target exists and is not a regular file: '" + folder().string() + "'"},
  };
  for (const auto& c : cases) {
    std::string refusal;
    try {
      utils::check_write_target(c.path);
    } catch (const std::invalid_argument& e) {
      refusal = e.what();
    }
    EXPECT_EQ(refusal, c.refusal) << c.path;
  }
}

// A target that may be a folder to write into: the folder itself takes the file; a link
// to one is a link, whatever it points to, with or without a closing slash.
TEST_F(FileChecks, AFolderTargetIsTheFolderItselfNeverALinkToOne) {
  fs::create_symlink(folder(), root() / "folder link");
  const std::string link = (root() / "folder link").string();
  struct Case {
    std::string chosen;
    std::string answer;  // the target, or the refusal
  };
  const std::vector<Case> cases = {
      {folder().string(), (folder() / "copy.db").string()},
      {folder().string() + "/", (folder() / "copy.db").string()},
      {folder().string() + "///", (folder() / "copy.db").string()},
      {(root() / "new.db").string(), (root() / "new.db").string()},
      {file().string(), file().string()},
      {link, "The target exists and is not a regular file: '" + link + "'"},
      {link + "/", "The target exists and is not a regular file: '" + link + "/'"},
      {link + "/.", "The path must name its target itself: '" + link + "/.'"},
      {folder().string() + "/..", "The path must name its target itself: '" + folder().string() + "/..'"},
      {"backups", "The path must be absolute: 'backups'"},
      {fifo().string(), "The target exists and is not a regular file: '" + fifo().string() + "'"},
  };
  for (const auto& c : cases) {
    std::string answer;
    try {
      answer = utils::write_target_in(c.chosen, "copy.db");
    } catch (const std::invalid_argument& e) {
      answer = e.what();
    }
    EXPECT_EQ(answer, c.answer) << c.chosen;
  }
}

}  // namespace
}  // namespace quorvane::testing
