// Paths and links the page hands in: reads of regular files only, write targets that are
// absolute regular files, and mail links that would attach a local file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "api/api_fixture.h"
#include "support/child_process.h"
#include "utils/scratch_files.h"
#include "utils/scratch_files_testing.h"

namespace quorvane::api {
namespace {

using namespace api::testing;
using quorvane::testing::read_file;
using quorvane::testing::write_file;

// Each test starts signed in, with a regular file, a symlink to it, a FIFO and a directory under
// root(). The last three share the .txt ending, so a call can tell them apart only by their file
// type.
class PagePaths : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    sign_in();
    write_file(root() / "elsewhere.txt", "kept");
    fs::create_symlink(root() / "elsewhere.txt", root() / "link.txt");
    // Opening a FIFO blocks until its other end is opened too, so a call that opened this one
    // before checking its type would hang here rather than fail.
    ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
    fs::create_directories(root() / "folder.txt");
  }
  fs::path fifo() const { return root() / "fifo.txt"; }
};

TEST_F(PagePaths, WriteTargetsMustBeAbsoluteRegularFiles) {
  // With a vendor stored, the export refusals below cannot be put down to an empty table.
  ASSERT_EQ(call("add_vendor", {{{"name", "Acme Ltd"}}})["success"], true);
  const std::string link = (root() / "link.txt").string();
  const std::string folder = (root() / "folder.txt").string();
  // The link is refused although it leads to a regular file: the target itself is judged, not what
  // it points to.
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"relative.txt", "The path must be absolute: 'relative.txt'"},
      {link, "The target exists and is not a regular file: '" + link + "'"},
      {fifo().string(), "The target exists and is not a regular file: '" + fifo().string() + "'"},
      {"/dev/null", "The target exists and is not a regular file: '/dev/null'"},
  };
  for (const auto& [target, refusal] : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(call("export_email_settings", {target}), (Json{{"success", false}, {"error", refusal}}));
    // The same refusal comes back in three shapes: bare under "error" from the settings export,
    // prefixed under "message" from the vendor export, and prefixed under "error" from the backup.
    const Json vendors = call("export_vendors_to_csv", {target});
    EXPECT_EQ(vendors["success"], false);
    EXPECT_EQ(vendors["message"], "Error exporting vendors: " + refusal);
    const Json backup = call("backup_database", {target});
    EXPECT_EQ(backup["success"], false);
    EXPECT_EQ(backup["error"], "Error creating database backup: " + refusal);
  }
  // For a directory only the failure is pinned, not its wording.
  EXPECT_EQ(call("export_email_settings", {folder})["success"], false);
  EXPECT_EQ(call("export_vendors_to_csv", {folder})["success"], false);
  // Unchanged text rules out a write through the link, and the link still being a link rules out a
  // new file put in its place.
  EXPECT_EQ(read_file(root() / "elsewhere.txt"), "kept");
  EXPECT_TRUE(fs::is_symlink(root() / "link.txt"));
  // A relative target would resolve against the process's working directory, so a stray file would
  // turn up there.
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative.txt"));
}

TEST_F(PagePaths, ReadsTakeOnlyRegularFilesAndADanglingLinkIsNotFound) {
  // The link's target is never created. A missing target is reported as "File not found", while
  // the links and paths that lead to something other than a regular file get the "Not a regular
  // file" text.
  fs::create_symlink(root() / "gone.xlsx", root() / "dangling.xlsx");
  // /dev/zero has no end, so a read up to end of file would never finish.
  fs::create_symlink("/dev/zero", root() / "zero.xlsx");
  ASSERT_EQ(::mkfifo((root() / "fifo.xlsx").c_str(), 0600), 0);
  const std::string dangling = (root() / "dangling.xlsx").string();
  const std::string zero = (root() / "zero.xlsx").string();
  const std::string fifo_book = (root() / "fifo.xlsx").string();
  const std::vector<std::pair<std::string, std::string>> uploads = {
      {dangling, "File not found: " + dangling},
      {zero, "Error uploading file: Not a regular file: '" + zero + "'"},
      {fifo_book, "Error uploading file: Not a regular file: '" + fifo_book + "'"},
  };
  for (const auto& [path, error] : uploads) {
    EXPECT_EQ(call("upload_file", {path}),
              (Json{{"success", false}, {"error", error}, {"message", error}, {"job_id", nullptr}}));
  }
  for (const fs::path& path : {fifo(), fs::path("/dev/zero")}) {
    const Json imported = call("import_vendors_from_csv", {path.string()});
    EXPECT_EQ(imported["success"], false) << imported.dump();
    // Only the refusal itself is searched for; the text the import puts around it may change.
    EXPECT_NE(imported["message"].get<std::string>().find("Not a regular file: '" + path.string() + "'"),
              std::string::npos)
        << imported.dump();
  }
  EXPECT_EQ(call("import_email_settings", {fifo().string()}),
            (Json{{"success", false}, {"error", "Not a regular file: '" + fifo().string() + "'"}}));
  // The refused calls must also leave no job or vendor row behind.
  EXPECT_EQ(call("get_jobs")["total_count"], 0);
  EXPECT_EQ(call("get_vendors")["data"].size(), 0u);
}

