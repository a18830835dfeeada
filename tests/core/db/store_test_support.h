// What the store tests share: a real database file with the stores attached, a
// fixed clock, raw row access and the Python reader of stored values.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/db/base.h"
#include "core/db/connection.h"
#include "core/db/db_test_support.h"
#include "core/db/exceptions.h"
#include "core/db/factory.h"
#include "core/db/repositories/base_repository.h"

namespace quorvane::testing {

namespace db = quorvane::core::db;

inline constexpr const char* kPassword = "correct horse";
inline constexpr const char* kMachineId = "machine-4f2a";

// A Database on a fresh file in the test's temp folder, with the stores attached as the
// factory attaches them. Local time is UTC so that stored timestamps can be spelled out.
class StoreTest : public QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    database = open_database();
  }
  void TearDown() override {
    db::store::set_clock({});
    database.reset();
    db::connection::close_all_connections();
    if (saved_tz_) ::setenv("TZ", saved_tz_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    QuorvaneTest::TearDown();
  }

  std::string db_path() const { return (tmp() / "db" / "prod-jobs.db").string(); }
  std::shared_ptr<db::Database> open_database() const {
    auto result = std::make_shared<db::Database>(db_path());
    for (const auto& binding : db::store_bindings()) binding.attach(*result);
    return result;
  }
  void sign_in(const std::string& password = kPassword, const std::string& machine = kMachineId) {
    database->set_crypto(password, machine);
  }
  void sign_out() { database->set_crypto(std::nullopt, std::nullopt); }

  // Every stored timestamp from now on reads the given instant (seconds and microseconds
  // since the epoch, UTC).
  static void fix_clock(std::int64_t seconds, std::int64_t micros) {
    db::store::set_clock([=] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::microseconds(micros));
    });
  }

  // One stored row, read back through the same file.
  db::Row raw_row(const std::string& sql, const db::Params& params = {}) {
    auto row = database->execute_query(sql, params).fetchone();
    if (!row) throw std::runtime_error("no row for " + sql);
    return *row;
  }

  // Opens the envelope of one stored row with Python's sqlite3 and cryptography; the
  // payload text, or nullopt when Python failed.
  std::optional<std::string> open_with_python(const std::string& table, const std::string& rowid,
                                              const std::string& data_col, const std::string& salt_col,
                                              const std::string& key_col, const std::string& password = kPassword,
                                              const std::string& machine = kMachineId) {
    auto result = run_command(std::string(kPython) + " " + shell_quote(oracle()) + " open " + shell_quote(db_path()) +
                              " " + table + " " + shell_quote(rowid) + " " + data_col + " " + salt_col + " " +
                              key_col + " " + shell_quote(password) + " " + shell_quote(machine) + " 2>&1");
    if (result.status != 0) {
      ADD_FAILURE() << "python: " << result.output;
      return std::nullopt;
    }
    return nlohmann::json::parse(result.output).get<std::string>();
  }

  // Python's json.dumps of an object given as JSON text (members kept in order).
  static std::string python_dumps(const std::string& object_json) {
    auto result = run_command(std::string(kPython) + " " + shell_quote(oracle()) + " dumps " +
                              shell_quote(object_json) + " 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    if (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result.output;
  }

  static std::string oracle() { return std::string(QUORVANE_SOURCE_DIR) + "/tests/support/store_oracle.py"; }

  std::shared_ptr<db::Database> database;

 private:
  std::optional<std::string> saved_tz_;
};

// The key names of a record, in order.
inline std::vector<std::string> keys_of(const db::Json& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

inline db::Blob bytes_of(const std::string& text) { return db::Blob(text.begin(), text.end()); }

// A store call that must fail, and the exact QueryError text it must fail with.
struct FailingCall {
  std::string name;
  std::function<void()> call;
  std::string message;
};

// Each call throws a QueryError whose text is its message.
inline void expect_query_errors(const std::vector<FailingCall>& calls) {
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const db::QueryError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace quorvane::testing
