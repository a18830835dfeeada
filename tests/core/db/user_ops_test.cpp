/*
 * Runs the user store against a real database file and checks account creation, lookup, password
 * validation and password change. The store is called through users(), while stored_digest() reads
 * the password column with plain SQL, so what was written is judged apart from the store's own
 * reading. Expected digests come from Python's hashlib, run as a separate process. Failure cases
 * check the exception and its exact text, and some also check the captured log and that the row is
 * unchanged.
 */
#include "core/db/user_ops.h"

#include <gtest/gtest.h>

#include "core/db/exceptions.h"
#include "core/db/store_test_support.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::keys_of;
using quorvane::testing::kPython;
using quorvane::testing::LogCapture;
using quorvane::testing::run_command;
using quorvane::testing::shell_quote;

constexpr const char* kLog = "core.db.user_ops";

// The digest as Python's hashlib writes it.
std::string python_sha256(const std::string& text) {
  // The text travels as a quoted argument, so spaces and an empty string reach Python intact.
  auto result = run_command(std::string(kPython) + " -c " +
                            shell_quote("import hashlib,sys;print(hashlib.sha256(sys.argv[1].encode()).hexdigest())") +
                            " " + shell_quote(text));
  EXPECT_EQ(result.status, 0);
  // A SHA-256 digest is 64 hex digits, so the cut drops the newline that print adds.
  return result.output.substr(0, 64);
}

class UserOpsTest : public quorvane::testing::StoreTest {
 protected:
  UserOperations& users() { return *database->users; }
  // Throws through raw_row when no such user exists, so a missing account fails the test instead
  // of comparing as an empty digest.
  std::string stored_digest(const std::string& name) {
    return raw_row("SELECT password FROM users WHERE username = ?", {name})["password"].as_text();
  }
};

TEST_F(UserOpsTest, AnEmptyTableHasNoAccountToFindOrCheck) {
  EXPECT_FALSE(users().user_exists());
  EXPECT_FALSE(users().get_user("admin"));
  EXPECT_FALSE(users().validate_user("admin", "pw"));
  EXPECT_THROW((void)users().change_password("admin", "pw", "new"), AuthenticationError);
  EXPECT_FALSE(users().user_exists());  // no row was made on the way
}

TEST_F(UserOpsTest, TheAccountKeepsTheDigestThatPythonComputes) {
  // This instant is 09:26:53 UTC on 14 March 2025. With zero microseconds the stored text has no
  // fraction at all.
  fix_clock(1741944413, 0);
  EXPECT_EQ(users().create_user("admin", "p\u00e4ss word"), 1);
  EXPECT_TRUE(users().user_exists());
  auto user = users().get_user("admin");
  ASSERT_TRUE(user);
  EXPECT_EQ(keys_of(*user), (std::vector<std::string>{"id", "username", "password", "created_at"}));
  EXPECT_EQ((*user)["id"], 1);
  EXPECT_EQ((*user)["password"], python_sha256("p\u00e4ss word"));
  EXPECT_EQ((*user)["created_at"], "2025-03-14T09:26:53");

  // 120 microseconds must be padded to six digits, giving .000120 rather than .120.
  fix_clock(1741944413, 120);
  EXPECT_EQ(users().create_user("Admin", ""), 2);  // another account: names are case-sensitive
  EXPECT_EQ((*users().get_user("Admin"))["created_at"], "2025-03-14T09:26:53.000120");
  EXPECT_TRUE(users().validate_user("Admin", ""));
  EXPECT_EQ(stored_digest("Admin"), python_sha256(""));
}

TEST_F(UserOpsTest, OnlyTheExactPasswordValidates) {
  (void)users().create_user("admin", "Secret");
  // Each refused row differs from the accepted one in a single field: by case, a stray space or an
  // empty value.
  struct Case {
    std::string username, password;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{"admin", "Secret", true},
                                         {"admin", "secret", false},
                                         {"admin", "Secret ", false},
                                         {"admin", "", false},
                                         {"Admin", "Secret", false},
                                         {" admin", "Secret", false}}) {
    SCOPED_TRACE(c.username + "/" + c.password);
    EXPECT_EQ(users().validate_user(c.username, c.password), c.valid);
  }
  // Stored forms other than the lower-case digest never validate.
  const std::string upper = [&] {
    std::string d = stored_digest("admin");
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (auto& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return d;
  }();
  for (const std::string& form : {upper, std::string("Secret")}) {
    (void)database->execute_query("UPDATE users SET password = ? WHERE username = 'admin'", {form});
    EXPECT_FALSE(users().validate_user("admin", "Secret")) << form;
  }
}