TEST_F(PagePaths, MailLinksThatAttachAFileAreRefused) {
  // The key has to be recognised in any case, after "&" or ";", padded with encoded spaces, and
  // through repeated decoding: %2561 becomes %61, which becomes "a". An encoded "?" (%3F) also
  // counts as the start of the fields.
  for (const std::string link :
       {"mailto:ap@example.invalid?attach=/home/u/.ssh/id_rsa", "mailto:ap@example.invalid?subject=x&ATTACHMENT=%2Fetc%2Fpasswd",
        "MAILTO:ap@example.invalid?%61ttach=/etc/passwd", "mailto:ap@example.invalid?body=x;%2561ttachment=/etc/passwd",
        "mailto:ap@example.invalid%3Fattach=/etc/passwd", "mailto:?attach=/etc/passwd",
        "mailto:ap@example.invalid?subject=Hi&%20attach%20=/etc/passwd"}) {
    EXPECT_EQ(call("open_external_url", {link}),
              (Json{{"success", false}, {"error", "Mail links that attach files cannot be opened"}}))
        << link;
  }
  // Fields that only look alike are a mail program's own business.
  for (const std::string link : {"mailto:ap@example.invalid?subject=attach%20the%20invoice",
                                 "mailto:attach@example.invalid", "mailto:ap@example.invalid?attachments_note=1"}) {
    EXPECT_EQ(call("open_external_url", {link}), (Json{{"success", true}})) << link;
  }
  // Three links were accepted above, so a count of three shows that none of the refused ones
  // reached the launcher.
  EXPECT_EQ(launcher->links.size(), 3u);
}

// Working files of page calls killed mid-way (the dropped vendor file) are found by the
// next start-up wherever the temporary folder was; a dropped workbook makes none at all.
TEST_F(PagePaths, KilledCallsLeaveNoTemporaryFileAfterStartUp) {
  const char* kCall = "CHILD_TEST_CALL";
  const char* kHome = "CHILD_TEST_HOME";
  // This body runs in two processes. The parent starts the same test again with these variables
  // set, and the child takes this branch and is meant never to leave it.
  if (const auto name = quorvane::testing::child_variable(kCall)) {
    ::setenv("HOME", quorvane::testing::child_variable(kHome)->c_str(), 1);  // the parent's record
    // The hook stops the child while its working file exists, so the kill always lands in
    // mid-import.
    utils::testing::set_scratch_hook([](std::string_view, const std::string&) {
      quorvane::testing::signal_ready();
      for (;;) ::pause();  // until the parent kills this process
    });
    // The call does not return once the hook has run, so the failure below is reached only if no
    // working file was made.
    if (*name == "import_vendors_from_csv_content") (void)call(*name, {base64("name\r\nAcme,222222\r\n")});
    ADD_FAILURE() << *name << " made no working file";
    return;
  }
  // The search goes through every folder under root(), so it does not depend on which of them the
  // temporary files went to.
  auto ours = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root()))
      if (entry.path().filename().string().starts_with("quorvane_upload_")) found.push_back(entry.path().string());
    return found;
  };
  // The dropped workbook goes from the message to the job in memory.
  bool made = false;
  utils::testing::set_scratch_hook([&](std::string_view, const std::string&) { made = true; });
  EXPECT_EQ(call("upload_file_content", {base64("PK workbook"), "May.xlsx"})["success"], true);
  // The hook holds a reference to the local `made`, so it must be cleared before this test ends.
  utils::testing::set_scratch_hook(nullptr);
  EXPECT_FALSE(made);
  EXPECT_EQ(ours(), std::vector<std::string>{});

  for (const std::string name : {"import_vendors_from_csv_content"}) {
    SCOPED_TRACE(name);
    // The first argument must match this test's suite and name, so a rename has to change it too.
    // Passing home() makes the child keep its record where this process will look for it.
    quorvane::testing::ChildTest child("PagePaths.KilledCallsLeaveNoTemporaryFileAfterStartUp",
                                       {{kCall, name}, {kHome, home().string()}}, root() / "child.log");
    ASSERT_TRUE(child.wait_ready(std::chrono::seconds(120))) << child.output();
    child.kill();
    // A killed process runs no destructors, so its file is still there; the parent then plays the
    // next start-up and must remove exactly that one.
    ASSERT_EQ(ours().size(), 1u) << child.output();
    EXPECT_EQ(utils::remove_abandoned_scratch_files(), 1u);
    EXPECT_EQ(ours(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace quorvane::api
