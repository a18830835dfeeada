/*
 * Runs the settings store against a real database and checks three things together: what a call
 * returns, which columns the row then holds, and what was logged. Plain values need no sign-in.
 * Sealed ones do, so the sealing tests switch the fixture's sign-in state to reach the unsealed,
 * wrong-password and matching-password cases. The last tests raise one counter from many threads,
 * then from two processes sharing a database file, and compare the total with the number of
 * raises.
 */
#include "core/db/settings_ops.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/db/exceptions.h"
#include "core/db/store_test_support.h"
#include "support/child_process.h"
#include "utils/crypto.h"

namespace quorvane::core::db {
namespace {

using quorvane::testing::bytes_of;
using quorvane::testing::LogCapture;

constexpr const char* kLog = "core.db.settings_ops";

class SettingsOpsTest : public quorvane::testing::StoreTest {
 protected:
  SettingsOperations& settings() { return *database->settings; }
  // Reads the raw row past the settings store, so a test can see how a value is held as well as
  // what get_setting makes of it. Empty when the key has no row.
  std::optional<Row> stored(const std::string& key) {
    return database->execute_query("SELECT * FROM settings WHERE key = ?", {key}).fetchone();
  }
  std::int64_t row_count() { return database->execute_query("SELECT COUNT(*) FROM settings").fetchone()->values()[0].as_int(); }
};

TEST_F(SettingsOpsTest, PlainValuesAreWrittenReadAndDeleted) {
  LogCapture capture({kLog});
  // A missing key is no error: the read gives nullopt, logs one warning and, as the row count
  // shows, creates no row.
  EXPECT_EQ(settings().get_setting("export_folder"), std::nullopt);
  EXPECT_EQ(capture.messages(kLog, spdlog::level::warn),
            std::vector<std::string>{"Setting with key 'export_folder' not found"});
  EXPECT_EQ(row_count(), 0);

  EXPECT_TRUE(settings().set_setting("export_folder", std::string("/home/ap/Desktop")));
  EXPECT_EQ(settings().get_setting("export_folder"), "/home/ap/Desktop");
  EXPECT_TRUE(settings().set_setting("export_folder", std::string("/home/ap/Desktop")));  // unchanged still counts
  EXPECT_TRUE(settings().set_setting("export_folder", std::string("")));
  // Drops the missing-key warning from above, so the next check proves that a stored empty string
  // reads without one. The info messages checked at the end therefore come from calls after this
  // point.
  capture.clear();
  EXPECT_EQ(settings().get_setting("export_folder"), "");
  EXPECT_TRUE(capture.messages(kLog, spdlog::level::warn).empty());
  EXPECT_EQ(settings().get_setting("Export_Folder"), std::nullopt);  // keys match exactly

  // Numbers come back as text: 40 is read as "40".
  EXPECT_TRUE(settings().set_setting("payments_processed_total", std::int64_t{40}));
  EXPECT_EQ(settings().get_setting("payments_processed_total"), "40");
  // A row without a value reads the same as a missing row, although the write itself succeeds.
  EXPECT_TRUE(settings().set_setting("no_value", std::nullopt));
  EXPECT_EQ(settings().get_setting("no_value"), std::nullopt);

  EXPECT_TRUE(settings().delete_setting("export_folder"));
  // The second deletion finds no row and returns false, which is what logs the "False" result
  // looked for below.
  EXPECT_FALSE(settings().delete_setting("export_folder"));
  auto info = capture.messages(kLog, spdlog::level::info);
  EXPECT_NE(std::find(info.begin(), info.end(), "Setting deletion result: False"), info.end());
  EXPECT_NE(std::find(info.begin(), info.end(), "Setting update result: True"), info.end());
  EXPECT_TRUE(database->had_deletions());
}

TEST_F(SettingsOpsTest, EncryptedValuesAreSealedIntoTheFourColumnsAndOpenWithPython) {
  sign_in();
  // The non-ASCII letter checks that the text survives sealing and opening byte for byte, here and
  // in Python.
  ASSERT_TRUE(settings().set_setting("smtp_password", std::string("s3cret p\u00e4ss"), true));
  auto row = *stored("smtp_password");
  EXPECT_TRUE(row["value"].is_null());
  EXPECT_EQ(row["encrypted"].as_int(), 1);
  for (const char* column : {"value_blob", "salt", "user_encrypted_key", "support_encrypted_key"})
    EXPECT_TRUE(row[column].is_blob() && !row[column].as_blob().empty()) << column;
  EXPECT_EQ(settings().get_setting("smtp_password"), "s3cret p\u00e4ss");
  EXPECT_EQ(open_with_python("settings", "smtp_password", "value_blob", "salt", "user_encrypted_key"),
            "s3cret p\u00e4ss");

  // Back to plain: the sealed parts go.
  ASSERT_TRUE(settings().set_setting("smtp_password", std::string("plain"), false));
  // The row is read again because `row` still holds the columns from before the plain write.
  row = *stored("smtp_password");
  EXPECT_EQ(row["value"].as_text(), "plain");
  EXPECT_EQ(row["encrypted"].as_int(), 0);
  for (const char* column : {"value_blob", "salt", "user_encrypted_key", "support_encrypted_key"})
    EXPECT_TRUE(row[column].is_null()) << column;
}

// No sign_in() here, so sealing has no key to work with. The write must fail as a whole, neither
// falling back to plain text nor touching the value already stored.
TEST_F(SettingsOpsTest, AnEncryptedWriteWithoutEncryptionStoresNothing) {
  ASSERT_TRUE(settings().set_setting("smtp_password", std::string("old")));
  LogCapture capture({kLog});
  try {
    (void)settings().set_setting("smtp_password", std::string("new secret"), true);
    FAIL() << "no error";
  } catch (const QueryError& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to set setting: Failed to encrypt setting: Crypto instance not set. Call set_crypto() first.");
  }
  auto errors = capture.messages(kLog, spdlog::level::err);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "Error encrypting setting: Crypto instance not set. Call set_crypto() first.");
  EXPECT_EQ(errors[2], "Error setting setting: Failed to encrypt setting: Crypto instance not set. Call set_crypto() first.");
  EXPECT_EQ(settings().get_setting("smtp_password"), "old");
  // The same failure on a key without a row: no half-filled row may be left behind.
  EXPECT_THROW((void)settings().set_setting("fresh_key", std::string("x"), true), QueryError);
  EXPECT_FALSE(stored("fresh_key"));
}

TEST_F(SettingsOpsTest, ASealedValueThatCannotBeOpenedReadsAsNoValueAndIsKept) {
  sign_in();
  ASSERT_TRUE(settings().set_setting("smtp_password", std::string("kept"), true));
  // Snapshot of all columns, compared after the failed reads to show that reading a value that
  // won't open leaves the row unchanged.
  const auto original = stored("smtp_password")->values();

  sign_out();
  EXPECT_EQ(settings().get_setting("smtp_password"), std::nullopt);

  sign_in("changed password");
  // Capturing starts after the signed-out read, so the single warning counted below belongs to the
  // wrong-password read alone.
  LogCapture capture({kLog});
  EXPECT_EQ(settings().get_setting("smtp_password"), std::nullopt);
  auto warnings = capture.messages(kLog, spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 is a prefix test; the rest of the message, the cause, is left open.
  EXPECT_EQ(warnings[0].rfind("Error decrypting setting 'smtp_password': Failed to decrypt data: ", 0), 0u);
  EXPECT_EQ(stored("smtp_password")->values(), original);

  sign_in();  // the password it was sealed under
  EXPECT_EQ(settings().get_setting("smtp_password"), "kept");
  sign_in("changed password");
  // Overwriting doesn't need the old value to open: the new one is sealed under the current
  // password.
  ASSERT_TRUE(settings().set_setting("smtp_password", std::string("replaced"), true));
  EXPECT_EQ(settings().get_setting("smtp_password"), "replaced");
}

TEST_F(SettingsOpsTest, OlderRowFormsAreReadAsTheyWereWritten) {
  sign_in();
  // Must use the password and machine id of the signed-in state, or row 'b' could not be opened.
  const utils::Crypto direct(quorvane::testing::kPassword, quorvane::testing::kMachineId);
  // encrypted flag set but no ciphertext: the plain column holds the value.
  (void)database->execute_query(
      "INSERT INTO settings (key, value, encrypted, value_blob, salt) VALUES ('a', 'from value', 1, x'', ?)",
      {bytes_of("salt")});
  // ciphertext and salt with one wrapped key only: the direct form.
  (void)database->execute_query(
      "INSERT INTO settings (key, value, encrypted, value_blob, salt, user_encrypted_key) VALUES ('b', NULL, 1, ?, ?, ?)",
      {direct.encrypt(std::string_view("direct secret")), direct.get_salt(), bytes_of("junk")});
  EXPECT_EQ(settings().get_setting("a"), "from value");
  // The junk key shows that a lone wrapped key is ignored: unwrapping it would fail, whereas the
  // direct form needs just the ciphertext and salt.
  EXPECT_EQ(settings().get_setting("b"), "direct secret");
}

TEST_F(SettingsOpsTest, FailingStatementsNestTheirCause) {
  (void)database->execute_query("DROP TABLE settings");
  const std::string cause = "Failed to execute query: no such table: settings";
  // The inner catch checks the text and rethrows, since EXPECT_THROW has to see the exception
  // leave the block.
  EXPECT_THROW(
      try { (void)settings().get_setting("k"); } catch (const QueryError& e) {
        EXPECT_EQ(e.what(), "Failed to get setting: " + cause);
        throw;
      },
      QueryError);
  EXPECT_THROW(
      try { (void)settings().set_setting("k", std::string("v")); } catch (const QueryError& e) {
        EXPECT_EQ(e.what(), "Failed to set setting: " + cause);
        throw;
      },
      QueryError);
  EXPECT_THROW(
      try { (void)settings().delete_setting("k"); } catch (const QueryError& e) {
        EXPECT_EQ(e.what(), "Failed to delete setting: " + cause);
        throw;
      },
      QueryError);
}

TEST_F(SettingsOpsTest, ConcurrentWritersAndCounterUpdatesLoseNothing) {
  constexpr int kThreads = 16, kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it; the rest is captured by reference and outlives
    // the threads, which are joined below.
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kRounds; ++i) {
          // Many first writes of one key at once: the upsert leaves one row, never an error.
          (void)settings().set_setting("shared_key", "thread " + std::to_string(t));
          (void)settings().modify_setting("payments_processed_total", [](const std::optional<std::string>& current) {
            return std::to_string((current ? std::stoll(*current) : 0) + 1);
          });
        }
      } catch (...) {
        // An exception leaving a thread would end the whole program. Caught outside the loop, it
        // also ends that thread's rounds, so this counts failed threads.
        ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 16 threads times 25 rounds gives 400; a lost update would leave less. The first raise finds no
  // row and counts from 0.
  EXPECT_EQ(settings().get_setting("payments_processed_total"), std::to_string(kThreads * kRounds));
  EXPECT_EQ(row_count(), 2);
  // A callback that returns nullopt makes modify_setting report false.
  EXPECT_FALSE(settings().modify_setting("payments_processed_total",
                                         [](const std::optional<std::string>&) { return std::nullopt; }));
}

// Raises the counter by one, `rounds` times on each of `threads` threads; the number of
// raises that failed.
int raise_counter(SettingsOperations& settings, int threads, int rounds) {
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        try {
          (void)settings.modify_setting("payments_processed_total", [](const std::optional<std::string>& current) {
            return std::to_string((current ? std::stoll(*current) : 0) + 1);
          });
        } catch (...) {
          // Caught inside the loop, so a failed raise is counted and the thread carries on with
          // its next round.
          ++failures;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  return failures.load();
}

// Two copies of the program on one database file: the second process's read must never
// slip between the first one's read and write.
TEST_F(SettingsOpsTest, TwoProcessesRaisingTheCounterLoseNothing) {
  constexpr const char* kSharedDb = "CHILD_TEST_SHARED_DB";
  constexpr int kThreads = 8, kRounds = 60;
  // The test starts itself by name as a child process. The variable is set for the child, which
  // takes this branch, raises the counter on the parent's file and returns before it could start
  // another child.
  if (auto shared = quorvane::testing::child_variable(kSharedDb)) {
    auto other = std::make_shared<Database>(*shared);
    for (const auto& binding : store_bindings()) binding.attach(*other);
    // Signalled once the database is open and before the first raise, so that both processes raise
    // at the same time.
    quorvane::testing::signal_ready();
    EXPECT_EQ(raise_counter(*other->settings, kThreads, kRounds), 0);
    return;
  }
  quorvane::testing::ChildTest child("SettingsOpsTest.TwoProcessesRaisingTheCounterLoseNothing",
                                     {{kSharedDb, db_path()}}, tmp() / "child.log");
  ASSERT_TRUE(child.wait_ready(std::chrono::seconds(60))) << child.output();
  EXPECT_EQ(raise_counter(settings(), kThreads, kRounds), 0);
  // Checked before the total is read, because the child's raises are part of it: 2 × 8 × 60 = 960.
  ASSERT_TRUE(child.passed()) << child.output();
  EXPECT_EQ(settings().get_setting("payments_processed_total"), std::to_string(2 * kThreads * kRounds));
}

}  // namespace
}  // namespace quorvane::core::db
