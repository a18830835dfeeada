// The page's password reset while signed in: two resets at once, a sign-in beside a reset,
// and passwords that are no text the page could send.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.h"
#include "core/db/base_testing.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/rewrap_testing.h"
#include "core/db/settings_ops.h"
#include "core/db/user_ops.h"
#include "support/child_process.h"
#include "ui/login_logic_testing.h"

namespace quorvane::api {
namespace {

using namespace api::testing;

class PasswordResetTest : public ApiFixture {
 protected:
  void TearDown() override {
    ui::testing::set_before_sign_in_switch(nullptr);
    core::db::testing::set_rewrap_step(nullptr);
    ApiFixture::TearDown();
  }
  // A vendor with bank numbers and the SMTP password, both sealed.
  void store_secrets() {
    Json added = call("add_vendor", {{{"name", "Acme Ltd"},
                                      {"email", "ap@acme.example"},
                                      {"institution_number", "003"},
                                      {"transit_number", "11111"},
                                      {"account_number", "1234567"}}});
    ASSERT_EQ(added["success"], true) << added.dump();
    vendor_id = added["vendor_id"].get<std::int64_t>();
    ASSERT_EQ(call("update_setting", {"smtp_password", "smtp s3cret"})["success"], true);
  }
  void expect_secrets_open() {
    auto vendor = api->db()->vendors->get_vendor(vendor_id);
    ASSERT_TRUE(vendor);
    EXPECT_EQ((*vendor)["account_number"], "1234567");
    EXPECT_EQ(api->db()->settings->get_setting("smtp_password"), "smtp s3cret");
  }
  std::int64_t vendor_id = 0;
};

TEST_F(PasswordResetTest, OfTwoResetsAtOnceOneLandsAndTheOtherChangesNothing) {
  sign_in();
  store_secrets();
  const Json updated{{"success", true}, {"message", "Password updated"}};
  const Json refused{{"success", false}, {"error", "Invalid old password"}};
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string candidates[2] = {"round " + std::to_string(round) + " left",
                                       "round " + std::to_string(round) + " right"};
    std::latch start(2);
    Json answers[2];
    std::vector<std::thread> threads;
    for (int side = 0; side < 2; ++side) {
      threads.emplace_back([&, side] {
        start.arrive_and_wait();
        answers[side] = api->reset_password(candidates[side]);
      });
    }
    for (auto& t : threads) t.join();
    const int winner = answers[0] == updated ? 0 : 1;
    EXPECT_EQ(answers[winner], updated);
    EXPECT_EQ(answers[1 - winner], refused);

    ASSERT_EQ(call("logout")["success"], true);
    EXPECT_EQ(call("login", {"admin", candidates[1 - winner]})["success"], false);
    ASSERT_EQ(call("login", {"admin", candidates[winner]})["success"], true);
    expect_secrets_open();
  }
}

// A sign-in with the current password released together with a reset to a new one. The sign-in
// is forced to land after the reset's switch, or before its commit, or left to the race; either
// way the session ends on the new password, so the vendor added next opens after signing in
// with it.
TEST_F(PasswordResetTest, ASignInBesideAResetNeverLeavesTheSessionOnTheOldPassword) {
  sign_in();
  const Json updated{{"success", true}, {"message", "Password updated"}};
  std::string current = kPassword;
  for (int round = 0; round < 51; ++round) {
    enum Order { after_switch, before_commit, raced };
    const Order order = static_cast<Order>(round % 3);
    SCOPED_TRACE("round " + std::to_string(round) + ", order " + std::to_string(order));
    const std::string next = "round " + std::to_string(round) + " password";
    std::atomic<bool> signed_in{false}, reset{false};
    const auto wait_for = [](const std::atomic<bool>& done) {
      EXPECT_TRUE(quorvane::testing::wait_until([&] { return done.load(); }, std::chrono::seconds(60)));
    };
    if (order == after_switch) ui::testing::set_before_sign_in_switch([&] { wait_for(reset); });
    if (order == before_commit)
      core::db::testing::set_rewrap_step([&](core::db::testing::RewrapStep at, int pass) {
        if (at == core::db::testing::RewrapStep::rewrapped && pass == 0) wait_for(signed_in);
      });
    std::latch start(2);
    Json sign_in_answer, reset_answer;
    std::thread signer([&] {
      start.arrive_and_wait();
      sign_in_answer = api->login("admin", current);
      signed_in = true;
    });
    std::thread changer([&] {
      start.arrive_and_wait();
      reset_answer = api->reset_password(next);
      reset = true;
    });
    signer.join();
    changer.join();
    ui::testing::set_before_sign_in_switch(nullptr);
    core::db::testing::set_rewrap_step(nullptr);

    EXPECT_EQ(reset_answer, updated);
    if (order == after_switch) {
      EXPECT_EQ(sign_in_answer, (Json{{"success", false}, {"error", "Invalid credentials"}}));
    } else if (order == before_commit) {
      EXPECT_EQ(sign_in_answer["success"], true) << sign_in_answer.dump();
    }
    EXPECT_EQ(core::db::DatabaseTesting::password(*api->db()), next);
    current = next;

    Json added = call("add_vendor", {{{"name", "Round " + std::to_string(round)},
                                      {"institution_number", "003"},
                                      {"transit_number", "11111"},
                                      {"account_number", "7654321"}}});
    ASSERT_EQ(added["success"], true) << added.dump();
    const auto id = added["vendor_id"].get<std::int64_t>();
    ASSERT_EQ(call("logout")["success"], true);
    ASSERT_EQ(call("login", {"admin", current})["success"], true);
    const auto vendor = api->db()->vendors->get_vendor(id);
    ASSERT_TRUE(vendor);
    EXPECT_EQ((*vendor)["account_number"], "7654321");
    ASSERT_TRUE(api->db()->vendors->delete_vendor(id));  // the next change re-wraps nothing of it
  }
}

// The page's edit of a vendor's account number alone reads the stored vendor first; a reset that
// lands between that read and its opening makes it read again under the new password, so the
// edit neither fails nor loses the stored numbers.
TEST_F(PasswordResetTest, AnAccountNumberEditThatMeetsAResetKeepsTheStoredNumbers) {
  sign_in();
  store_secrets();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string next = "edit round " + std::to_string(round);
    const std::string account = std::to_string(8000000 + round);
    bool reset = false;
    core::db::DatabaseTesting::set_before_open(*api->db(), [&] {
      if (reset) return;
      reset = true;
      EXPECT_EQ(api->reset_password(next)["success"], true);
    });
    const Json answer = call("update_vendor", {vendor_id, {{"account_number", account}}});
    core::db::DatabaseTesting::set_before_open(*api->db(), nullptr);
    ASSERT_TRUE(reset);
    EXPECT_EQ(answer["success"], true) << answer.dump();
    ASSERT_EQ(core::db::DatabaseTesting::password(*api->db()), next);
    const auto vendor = api->db()->vendors->get_vendor(vendor_id);
    ASSERT_TRUE(vendor);
    EXPECT_EQ((*vendor)["account_number"], account);
    EXPECT_EQ((*vendor)["institution_number"], "003");
    EXPECT_EQ((*vendor)["transit_number"], "11111");
  }
}

// The page's text is always UTF-8; bytes that are not never change the account.
TEST_F(PasswordResetTest, APasswordThatIsNotUtf8IsRefused) {
  const std::vector<std::string> passwords = {"\xff\xfe secret", "secret \xc3", "caf\xe9 latte", "\xed\xa0\x80 surrogate"};
  for (const auto& password : passwords) {
    Json answer = api->reset_password(password);
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["error"], "The new password must be UTF-8 text");
  }
  EXPECT_EQ(call("user_exists")["user_exists"], false);  // no account was made with one

  sign_in();
  store_secrets();
  for (const auto& password : passwords) {
    EXPECT_EQ(api->reset_password(password)["error"], "The new password must be UTF-8 text");
  }
  EXPECT_TRUE(api->db()->users->validate_user("admin", kPassword));
  expect_secrets_open();
}

}  // namespace
}  // namespace quorvane::api
