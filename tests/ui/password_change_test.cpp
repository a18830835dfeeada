// The sign-in checks and the password change on a real database file: every sealed value
// (bank numbers, a converted job's CSV, the SMTP password) opens under the new password after
// a fresh sign-in, and a change that fails part-way changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/db/base.h"
#include "core/db/base_testing.h"
#include "core/db/exceptions.h"
#include "core/db/factory.h"
#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_cache.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"
#include "core/db/user_ops.h"
#include "support/python_oracle.h"
#include "support/test_env.h"
#include "ui/login_logic.h"
#include "ui/settings_logic.h"
#include "utils/machine_id.h"

namespace quorvane::testing {
namespace {

using ui::Json;

// Every logic object below gets this identifier explicitly, except in the last test, so the
// wrapped keys do not depend on the host. The Python check appends it straight to the password, so
// both sides must use the same string.
const std::string kMachine = "machine-1";
const std::string kOld = "old password 1";
const std::string kNew = "new password 2";

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// Blobs are written out in full as hex, so a snapshot made from this text differs as soon as one
// sealed byte differs.
std::string shown(const core::db::Value& value) {
  if (value.is_blob()) return hex(value.as_blob());
  if (value.is_text()) return value.as_text();
  if (value.is_int()) return std::to_string(value.as_int());
  return value.summary();
}

// Login and settings share one Database object, so the keys a sign-in or a password change sets
// through one are what the other and the tests' direct reads work with.
class PasswordChange : public QuorvaneTest {
 protected:
  // The base set-up runs first because open() builds its path from root().
  void SetUp() override {
    QuorvaneTest::SetUp();
    db = open();
    login = std::make_unique<ui::LoginLogic>(db, kMachine);
    settings = std::make_unique<ui::SettingsLogic>(db, kMachine);
  }
  // The reverse of SetUp: the logic objects built on db go first, then this reference, then the
  // remaining connections, and the base fixture last.
  void TearDown() override {
    login.reset();
    settings.reset();
    db.reset();
    core::db::Database::close_all();
    QuorvaneTest::TearDown();
  }

  // The file name is fixed, so a second call after close_all() acts as a new run of the program on
  // the same data. The bindings are attached before the object is handed out, because the tests go
  // straight to db->vendors, db->jobs and the other stores.
  std::shared_ptr<core::db::Database> open() {
    auto d = std::make_shared<core::db::Database>((root() / "prod-jobs.db").string());
    for (const auto& binding : core::db::store_bindings()) binding.attach(*d);
    return d;
  }

  // A vendor with bank numbers, a converted job's CSV and the SMTP password, all sealed.
  void store_secrets() {
    // The account comes first: creating it sets up the encryption that seals everything stored
    // below.
    login->create_admin(kOld);
    core::db::VendorData v;
    v.name = "Acme Ltd";
    v.institution_number = "003";
    v.transit_number = "11111";
    v.account_number = "2222222";
    vendor_id = db->vendors->insert_vendor(v);
    core::db::NewJob job;
    job.status = "converted";
    job.csv_output = "C,430,123450,310125,1001X55,Acme Ltd,20250131,003,11111,2222222";
    job_id = db->jobs->insert_job(job);
    // An ASSERT in a helper returns only from the helper, so a failure here is recorded but the
    // calling test still runs on.
    ASSERT_TRUE(db->settings->set_setting("smtp_password", std::string("smtp s3cret"), true));
  }
  // What a user signed in on `d` reads back.
  static void expect_secrets_open(core::db::Database& d, std::int64_t vendor_id, std::int64_t job_id) {
    const auto vendor = d.vendors->get_vendor(vendor_id);
    // Guards the dereference below. It leaves only this helper, not the test that called it.
    ASSERT_TRUE(vendor.has_value());
    EXPECT_EQ((*vendor)["account_number"], "2222222");
    EXPECT_EQ((*vendor)["institution_number"], "003");
    EXPECT_EQ((*vendor)["transit_number"], "11111");
    EXPECT_EQ((*d.jobs->get_job(job_id))["csv_output"],
              "C,430,123450,310125,1001X55,Acme Ltd,20250131,003,11111,2222222");
    EXPECT_EQ(d.settings->get_setting("smtp_password"), "smtp s3cret");
  }
  // Every stored row of the four tables, byte for byte.
  std::map<std::string, std::string> raw_rows() {
    // Keys look like "jobs#0" and values like "name=value;" for each column. Rows are numbered in
    // the order the SELECT returns them, so two equal maps mean the same rows with the same
    // content in the same order.
    std::map<std::string, std::string> out;
    for (const char* table : {"users", "vendors", "jobs", "settings"}) {
      auto cursor = db->execute_query(std::string("SELECT * FROM ") + table);
      int n = 0;
      for (const auto& row : cursor.fetchall()) {
        std::string text;
        for (const auto& [name, value] : row.items())
          text += name + "=" + shown(value) + ";";
        out[std::string(table) + "#" + std::to_string(n++)] = text;
      }
    }
    return out;
  }

