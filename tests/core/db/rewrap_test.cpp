// The re-wrap of every stored data key on a real database file: which values move, which
// stay, what an unknown account does, and writers that keep sealing while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "core/db/base.h"
#include "core/db/base_testing.h"
#include "core/db/db_test_support.h"
#include "core/db/exceptions.h"
#include "core/db/factory.h"
#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/rewrap.h"
#include "core/db/rewrap_testing.h"
#include "core/db/settings_ops.h"
#include "core/db/user_ops.h"
#include "support/test_env.h"
#include "utils/crypto.h"
#include "utils/worker_pool.h"

namespace quorvane::testing {
namespace {

using core::db::Database;

const std::string kMachine = "machine-1";
const std::string kOld = "old password 1";
const std::string kNew = "new password 2";

// A stored value as read: its text, or nothing when it did not open.
std::optional<std::string> text_of(const core::db::Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

class Rewrap : public QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    db = open(kOld);
  }
  void TearDown() override {
    core::db::testing::set_rewrap_step(nullptr);
    db.reset();
    Database::close_all();
    QuorvaneTest::TearDown();
  }
  std::shared_ptr<Database> open(const std::string& password) {
    auto d = std::make_shared<Database>((root() / "rewrap.db").string());
    for (const auto& binding : core::db::store_bindings()) binding.attach(*d);
    d->set_crypto(password, kMachine);
    return d;
  }
  std::int64_t add_vendor(const std::string& name, const std::string& account) {
    core::db::VendorData v;
    v.name = name;
    v.institution_number = "003";
    v.transit_number = "11111";
    v.account_number = account;
    return db->vendors->insert_vendor(v);
  }
  // A settings row sealed straight under the password key of `password` (no data key).
  void direct_setting(const std::string& key, const std::string& value, const std::string& password) {
    const utils::Crypto crypto(password, kMachine);
    (void)db->execute_query(
        "INSERT INTO settings (key, value, encrypted, value_blob, salt) VALUES (?, NULL, 1, ?, ?)",
        {key, crypto.encrypt(value), crypto.get_salt()});
  }
  std::vector<std::uint8_t> column(const std::string& sql) {
    return (*db->execute_query(sql).fetchone())[0].as_blob();
  }
  // The program started again and signed in with `password`.
  void restart(const std::string& password) {
    db.reset();
    Database::close_all();
    db = open(password);
  }
  std::optional<std::string> account_of(std::int64_t vendor) {
    return text_of((*db->vendors->get_vendor(vendor))["account_number"]);
  }
  std::optional<std::string> csv_of(std::int64_t job) { return text_of((*db->jobs->get_job(job))["csv_output"]); }

