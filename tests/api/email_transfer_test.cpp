// The e-mail settings file reads back what it wrote: what the settings save accepts, the
// export writes and the import stores again; what the save refuses, the import refuses with
// the same reason, changing nothing.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "core/db/settings_ops.h"

namespace quorvane::api {
namespace {

using namespace api::testing;
using quorvane::testing::read_file;
using quorvane::testing::write_file;
using Settings = std::map<std::string, std::string>;

const std::vector<std::string> kFileKeys = {"smtp_server", "smtp_port", "smtp_security",
                                            "smtp_user",   "smtp_password", "sender_name"};

class EmailTransfer : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    sign_in();
  }

  // Saves each setting through the page's save; answers what the save printed.
  std::string save(const Settings& values, bool expect_saved) {
    ::testing::internal::CaptureStdout();
    for (const auto& [key, value] : values) {
      EXPECT_EQ(call("update_setting", {key, value})["success"], expect_saved) << key << "=" << value;
    }
    return ::testing::internal::GetCapturedStdout();
  }
  // The six settings as the settings screen shows them, and the stored password.
  Settings shown() {
    const Json data = call("get_settings")["data"];
    Settings out;
    for (const auto& key : kFileKeys) out[key] = data.value(key, "");
    out["smtp_password"] = api->db()->settings->get_setting("smtp_password").value_or("");
    return out;
  }
  fs::path file() const { return root() / "mail.txt"; }
};

// A sender address of exactly 254 octets, in two-octet characters and in plain ones.
const std::string kWideLongest = [] {
  std::string local;
  for (int i = 0; i < 121; ++i) local += "\xc3\xa9";  // 242 octets, 121 characters
  return local + "@example.org";
}();
const std::string kLongest = std::string(242, 'a') + "@example.org";

TEST_F(EmailTransfer, WhatTheSaveAcceptsReadsBackThroughTheFile) {
  const std::vector<Settings> cases = {
      {{"smtp_server", "mail.example.org"}, {"smtp_port", "2525"}, {"smtp_security", " SSL "},
       {"smtp_user", "ap@example.org"}, {"smtp_password", "s3cret"}, {"sender_name", "Payables Desk"}},
      // The ends of the port's range; a value with "=" in it; blanks after "=".
      {{"smtp_server", "smtp.example.net"}, {"smtp_port", "1"}, {"smtp_security", "tls"},
       {"smtp_user", kLongest}, {"sender_name", "AP = Accounts Payable"}},
      {{"smtp_port", "65535"}, {"smtp_security", "starttls"}, {"smtp_user", kWideLongest},
       {"sender_name", "  Desk"}},
      {{"smtp_port", " 587"}, {"smtp_user", ""}, {"sender_name", "Caf\xc3\xa9 Payables"}},
      // No port: the notices' default is shown and written.
      {{"smtp_port", ""}, {"smtp_server", "relay.example.org"}},
  };
  for (const Settings& values : cases) {
    SCOPED_TRACE(::testing::PrintToString(values));
    EXPECT_EQ(save(values, true), "");
    const Settings saved = shown();
    ASSERT_EQ(call("export_email_settings", {file().string()})["success"], true);
    // Something else in between, so that the import has something to put back.
    (void)save({{"smtp_server", "other.example"}, {"smtp_port", "25"}, {"smtp_security", "tls"},
                {"smtp_user", "x@y.z"}, {"sender_name", "Other"}},
               true);
    EXPECT_EQ(call("import_email_settings", {file().string()}),
              (Json{{"success", true}, {"message", "Email settings imported"}}));
    EXPECT_EQ(shown(), saved) << read_file(file());
  }
}

TEST_F(EmailTransfer, WhatTheSaveRefusesTheImportRefusesWithTheSameReasonChangingNothing) {
  const std::string too_long = kLongest + "x";
  const std::string wide_too_long = "\xc3\xa9" + kWideLongest;  // 256 octets, 134 characters
  const std::vector<std::pair<Settings, std::string>> cases = {
      {{{"smtp_port", "70000"}}, "Invalid SMTP port: 70000"},
      {{{"smtp_port", "65536"}}, "Invalid SMTP port: 65536"},
      {{{"smtp_port", "0"}}, "Invalid SMTP port: 0"},
      {{{"smtp_port", "-25"}}, "Invalid SMTP port: -25"},
      {{{"smtp_port", "abc"}}, "Invalid SMTP port: abc"},
      {{{"smtp_port", "25.0"}}, "Invalid SMTP port: 25.0"},
      {{{"smtp_user", too_long}}, "The SMTP user (the sender address) is longer than 254 octets"},
      {{{"smtp_user", wide_too_long}}, "The SMTP user (the sender address) is longer than 254 octets"},
  };
  (void)save({{"smtp_server", "mail.example.org"}, {"smtp_port", "587"}, {"smtp_user", "ap@example.org"},
              {"smtp_password", "s3cret"}, {"sender_name", "Desk"}},
             true);
  ASSERT_TRUE(api->db()->settings->set_setting("smtp_valid", std::string("true")));
  const Settings before = shown();
  for (const auto& [values, reason] : cases) {
    SCOPED_TRACE(reason);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(call("update_setting", {values.begin()->first, values.begin()->second}),
              (Json{{"success", false}, {"error", "Failed to update setting"}}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error saving settings: " + reason + "\n");
    EXPECT_EQ(shown(), before);

    Settings file_values = {{"smtp_server", "changed.example.org"}, {"smtp_port", "2525"}, {"smtp_security", "ssl"},
                            {"smtp_user", "new@example.org"},       {"smtp_password", "n3w"}, {"sender_name", "New"}};
    for (const auto& [key, value] : values) file_values[key] = value;
    std::string text;
    for (const auto& key : kFileKeys) text += key + "=" + file_values[key] + "\n";
    write_file(file(), text);
    EXPECT_EQ(call("import_email_settings", {file().string()}), (Json{{"success", false}, {"error", reason}}));
    EXPECT_EQ(shown(), before);
    EXPECT_EQ(api->db()->settings->get_setting("smtp_valid"), "true");
  }
}

// A line end would split a value in the file and its rest would read back as another setting:
// such a value is never written, and the file already there stays.
TEST_F(EmailTransfer, AValueWithALineBreakIsNotExported) {
  write_file(file(), "kept");
  for (const std::string name : {"Desk\nsmtp_server=evil.example", "Desk\rsmtp_port=25"}) {
    (void)save({{"sender_name", name}}, true);
    EXPECT_EQ(call("export_email_settings", {file().string()}),
              (Json{{"success", false},
                    {"error", "The setting sender_name holds a line break, which the settings file cannot carry"}}));
    EXPECT_EQ(read_file(file()), "kept");
  }
}

}  // namespace
}  // namespace quorvane::api