  std::shared_ptr<core::db::Database> db;
  std::unique_ptr<ui::LoginLogic> login;
  std::unique_ptr<ui::SettingsLogic> settings;
  // Filled by store_secrets() and 0 until then.
  std::int64_t vendor_id = 0, job_id = 0;
};

TEST_F(PasswordChange, EverySealedValueOpensUnderTheNewPasswordAfterAFreshSignIn) {
  store_secrets();
  // Joins the support-wrapped key and the sealed account number into one string. The table holds a
  // single vendor, so the first row is the one wanted.
  auto support_key = [&] {
    auto row = db->execute_query("SELECT account_support_key, account_number FROM vendors").fetchone();
    return hex((*row)[0].as_blob()) + hex((*row)[1].as_blob());
  };
  const std::string payload_before = support_key();

  EXPECT_TRUE(settings->change_password(ui::kAdminUsername, kOld, kNew));
  expect_secrets_open(*db, vendor_id, job_id);  // the shared object switched at once
  EXPECT_EQ(support_key(), payload_before);     // only the password-wrapped key moved

  // A new run of the program.
  db.reset();
  core::db::Database::close_all();
  // The new object has seen no sign-in, so what it opens later depends on the keys that
  // authenticate() derives, not on state left by the change. The fixture's own login and settings
  // belong to the old object and are not used again.
  auto fresh = open();
  ui::LoginLogic again(fresh, kMachine);
  EXPECT_FALSE(again.authenticate(ui::kAdminUsername, kOld).has_value());
  ASSERT_EQ(again.authenticate(ui::kAdminUsername, kNew), (Json{{"username", "admin"}}));
  expect_secrets_open(*fresh, vendor_id, job_id);

  // Python's cryptography opens the re-wrapped vendor package with the new password alone.
  auto row = *fresh->execute_query("SELECT account_salt, account_user_key, account_number FROM vendors").fetchone();
  // The script follows the key chain by hand: PBKDF2 over password plus machine identifier, here
  // "new password 2machine-1", gives the key that opens account_user_key, and the data key found
  // there opens account_number. A change to the iteration count, the salt use or the joining order
  // would break it.
  const std::string script = R"(
import base64, json
from cryptography.fernet import Fernet
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
def f(s):
    salt, user_key, data = (bytes.fromhex(x) for x in s.split(':'))
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=100000)
    kek = Fernet(base64.urlsafe_b64encode(kdf.derive(')" + kNew + kMachine + R"('.encode())))
    data_key = kek.decrypt(user_key)
    return Fernet(base64.urlsafe_b64encode(data_key)).decrypt(data).decode()
)";
  // The three hex fields must stand in the order the script splits them: salt, wrapped key, data.
  const auto opened = python_map(script, {hex(row[0].as_blob()) + ":" + hex(row[1].as_blob()) + ":" +
                                          hex(row[2].as_blob())});
  EXPECT_NE(opened.at(0).find("2222222"), std::string::npos) << opened.at(0);
}

TEST_F(PasswordChange, AWrongCurrentPasswordChangesNothing) {
  store_secrets();
  const auto before = raw_rows();
  // The rows cover what is on disk and this covers the keys in memory; a refused change must leave
  // both alone.
  const auto state = db->crypto_state();
  try {
    (void)settings->change_password(ui::kAdminUsername, "not it", kNew);
    FAIL() << "no error";
  } catch (const core::db::AuthenticationError& e) {
    EXPECT_STREQ(e.what(), "Invalid old password");
  }
  EXPECT_EQ(raw_rows(), before);
  EXPECT_EQ(db->crypto_state(), state);
}