  std::shared_ptr<Database> db;
};

TEST_F(Rewrap, MovesEveryKeyThatOpensAndLeavesTheRest) {
  const auto vendor = add_vendor("Acme Ltd", "2222222");
  core::db::NewJob job;
  job.csv_output = "C,430,100";
  const auto job_id = db->jobs->insert_job(job);
  ASSERT_TRUE(db->settings->set_setting("smtp_password", std::string("s3cret"), true));
  direct_setting("legacy_secret", "direct form", kOld);
  direct_setting("foreign_secret", "someone else's", "a third password");
  ASSERT_TRUE(db->settings->set_setting("plain", std::string("visible")));
  const auto foreign_before = column("SELECT value_blob FROM settings WHERE key = 'foreign_secret'");
  const auto csv_before = column("SELECT csv_output FROM jobs");

  utils::WorkerPool pool(3);
  const auto counts = core::db::rewrap_stored_keys(*db, kOld, kNew, kMachine, std::nullopt, &pool);
  EXPECT_EQ(counts.rewrapped, 4u);
  EXPECT_EQ(counts.left_unopened, 1u);
  EXPECT_EQ(core::db::DatabaseTesting::password(*db), kNew);
  EXPECT_EQ(column("SELECT value_blob FROM settings WHERE key = 'foreign_secret'"), foreign_before);
  EXPECT_EQ(column("SELECT csv_output FROM jobs"), csv_before);  // the payload itself never moves

  db.reset();
  Database::close_all();
  db = open(kNew);
  EXPECT_EQ((*db->vendors->get_vendor(vendor))["account_number"], "2222222");
  EXPECT_EQ((*db->jobs->get_job(job_id))["csv_output"], "C,430,100");
  EXPECT_EQ(db->settings->get_setting("smtp_password"), "s3cret");
  EXPECT_EQ(db->settings->get_setting("legacy_secret"), "direct form");
  EXPECT_EQ(db->settings->get_setting("plain"), "visible");
}

TEST_F(Rewrap, AnUnknownAccountChangesNothing) {
  (void)db->users->create_user("admin", kOld);
  add_vendor("Acme Ltd", "2222222");
  const auto key_before = column("SELECT account_user_key FROM vendors");
  const auto state = db->crypto_state();
  EXPECT_THROW((void)core::db::rewrap_stored_keys(*db, kOld, kNew, kMachine, std::string("nobody")),
               core::db::NotFoundError);
  EXPECT_EQ(column("SELECT account_user_key FROM vendors"), key_before);
  EXPECT_EQ(db->crypto_state(), state);
  EXPECT_TRUE(db->users->validate_user("admin", kOld));
}

TEST_F(Rewrap, ValuesWrittenWhileItRunsOpenAfterwards) {
  (void)db->users->create_user("admin", kOld);
  for (int i = 0; i < 6; ++i) add_vendor("Before " + std::to_string(i), "1000" + std::to_string(i));
  // Two threads keep adding vendors with bank details (at most kEach each) until the writers go.
  static constexpr int kEach = 12;
  struct Writers {
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    ~Writers() { halt(); }
    void halt() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
    bool wait_for(int target) const {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (written.load() < target && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      return written.load() >= target;
    }
  } writers;
  for (int w = 0; w < 2; ++w) {
    writers.threads.emplace_back([this, &writers, w] {
      for (int i = 0; i < kEach && !writers.stop.load(); ++i) {
        add_vendor("Writer " + std::to_string(w) + " #" + std::to_string(i), "2000" + std::to_string(i));
        writers.written.fetch_add(1);
      }
    });
  }
  ASSERT_TRUE(writers.wait_for(4));
  utils::WorkerPool pool(4);
  (void)core::db::rewrap_stored_keys(*db, kOld, kNew, kMachine, std::string("admin"), &pool);
  // Writes sealed before, during and after the switch: the writers go on past it.
  ASSERT_TRUE(writers.wait_for(std::min(writers.written.load() + 4, 2 * kEach)));
  writers.halt();
  const int written = writers.written.load();

  db.reset();
  Database::close_all();
  db = open(kNew);
  EXPECT_TRUE(db->users->validate_user("admin", kNew));
  auto rows = db->execute_query("SELECT id, name FROM vendors").fetchall();
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(6 + written));
  for (const auto& row : rows) {
    const auto vendor = db->vendors->get_vendor(row[0].as_int());
    EXPECT_TRUE((*vendor)["account_number"].is_string()) << row[1].as_text();
  }
}

// A change planned from a password that is no longer the account's (another change landed
// first) must not land: its values would be skipped as unopened and its digest would win.
TEST_F(Rewrap, AChangeFromAPasswordThatIsNoLongerStoredChangesNothing) {
  (void)db->users->create_user("admin", kOld);
  add_vendor("Acme Ltd", "2222222");
  ASSERT_TRUE(db->settings->set_setting("smtp_password", std::string("s3cret"), true));
  const auto key_before = column("SELECT account_user_key FROM vendors");
  const auto state = db->crypto_state();
  try {
    (void)core::db::rewrap_stored_keys(*db, "a password of the past", kNew, kMachine, std::string("admin"));
    FAIL() << "no error";
  } catch (const core::db::AuthenticationError& e) {
    EXPECT_STREQ(e.what(), "Invalid old password");
  }
  EXPECT_EQ(column("SELECT account_user_key FROM vendors"), key_before);
  EXPECT_EQ(db->crypto_state(), state);
  EXPECT_TRUE(db->users->validate_user("admin", kOld));
  EXPECT_EQ(db->settings->get_setting("smtp_password"), "s3cret");
}

// A writer that sealed under the old password and reaches its statement only after the
// change switched the encryption state seals again: the hook runs the whole change in the
// gap between each write's sealing and its statement.
TEST_F(Rewrap, AWriteSealedBeforeTheSwitchAndWrittenAfterItOpensUnderTheNewPassword) {
  (void)db->users->create_user("admin", kOld);
  core::db::VendorData plain;
  plain.name = "Plain Ltd";
  const auto plain_vendor = db->vendors->insert_vendor(plain);
  core::db::NewJob plain_job;
  plain_job.status = "pending";
  const auto pending_job = db->jobs->insert_job(plain_job);

  struct Case {
    std::string what;
    std::function<void()> write;
    std::function<std::optional<std::string>()> read;  // the value as a signed-in user reads it
    std::string expected;
  };
  std::int64_t new_vendor = 0, new_job = 0;
  const std::vector<Case> cases = {
      {"vendor added", [&] { new_vendor = add_vendor("Late Ltd", "3333333"); },
       [&] { return text_of((*db->vendors->get_vendor(new_vendor))["account_number"]); },
       "3333333"},
      {"bank details added to a vendor",
       [&] {
         core::db::VendorData changes;
         changes.institution_number = "004";
         changes.transit_number = "22222";
         changes.account_number = "4444444";
         ASSERT_TRUE(db->vendors->update_vendor(plain_vendor, changes));
       },
       [&] { return text_of((*db->vendors->get_vendor(plain_vendor))["account_number"]); },
       "4444444"},
      {"sealed setting", [&] { ASSERT_TRUE(db->settings->set_setting("smtp_password", std::string("late"), true)); },
       [&] { return db->settings->get_setting("smtp_password"); }, "late"},
      {"job added with its CSV",
       [&] {
         core::db::NewJob job;
         job.status = "converted";
         job.csv_output = "C,430,555";
         new_job = db->jobs->insert_job(job);
       },
       [&] { return text_of((*db->jobs->get_job(new_job))["csv_output"]); }, "C,430,555"},
      {"CSV written to a job",
       [&] {
         core::db::JobUpdate update;
         update.csv_output = "C,430,666";
         ASSERT_TRUE(db->jobs->update_job(pending_job, update));
       },
       [&] { return text_of((*db->jobs->get_job(pending_job))["csv_output"]); },
       "C,430,666"},
  };
  std::string current = kOld;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string next = "password number " + std::to_string(i);
    int changes = 0;
    core::db::DatabaseTesting::set_before_sealed_write(*db, [&] {
      if (changes++ == 0) (void)core::db::rewrap_stored_keys(*db, current, next, kMachine, std::string("admin"));
    });
    c.write();
    core::db::DatabaseTesting::set_before_sealed_write(*db, nullptr);
    ASSERT_GE(changes, 1);  // the change ran in the gap
    ASSERT_EQ(core::db::DatabaseTesting::password(*db), next);
    current = next;
    EXPECT_EQ(c.read(), c.expected);
  }