TEST_F(UserOpsTest, ASecondAccountWithTheSameNameIsRefused) {
  (void)users().create_user("admin", "first");
  // Kept from before the refused insert, to prove afterwards that the first password was not
  // overwritten.
  const std::string digest = stored_digest("admin");
  LogCapture capture({kLog});
  try {
    (void)users().create_user("admin", "second");
    FAIL() << "no error";
  } catch (const IntegrityError& e) {
    EXPECT_STREQ(e.what(), "Username 'admin' already exists");
    EXPECT_EQ(e.code(), "INTEGRITY_ERROR");
    EXPECT_TRUE(e.details().empty());
  }
  auto errors = capture.messages(kLog, spdlog::level::err);
  // Asserted rather than expected, so errors[0] is never read from an empty list.
  ASSERT_EQ(errors.size(), 2u);
  // The log keeps the database's own wording, while the caller gets the friendlier text checked
  // above.
  EXPECT_EQ(errors[0], "Error creating user: Failed to execute query: UNIQUE constraint failed: users.username");
  EXPECT_EQ(stored_digest("admin"), digest);
  EXPECT_EQ(database->execute_query("SELECT COUNT(*) FROM users").fetchone()->values()[0].as_int(), 1);
}

TEST_F(UserOpsTest, ChangingThePasswordChecksTheOldOne) {
  (void)users().create_user("admin", "old");
  // Reusing the current password is accepted, and the digest stays the same because it depends on
  // the password alone.
  EXPECT_TRUE(users().change_password("admin", "old", "old"));
  EXPECT_EQ(stored_digest("admin"), python_sha256("old"));
  EXPECT_TRUE(users().change_password("admin", "old", "new"));
  EXPECT_TRUE(users().validate_user("admin", "new"));
  EXPECT_FALSE(users().validate_user("admin", "old"));

  LogCapture capture({kLog});
  // By now "old" is outdated for admin, and "new" is valid for admin but not for an unknown name.
  // Both give the same exception text; only the log names the user.
  for (const auto& [name, old] : std::vector<std::pair<std::string, std::string>>{{"admin", "old"}, {"nobody", "new"}}) {
    SCOPED_TRACE(name);
    // One capture serves both cases, so the first case's message must go before the second is
    // counted.
    capture.clear();
    try {
      (void)users().change_password(name, old, "other");
      ADD_FAILURE() << "no error";
    } catch (const AuthenticationError& e) {
      EXPECT_STREQ(e.what(), "Invalid old password");
      EXPECT_EQ(e.code(), "AUTHENTICATION_ERROR");
    }
    EXPECT_EQ(capture.messages(kLog, spdlog::level::err),
              std::vector<std::string>{"Invalid old password for user " + name});
  }
  EXPECT_EQ(stored_digest("admin"), python_sha256("new"));
  EXPECT_FALSE(users().get_user("nobody"));
}

// Each layer puts its prefix before the message it caught. A password change validates first,
// which looks the user up, hence three prefixes before the cause; user_exists and create_user add
// just one. The missing table must surface as a QueryError, not as a wrong password or an absent
// user.
TEST_F(UserOpsTest, DatabaseFailuresNestEveryLayersPrefix) {
  (void)database->execute_query("DROP TABLE users");
  const std::string cause = "Failed to execute query: no such table: users";
  quorvane::testing::expect_query_errors({
      {"change_password", [&] { (void)users().change_password("admin", "a", "b"); },
       "Failed to change password: Failed to validate user: Failed to get user: " + cause},
      {"validate_user", [&] { (void)users().validate_user("admin", "a"); },
       "Failed to validate user: Failed to get user: " + cause},
      {"user_exists", [&] { (void)users().user_exists(); }, "Failed to check if user exists: " + cause},
      {"create_user", [&] { (void)users().create_user("admin", "a"); }, "Failed to create user: " + cause},
  });
}

}  // namespace
}  // namespace quorvane::core::db