TEST_F(PasswordChange, AChangeThatFailsPartWayLeavesTheOldPasswordAndEveryValue) {
  store_secrets();
  // This job has a CSV of its own, so the change has to re-wrap its csv_user_key as well. The
  // trigger aborts on that one row only, and whatever was rewritten before it must be rolled back
  // for the snapshots to match.
  core::db::NewJob second;
  second.csv_output = "second job";
  const auto second_id = db->jobs->insert_job(second);
  (void)db->execute_query("CREATE TRIGGER stuck BEFORE UPDATE OF csv_user_key ON jobs WHEN OLD.id = " +
                          std::to_string(second_id) + " BEGIN SELECT RAISE(ABORT, 'database disk image is malformed'); END");
  const auto before = raw_rows();

  EXPECT_THROW((void)settings->change_password(ui::kAdminUsername, kOld, kNew), core::db::DatabaseError);
  EXPECT_EQ(raw_rows(), before);
  // The password held in memory must not run ahead of the database: after the rollback it is still
  // the old one, and the values open without a new sign-in.
  EXPECT_EQ(core::db::DatabaseTesting::password(*db), kOld);
  expect_secrets_open(*db, vendor_id, job_id);

  db.reset();
  core::db::Database::close_all();
  auto fresh = open();
  ui::LoginLogic again(fresh, kMachine);
  EXPECT_FALSE(again.authenticate(ui::kAdminUsername, kNew).has_value());
  ASSERT_TRUE(again.authenticate(ui::kAdminUsername, kOld).has_value());
  expect_secrets_open(*fresh, vendor_id, job_id);
}

// Two changes from the same password to different ones, released together: one lands, the
// other answers "Invalid old password" and changes nothing, and every sealed value opens
// after signing in with the password that landed.
TEST_F(PasswordChange, OfTwoChangesAtOnceOneLandsAndTheOtherChangesNothing) {
  store_secrets();
  std::string current = kOld;
  // The outcome depends on thread timing, so the race is run several times. Each round starts from
  // the password that landed in the one before: if "round 0 right" wins, it is the current
  // password of round 1.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string candidates[2] = {"round " + std::to_string(round) + " left",
                                       "round " + std::to_string(round) + " right"};
    // Neither thread goes on until both have arrived, which makes the two calls overlap as far as
    // possible.
    std::latch start(2);
    std::string outcome[2];
    std::vector<std::thread> threads;
    for (int side = 0; side < 2; ++side) {
      // side is copied because the loop goes on changing it. The rest is shared by reference
      // without a lock: each thread writes only its own outcome slot, and current changes only
      // after the join.
      threads.emplace_back([&, side] {
        start.arrive_and_wait();
        try {
          outcome[side] = settings->change_password(ui::kAdminUsername, current, candidates[side]) ? "changed" : "false";
        } catch (const core::db::AuthenticationError& e) {
          outcome[side] = e.what();
        } catch (const std::exception& e) {
          // An exception leaving a thread function would end the whole test program, so it is
          // turned into text that the checks below report.
          outcome[side] = std::string("unexpected: ") + e.what();
        }
      });
    }
    for (auto& t : threads) t.join();
    // If both sides changed the password, winner is 0 and the check on outcome[1] fails; if
    // neither did, winner is 1 and the check on outcome[1] fails as well.
    const int winner = outcome[0] == "changed" ? 0 : 1;
    EXPECT_EQ(outcome[winner], "changed");
    EXPECT_EQ(outcome[1 - winner], "Invalid old password");
    current = candidates[winner];

    // Drops the keys the change left in memory, so the reads below rely on the sign-in alone.
    db->set_crypto(std::nullopt);
    EXPECT_FALSE(login->authenticate(ui::kAdminUsername, candidates[1 - winner]).has_value());
    ASSERT_TRUE(login->authenticate(ui::kAdminUsername, current).has_value());
    expect_secrets_open(*db, vendor_id, job_id);
  }
}

// Records the vendor cache opened under the old keys are forgotten by the change itself.
TEST_F(PasswordChange, TheVendorCacheForgetsWhatItOpened) {
  store_secrets();
  // The cache is one object for the whole process, so this test clears it at the end instead of
  // leaving it tied to a database that is about to close.
  auto& cache = core::db::VendorCache::get_instance();
  cache.initialize(*db);
  cache.start_background_loading();
  // Loading runs in the background. The wait is bounded so that a stuck loader fails the test
  // instead of hanging it.
  ASSERT_TRUE(cache.wait_until_idle(std::chrono::seconds(120)));
  ASSERT_TRUE(cache.is_loading_complete());
  ASSERT_TRUE(cache.get_vendor_by_name("Acme Ltd"));

  EXPECT_TRUE(settings->change_password(ui::kAdminUsername, kOld, kNew));
  // Both flags are false: the old records no longer count as loaded, and the change did not start
  // a reload by itself.
  EXPECT_FALSE(cache.is_loading_complete());
  EXPECT_FALSE(cache.is_loading());
  cache.clear();
}