  // A new run of the program, signed in with the last password, reads every value.
  db.reset();
  Database::close_all();
  db = open(current);
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.expected) << c.what;
  EXPECT_EQ((*db->vendors->get_vendor(plain_vendor))["name"], "Plain Ltd");
}

// Rows that already hold sealed values and are written again while a change runs (a vendor's
// account number alone, all three numbers, the SMTP password, a job's CSV): the change sees
// that they are no longer as it read them and re-wraps them as they are now.
TEST_F(Rewrap, SealedRowsWrittenAgainDuringAPassOpenUnderTheNewPassword) {
  (void)db->users->create_user("admin", kOld);
  const auto partial = add_vendor("Partial Ltd", "1111111");
  const auto full = add_vendor("Full Ltd", "2222222");
  ASSERT_TRUE(db->settings->set_setting("smtp_password", std::string("before"), true));
  core::db::NewJob job;
  job.status = "converted";
  job.csv_output = "C,430,100";
  const auto job_id = db->jobs->insert_job(job);

  core::db::testing::set_rewrap_step([&](core::db::testing::RewrapStep at, int pass) {
    if (at != core::db::testing::RewrapStep::rewrapped || pass != 0) return;
    core::db::VendorData account;
    account.account_number = "3333333";
    ASSERT_TRUE(db->vendors->update_vendor(partial, account));
    core::db::VendorData numbers;
    numbers.institution_number = "004";
    numbers.transit_number = "22222";
    numbers.account_number = "4444444";
    ASSERT_TRUE(db->vendors->update_vendor(full, numbers));
    ASSERT_TRUE(db->settings->set_setting("smtp_password", std::string("after"), true));
    core::db::JobUpdate update;
    update.csv_output = "C,430,200";
    ASSERT_TRUE(db->jobs->update_job(job_id, update));
  });
  (void)core::db::rewrap_stored_keys(*db, kOld, kNew, kMachine, std::string("admin"));
  core::db::testing::set_rewrap_step(nullptr);

  restart(kNew);
  EXPECT_EQ(account_of(partial), "3333333");
  EXPECT_EQ((*db->vendors->get_vendor(partial))["institution_number"], "003");
  EXPECT_EQ(account_of(full), "4444444");
  EXPECT_EQ(db->settings->get_setting("smtp_password"), "after");
  EXPECT_EQ(csv_of(job_id), "C,430,200");
}

