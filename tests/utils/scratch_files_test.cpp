// Private working files: their mode and names, the record of the places they were made in,
// and the clean-up that removes what nobody holds any more, wherever it was made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  static std::string abandoned(const ScratchPlace& place, const std::string& content) {
    ScratchFile file(place);
    file.write_all(content);
    file.keep();
    return file.path();
  }
  // A name this program makes in `place` (the file itself gone again).
  static std::string abandoned_name(const ScratchPlace& place) {
    const std::string path = ScratchFile(place).path();
    return path;
  }
};

// Another process that holds `path` open (as its standard input) until it is ended.
class HoldingProcess {
 public:
  explicit HoldingProcess(const fs::path& path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, path.c_str(), O_RDONLY, 0);
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("3600"), nullptr};
    // The file is open in the child once the call returns: the open comes before the exec.
    EXPECT_EQ(::posix_spawn(&pid_, "/bin/sleep", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~HoldingProcess() { end(); }
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;

  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;  // the child until it is reaped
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
    EXPECT_TRUE(name.starts_with("target.csv.partial-") && name.ends_with(".tmp") && name.size() == 19 + 16 + 4) << name;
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
  // A run still going holds its file; near-miss names are nobody's files.
  ScratchFile running(staging_one);
  const Strings near_misses = {".quorvane-export-AbCdEfGh1234567", ".quorvane-export-AbCdEfGh123456789",
                               "x.quorvane-export-AbCdEfGh12345678", ".quorvane-export-AbCdEfGh-2345678"};
  for (const auto& name : near_misses) write_text(second() / name, "not ours");

  EXPECT_EQ(utils::remove_abandoned_scratch_files(), 3u);
  EXPECT_FALSE(fs::exists(left_one));
  EXPECT_FALSE(fs::exists(left_two));
  EXPECT_FALSE(fs::exists(left_vendors));
  EXPECT_TRUE(fs::exists(running.path()));
  Strings expected = near_misses;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(second()), expected);

  // Places that hold nothing of ours any more are forgotten; the running one's stays.
  const std::string record = read_text(utils::scratch_record_path());
  EXPECT_NE(record.find("exports one"), std::string::npos) << record;
  EXPECT_EQ(record.find("vendors.csv.partial-"), std::string::npos) << record;
}

