// The page's file dialogs over a stand-in toolkit: what each asks for, how the answer
// becomes the path, and the answer when no window is open.
#include <gtest/gtest.h>

#include "api/api_fixture.h"

namespace quorvane::api {
namespace {

using namespace api::testing;

class DialogsTest : public ApiFixture {};

TEST_F(DialogsTest, RequestsCarryTheCallsOptionsAndDefaults) {
  sign_in();
  const Json one_pair = Json::parse(R"([["Vendor files", "*.csv"]])");
  EXPECT_EQ(call("open_file_dialog"), (Json{{"success", true}, {"file_path", ""}}));
  call("open_file_dialog", {"Pick a report", one_pair});
  call("open_folder_dialog");
  call("save_file_dialog", {"Export vendors"});
  // The indexes below follow the order of the calls: 0 and 1 are the open dialogs, 2 the folder, 3
  // the save. The assertion stops the test before a short list is indexed past its end.
  ASSERT_EQ(dialogs->requests.size(), 4u);
  const auto& open = dialogs->requests[0];
  EXPECT_EQ(open.kind, DialogKind::open_file);
  EXPECT_EQ(open.title, "Select File");
  EXPECT_EQ(open.file_types, Json::parse(R"([["Excel files", "*.xlsx"], ["All files", "*.*"]])"));
  EXPECT_EQ(open.allow_multiple, false);
  EXPECT_EQ(open.save_filename, std::nullopt);
  EXPECT_EQ(dialogs->requests[1].title, "Pick a report");
  EXPECT_EQ(dialogs->requests[1].file_types, one_pair);
  const auto& folder = dialogs->requests[2];
  EXPECT_EQ(folder.kind, DialogKind::choose_folder);
  EXPECT_EQ(folder.title, "Select Folder");
  EXPECT_TRUE(folder.file_types.is_null());
  EXPECT_EQ(folder.allow_multiple, std::nullopt);
  const auto& save = dialogs->requests[3];
  EXPECT_EQ(save.kind, DialogKind::save_file);
  EXPECT_EQ(save.title, "Export vendors");
  EXPECT_EQ(save.file_types, Json::parse(R"([["CSV files", "*.csv"], ["All files", "*.*"]])"));
  EXPECT_EQ(save.save_filename, "");
}

TEST_F(DialogsTest, TheFirstPathIsTheAnswerAndACancelIsAnEmptyPath) {
  sign_in();
  struct Case {
    std::string method;
    Json toolkit_answer;
    Json expected;
  };
  // The reply's shape matters. The open dialog takes the first entry of a list and reads a bare
  // string as no choice, while the save dialog takes a bare string or a list.
  const std::vector<Case> cases = {
      {"open_file_dialog", Json::array({"/home/a.xlsx", "/home/b.xlsx"}), {{"success", true}, {"file_path", "/home/a.xlsx"}}},
      {"open_file_dialog", nullptr, {{"success", true}, {"file_path", ""}}},
      {"open_file_dialog", "/home/a.xlsx", {{"success", true}, {"file_path", ""}}},
      {"open_folder_dialog", Json::array({"/home/out"}), {{"success", true}, {"folder_path", "/home/out"}}},
      {"open_folder_dialog", Json::array(), {{"success", true}, {"folder_path", ""}}},
      {"save_file_dialog", "/home/v.csv", {{"success", true}, {"file_path", "/home/v.csv"}}},
      {"save_file_dialog", Json::array({"/home/w.csv"}), {{"success", true}, {"file_path", "/home/w.csv"}}},
      {"save_file_dialog", nullptr, {{"success", true}, {"file_path", ""}}},
  };
  for (const auto& c : cases) {
    dialogs->answers.push_back(c.toolkit_answer);
    EXPECT_EQ(call(c.method), c.expected) << c.method << " " << c.toolkit_answer.dump();
  }
}

TEST_F(DialogsTest, WithoutAWindowEveryDialogFails) {
  sign_in();
  // A missing window is a failure with an error, unlike a cancel, which succeeds with an empty
  // path.
  api->set_file_dialogs(nullptr);
  for (const char* method : {"open_file_dialog", "open_folder_dialog", "save_file_dialog"}) {
    EXPECT_EQ(call(method), (Json{{"success", false}, {"error", "No active webview window for file dialog"}})) << method;
  }
}

TEST_F(DialogsTest, FoldersOpenThroughTheLauncherOutsideTestMode) {
  sign_in();
  ::unsetenv(TEST_RUNNER_ENV.c_str());
  ::setenv(TEST_MODE_ENV.c_str(), "true", 1);  // only "1" counts as test mode
  Json opened = call("open_logs_dir");
  EXPECT_EQ(opened["success"], true);
  EXPECT_EQ(launcher->folders, std::vector<std::string>{call("get_logs_dir")["path"].get<std::string>()});
  launcher->fail_with = "no file manager";
  EXPECT_EQ(call("open_data_dir"), (Json{{"success", false}, {"error", "no file manager"}}));
  ::setenv(TEST_MODE_ENV.c_str(), "1", 1);
  // The launcher is still set to fail here, so a success shows that test mode never asks it. rfind
  // with position 0 is a prefix test, leaving the path after the colon unchecked.
  EXPECT_EQ(call("open_data_dir")["message"].get<std::string>().rfind("Opened data directory (simulated): ", 0), 0u);
  ::setenv(TEST_RUNNER_ENV.c_str(), "1", 1);
}

}  // namespace
}  // namespace quorvane::api