// Another copy of the program on the same file writes a vendor's package between the change's
// last check and its commit (the statement lock keeps out only this process): the commit leaves
// that row as the other copy wrote it, never with a key of the value it replaced.
TEST_F(Rewrap, ARowAnotherProcessWritesBeforeTheCommitIsLeftAsThatProcessWroteIt) {
  (void)db->users->create_user("admin", kOld);
  const auto overwritten = add_vendor("Overwritten Ltd", "1111111");
  const auto source = add_vendor("Source Ltd", "5555555");
  const fs::path file = root() / "rewrap.db";
  core::db::testing::set_rewrap_step([&](core::db::testing::RewrapStep at, int) {
    if (at != core::db::testing::RewrapStep::committing) return;
    const auto written = sqlite_cli(
        file, "UPDATE vendors SET (account_number, account_salt, account_user_key, account_support_key) = "
              "(SELECT account_number, account_salt, account_user_key, account_support_key FROM vendors WHERE id = " +
                  std::to_string(source) + ") WHERE id = " + std::to_string(overwritten) + ";");
    ASSERT_EQ(written.status, 0) << written.output;
  });
  (void)core::db::rewrap_stored_keys(*db, kOld, kNew, kMachine, std::string("admin"));
  core::db::testing::set_rewrap_step(nullptr);

  restart(kNew);
  EXPECT_EQ(account_of(source), "5555555");
  // Still sealed as the other copy sealed it: it opens under the password that copy knew.
  restart(kOld);
  EXPECT_EQ(account_of(overwritten), "5555555");
}

// A partial vendor update (the account number alone) opens the stored package and seals it
// again with the new number. A password change that lands between the update's read of the row
// and its opening, or between its sealing and its statement, makes it read, open and seal
// again under the new password; the update never fails for it and no number is lost.
TEST_F(Rewrap, APartialVendorUpdateThatMeetsASwitchOpensAndSealsUnderTheNewState) {
  (void)db->users->create_user("admin", kOld);
  const auto vendor = add_vendor("Acme Ltd", "1000000");
  struct Point {
    std::string what;
    void (*set)(Database&, std::function<void()>);
  };
  const std::vector<Point> points = {
      {"between the read and the opening", &core::db::DatabaseTesting::set_before_open},
      {"between the sealing and the statement", &core::db::DatabaseTesting::set_before_sealed_write},
  };
  std::string current = kOld;
  int round = 0;
  for (const auto& point : points) {
    for (int i = 0; i < 12; ++i, ++round) {
      SCOPED_TRACE(point.what + ", round " + std::to_string(round));
      const std::string next = "password of round " + std::to_string(round);
      const std::string account = std::to_string(2000000 + round);
      bool switched = false;
      point.set(*db, [&] {
        if (switched) return;
        switched = true;
        (void)core::db::rewrap_stored_keys(*db, current, next, kMachine, std::string("admin"));
      });
      core::db::VendorData changed;
      changed.account_number = account;
      bool updated = false;
      EXPECT_NO_THROW(updated = db->vendors->update_vendor(vendor, changed));
      point.set(*db, nullptr);
      ASSERT_TRUE(switched);
      ASSERT_EQ(core::db::DatabaseTesting::password(*db), next);
      current = next;
      EXPECT_TRUE(updated);
      const auto record = *db->vendors->get_vendor(vendor);
      EXPECT_EQ(record["account_number"], account);
      EXPECT_EQ(record["institution_number"], "003");
      EXPECT_EQ(record["transit_number"], "11111");
    }
  }
  restart(current);
  EXPECT_EQ(account_of(vendor), std::to_string(2000000 + round - 1));
}

}  // namespace
}  // namespace quorvane::testing
