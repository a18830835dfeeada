// Fixture of the host-object tests: a real database file in the test's folder, an Api on
// it with recording stand-ins for the dialogs and the desktop launcher, and helpers to
// sign in and to hand files to the page methods as Base64.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "api/api.h"
#include "core/db/factory.h"
#include "core/db/repositories/vendor/vendor_cache.h"
#include "platform/shell/launch.h"
#include "support/test_env.h"

namespace quorvane::api::testing {

namespace fs = std::filesystem;

// Answers each dialog from a queue (null: the user cancelled) and records the requests.
class FakeDialogs final : public FileDialogs {
 public:
  Json show(const DialogRequest& request) override {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    if (answers.empty()) return nullptr;
    Json answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::mutex mutex;
  std::vector<DialogRequest> requests;
  std::deque<Json> answers;
};

// Records what would have been opened; refuses links as the real launcher does.
class FakeLauncher final : public Launcher {
 public:
  void open_folder(const std::string& path) override {
    std::lock_guard lock(mutex);
    if (!fail_with.empty()) throw std::runtime_error(fail_with);
    folders.push_back(path);
  }
  void open_link(const std::string& uri) override {
    // The real rule: open_link throws its refusal before it launches anything.
    if (!platform::shell::is_openable_link(uri)) platform::shell::open_link(uri);
    std::lock_guard lock(mutex);
    links.push_back(uri);
  }
  std::mutex mutex;
  std::vector<std::string> folders;
  std::vector<std::string> links;
  std::string fail_with;
};

inline std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    for (int s = 18; s >= 6; s -= 6) out += alphabet[(v >> s) & 63];
    out += "=";
  }
  return out;
}

inline const std::string kPassword = "correct horse";

class ApiFixture : public quorvane::testing::QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    core::db::close_all_db_instances();
    ::setenv(TEST_DB_PATH_ENV.c_str(), db_path().c_str(), 1);
    fs::create_directories(exports());
    api = std::make_shared<Api>();
    dialogs = std::make_shared<FakeDialogs>();
    launcher = std::make_shared<FakeLauncher>();
    api->set_file_dialogs(dialogs);
    api->set_launcher(launcher);
  }
  void TearDown() override {
    api.reset();
    core::db::close_all_db_instances();
    QuorvaneTest::TearDown();
  }

  fs::path db_path() const { return root() / "db" / "jobs.db"; }
  fs::path exports() const { return root() / "exports"; }

  // Creates the account, signs in and points the export folder at exports().
  void sign_in() {
    ASSERT_EQ(api->reset_password(kPassword), (Json{{"success", true}, {"message", "Admin user created"}}));
    ASSERT_EQ(api->login("admin", kPassword)["success"], true);
    ASSERT_EQ(api->update_setting("export_folder", exports().string())["success"], true);
  }

  // Loads the vendor cache from the page's database and waits until it says it is complete.
  void load_vendor_cache() {
    core::db::VendorCache& cache = core::db::VendorCache::get_instance();
    cache.initialize(*core::db::get_db_instance());
    cache.start_background_loading();
    ASSERT_TRUE(cache.wait_until_idle(std::chrono::seconds(120)));
    ASSERT_TRUE(cache.is_loading_complete());
  }

  // Calls a page method by name with the page's argument list.
  Json call(const std::string& name, Json args = Json::array()) { return api->member(name)(args); }

  std::shared_ptr<Api> api;
  std::shared_ptr<FakeDialogs> dialogs;
  std::shared_ptr<FakeLauncher> launcher;
};

}  // namespace quorvane::api::testing