// What the clean-up may take, planted in recorded places with the names real places use:
// only a file this program made (its place's exact name, with a mark made under the
// record's key), regular, with one name, that no process holds open. Everything else stays.
TEST_F(ScratchFiles, TheCleanUpTakesOnlyFilesThisProgramMadeThatNobodyUses) {
  const ScratchPlace view{first(), "quorvane-view-", ".csv"};
  const ScratchPlace upload{second(), "quorvane_upload_", ".xlsx"};
  const std::string view_left = abandoned(view, "Acme,003,11111,222222");
  const std::string upload_left = abandoned(upload, "PK workbook");
  write_text(root() / "elsewhere.csv", "the user's");

  // Each planted entry under its own name; what it is says why it stays.
  std::vector<std::pair<std::string, fs::path>> kept;
  const auto made_then = [&](const ScratchPlace& place, const std::string& what, const auto& change) {
    const fs::path made = abandoned(place, "Acme,003,11111,222222");
    kept.emplace_back(what, change(made));
  };
  const auto renamed = [](const std::string& name) {
    return [name](const fs::path& made) {
      const fs::path to = made.parent_path() / name;
      fs::rename(made, to);
      return to;
    };
  };
  const auto made_name = [](const ScratchPlace& place) { return fs::path(abandoned_name(place)).filename().string(); };

  // The user's own file of the very shape: prefix, sixteen letters or digits, suffix.
  write_text(first() / "quorvane-view-AbCdEfGh12345678.csv", "the user's");
  kept.emplace_back("a user's file of the same shape", first() / "quorvane-view-AbCdEfGh12345678.csv");
  write_text(second() / "quorvane_upload_Report2024Q1June.xlsx", "the user's");
  kept.emplace_back("a user's workbook of the same shape", second() / "quorvane_upload_Report2024Q1June.xlsx");
  // Names of ours with the suffix changed, dropped or added to are not the place's names.
  {
    const std::string name = made_name(view);
    const std::string stem = name.substr(0, name.size() - 4);
    made_then(view, "the suffix changed", renamed(stem + ".txt"));
    made_then(view, "the suffix dropped", renamed(stem));
    made_then(view, "the suffix added to", renamed(name + ".bak"));
    made_then(view, "a prefix added", renamed("x" + name));
  }
  {
    const std::string name = made_name(upload);
    made_then(upload, "an upload's name with the view's suffix", renamed(name.substr(0, name.size() - 5) + ".csv"));
    // A name of a place that was never recorded in this folder.
    made_then(upload, "moved to a folder its place is not recorded in", [&](const fs::path& made) {
      const fs::path to = first() / made.filename();
      fs::rename(made, to);
      return to;
    });
  }
  // Under a name of ours: a link (to the user's file), a folder, a file with a second name,
  // a file this process holds open without a lock, one another process holds open.
  made_then(view, "a link", [&](const fs::path& made) {
    fs::remove(made);
    fs::create_symlink(root() / "elsewhere.csv", made);
    return made;
  });
  made_then(view, "a folder", [](const fs::path& made) {
    fs::remove(made);
    fs::create_directory(made);
    return made;
  });
  made_then(view, "a hard link", [&](const fs::path& made) {
    fs::create_hard_link(made, root() / "second name.csv");
    return made;
  });
  kept.emplace_back("the second name of the hard link", root() / "second name.csv");
  int held_here = -1;
  made_then(upload, "held open here", [&](const fs::path& made) {
    held_here = ::open(made.c_str(), O_RDONLY | O_CLOEXEC);
    return made;
  });
  fs::path held_elsewhere;
  made_then(upload, "held open by another process", [&](const fs::path& made) { return held_elsewhere = made; });
  HoldingProcess holder(held_elsewhere);

  EXPECT_EQ(utils::remove_abandoned_scratch_files(), 2u);
  EXPECT_FALSE(fs::exists(view_left));
  EXPECT_FALSE(fs::exists(upload_left));
  for (const auto& [what, path] : kept) EXPECT_TRUE(fs::symlink_status(path).type() != fs::file_type::not_found) << what;
  EXPECT_EQ(read_text(root() / "elsewhere.csv"), "the user's");

  // Once let go, the held files are abandoned like any other.
  ::close(held_here);
  holder.end();
  EXPECT_EQ(utils::remove_abandoned_scratch_files(), 2u);
  EXPECT_EQ(fs::exists(held_elsewhere), false);
}

TEST_F(ScratchFiles, RecordKeepsEachPlaceOnceAndSurvivesATornLine) {
  for (int i = 0; i < 5; ++i) ScratchFile file(ScratchPlace{first(), "view-", ".csv"});
  std::string record = read_text(utils::scratch_record_path());
  // The key of the marks, then the place.
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 2) << record;
  EXPECT_TRUE(record.starts_with("key\t")) << record;

  // A writer killed mid-line, lines that are no record of ours, a place without a prefix
  // and a second key line cost nothing: the first key stays the key, the next place still
  // lands on a line of its own, and a user's file is never taken for ours.
  {
    std::ofstream out(utils::scratch_record_path(), std::ios::app | std::ios::binary);
    out << "not\ta\tplace\textra\nrelative\tview-\t.csv\n" << first().string() << "\t\t\nkey\t"
        << std::string(64, '0') << "\n/half/written\tvie";
  }
  const std::string left = abandoned(ScratchPlace{second(), "view-", ".csv"}, "1,2");
  const std::string left_first = abandoned(ScratchPlace{first(), "view-", ".csv"}, "3,4");
  write_text(first() / "README", "a user's own file");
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