TEST_F(PasswordChange, SignInChecks) {
  EXPECT_FALSE(login->user_exists());
  EXPECT_FALSE(login->authenticate(ui::kAdminUsername, kOld).has_value());  // no account yet
  login->create_admin(kOld);
  EXPECT_TRUE(login->user_exists());
  EXPECT_EQ(db->machine_id_str(), kMachine);

  // Creating the account switched encryption on. It is cleared so that the null check after the
  // refused sign-ins proves something.
  db->set_crypto(std::nullopt);
  for (const char* name : {"Admin", "admin ", "", "root"}) EXPECT_FALSE(login->authenticate(name, kOld).has_value()) << name;
  EXPECT_FALSE(login->authenticate(ui::kAdminUsername, "wrong").has_value());
  EXPECT_EQ(db->crypto_instance(), nullptr);  // a refused sign-in leaves encryption as it was

  EXPECT_EQ(login->authenticate(ui::kAdminUsername, kOld), (Json{{"username", "admin"}}));
  EXPECT_NE(db->crypto_instance(), nullptr);
  EXPECT_EQ(core::db::DatabaseTesting::password(*db), kOld);

  const auto state = db->crypto_state();
  try {
    login->create_admin("another");
    FAIL() << "no error";
  } catch (const core::db::IntegrityError& e) {
    EXPECT_STREQ(e.what(), "Username 'admin' already exists");
  }
  EXPECT_EQ(db->crypto_state(), state);
}

// The rules of a new password: outer white space goes, then 6 characters (not bytes) at least.
TEST_F(PasswordChange, ANewPasswordIsTrimmedAndCountedInCharacters) {
  // Trimming comes before counting: "  abcde  " has nine characters but is refused for the five
  // that remain. Six two-byte characters pass, and blanks inside a password are kept.
  const struct {
    std::string given;
    std::optional<std::string> stored;  // nullopt: refused for its length
  } cases[] = {
      {"  secret  ", "secret"},    {"\t\n secret1 \r\n", "secret1"}, {"in side blanks", "in side blanks"},
      {"abcde", std::nullopt},     {"  abcde  ", std::nullopt},      {"", std::nullopt},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", std::nullopt},  // five characters in ten bytes
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) {
    const ui::NewPassword checked = ui::LoginLogic::check_new_password(c.given);
    if (c.stored) {
      ASSERT_TRUE(checked.password) << c.given;
      EXPECT_EQ(checked.password->text(), *c.stored);
      EXPECT_EQ(checked.refusal, "");
    } else {
      EXPECT_FALSE(checked.password) << c.given;
      EXPECT_EQ(checked.refusal, "Password must be at least 6 characters") << c.given;
    }
  }
  // The byte 0xff cannot occur in UTF-8, so the characters cannot be counted; this is an
  // exception, not a refusal text.
  EXPECT_THROW((void)ui::LoginLogic::check_new_password("secret \xff"), std::invalid_argument);
}

// The first set-up creates the account once and switches encryption on with it; a creation that
// fails with no account made passes its error on.
TEST_F(PasswordChange, TheFirstSetUpCreatesTheAccountOnce) {
  (void)db->execute_query("CREATE TRIGGER full BEFORE INSERT ON users BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
  try {
    (void)login->create_first_admin(kOld);
    FAIL() << "no error";
  } catch (const core::db::DatabaseError& e) {
    EXPECT_STREQ(e.what(), "Failed to create user: Failed to execute query: disk is full");
  }
  // The account and the encryption go together: with no row written, no keys may be left active.
  EXPECT_EQ(db->crypto_instance(), nullptr);
  (void)db->execute_query("DROP TRIGGER full");

  EXPECT_TRUE(login->create_first_admin(kOld));
  EXPECT_TRUE(db->users->validate_user(ui::kAdminUsername, kOld));
  EXPECT_EQ(core::db::DatabaseTesting::password(*db), kOld);
  EXPECT_EQ(db->machine_id_str(), kMachine);
  // Unlike create_admin(), which throws IntegrityError for an existing account, this call answers
  // false, and the stored password stays as it was.
  EXPECT_FALSE(login->create_first_admin(kNew));  // the account exists: the caller's sign-in test decides
  EXPECT_TRUE(db->users->validate_user(ui::kAdminUsername, kOld));
}

TEST_F(PasswordChange, WithoutAGivenIdentifierTheRealOneIsUsed) {
  ui::LoginLogic real(db);
  real.create_admin(kOld);
  EXPECT_EQ(db->machine_id_str(), utils::get_machine_id());
}

}  // namespace
}  // namespace quorvane::testing
