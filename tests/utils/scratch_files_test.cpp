// Private working files: their mode and names, the record of the places they were made in,
// and the clean-up that removes what nobody holds any more, wherever it was made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_env.h"
#include "utils/scratch_files.h"

namespace quorvane::testing {
namespace {

using utils::ScratchFile;
using utils::ScratchPlace;
using Strings = std::vector<std::string>;

Strings names_in(const fs::path& folder) {
  Strings out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class ScratchFiles : public QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    fs::create_directories(first());
    fs::create_directories(second());
  }
  fs::path first() const { return root() / "exports one"; }
  fs::path second() const { return root() / "exports\ttwo%"; }  // record fields hold any byte

  // A file of `place` that a killed run left: made, written, never removed, no longer locked.
  std::string abandoned(const ScratchPlace& place, const std::string& content) {
    ScratchFile file(place);
    file.write_all(content);
    file.keep();
    return file.path();
  }
};

TEST_F(ScratchFiles, AreMadePrivateLockedAndGoneWithTheirOwner) {
  std::string path;
  {
    ScratchFile file(ScratchPlace{first(), "target.csv.partial-", ".tmp"});
    path = file.path();
    file.write_all("1,2,3");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string name = fs::path(path).filename().string();
    EXPECT_TRUE(name.starts_with("target.csv.partial-") && name.ends_with(".tmp") && name.size() == 19 + 6 + 4) << name;
    // Held: nobody else can take the lock while the owner lives.
    const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
  }
  EXPECT_FALSE(fs::exists(path));

  // Placed under another name: that file stays, whole.
  const fs::path target = first() / "target.csv";
  {
    ScratchFile file(ScratchPlace{first(), "target.csv.partial-", ""});
    file.write_all("a,b\r\n");
    file.sync();
    ASSERT_EQ(::rename(file.path().c_str(), target.c_str()), 0);
    file.placed();
  }
  EXPECT_EQ(names_in(first()), (Strings{"target.csv"}));
  EXPECT_EQ(read_text(target), "a,b\r\n");
}

TEST_F(ScratchFiles, StartUpCleanUpRemovesWhatKilledRunsLeftInEveryRecordedFolder) {
  const ScratchPlace staging_one{first(), ".quorvane-export-", ""};
  const ScratchPlace staging_two{second(), ".quorvane-export-", ""};
  const ScratchPlace vendor_export{second(), "vendors.csv.partial-", ""};
  const std::string left_one = abandoned(staging_one, "Acme,003,11111,222222");
  const std::string left_two = abandoned(staging_two, "Acme,003,11111,222222");
  const std::string left_vendors = abandoned(vendor_export, "name,account_number\r\nAcme,222222\r\n");
  // A run still going holds its file; near-miss names, a link and a folder are nobody's files.
  ScratchFile running(staging_one);
  for (const std::string name : {".quorvane-export-AbC12", ".quorvane-export-AbC1234", "x.quorvane-export-AbC123",
                                 ".quorvane-export-AbC-23", "vendors.csv.partial-AbC123.bak"}) {
    write_text(second() / name, "not ours");
  }
  write_text(root() / "elsewhere.csv", "kept");
  fs::create_symlink(root() / "elsewhere.csv", second() / ".quorvane-export-Linked");
  fs::create_directories(second() / ".quorvane-export-Folder");

  EXPECT_EQ(utils::remove_abandoned_scratch_files(), 3u);
  EXPECT_FALSE(fs::exists(left_one));
  EXPECT_FALSE(fs::exists(left_two));
  EXPECT_FALSE(fs::exists(left_vendors));
  EXPECT_TRUE(fs::exists(running.path()));
  EXPECT_EQ(names_in(second()),
            (Strings{".quorvane-export-AbC-23", ".quorvane-export-AbC12", ".quorvane-export-AbC1234",
                     ".quorvane-export-Folder", ".quorvane-export-Linked", "vendors.csv.partial-AbC123.bak",
                     "x.quorvane-export-AbC123"}));
  EXPECT_EQ(read_text(root() / "elsewhere.csv"), "kept");

  // Places that hold nothing of ours any more are forgotten; the running one's stays.
  const std::string record = read_text(utils::scratch_record_path());
  EXPECT_NE(record.find("exports one"), std::string::npos) << record;
  EXPECT_EQ(record.find("vendors.csv.partial-"), std::string::npos) << record;
}

TEST_F(ScratchFiles, RecordKeepsEachPlaceOnceAndSurvivesATornLine) {
  for (int i = 0; i < 5; ++i) ScratchFile file(ScratchPlace{first(), "view-", ".csv"});
  std::string record = read_text(utils::scratch_record_path());
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1) << record;

  // A writer killed mid-line, lines that are no record of ours and a place without a prefix
  // (it would match any six-letter name) cost nothing: the next place still lands on a line
  // of its own, and a user's file is never taken for ours.
  {
    std::ofstream out(utils::scratch_record_path(), std::ios::app | std::ios::binary);
    out << "not\ta\tplace\textra\nrelative\tview-\t.csv\n" << first().string() << "\t\t\n/half/written\tvie";
  }
  const std::string left = abandoned(ScratchPlace{second(), "view-", ".csv"}, "1,2");
  const std::string left_first = abandoned(ScratchPlace{first(), "view-", ".csv"}, "3,4");
  write_text(first() / "README", "a user's own file with a six-letter name");
  EXPECT_EQ(utils::remove_abandoned_scratch_files(), 2u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(left_first));
  EXPECT_EQ(names_in(second()), Strings{});
  EXPECT_EQ(names_in(first()), Strings{"README"});
}

// Page calls make working files while a sign-out clears abandoned ones: a file in use is
// never taken, whatever the interleaving, and a place in use is never forgotten.
TEST_F(ScratchFiles, AClearingBesideRunningWorkNeverTakesAFileInUse) {
  constexpr int kWorkers = 4;
  constexpr int kRounds = 60;
  std::atomic<bool> done{false};
  std::atomic<int> lost{0};
  std::thread sweeper([&] {
    while (!done.load()) (void)utils::remove_abandoned_scratch_files();
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const ScratchPlace place{w % 2 == 0 ? first() : second(), "view-" + std::to_string(w) + "-", ".csv"};
      for (int round = 0; round < kRounds; ++round) {
        ScratchFile file(place);
        file.write_all("Acme,222222");
        file.sync();
        if (!fs::exists(file.path()) || read_text(file.path()) != "Acme,222222") ++lost;
      }
      // One left behind as a kill leaves it: the place must still be on the record for it.
      (void)abandoned(place, "left");
    });
  }
  for (auto& t : workers) t.join();
  done = true;
  sweeper.join();
  EXPECT_EQ(lost.load(), 0);
  (void)utils::remove_abandoned_scratch_files();
  EXPECT_EQ(names_in(first()), Strings{});
  EXPECT_EQ(names_in(second()), Strings{});
}

}  // namespace
}  // namespace quorvane::testing
