// Validation of a job's stored CSV read through the real job store.
#include <gtest/gtest.h>

#include "core/db/job_ops.h"
#include "core/db/store_test_support.h"
#include "core/validate.h"

namespace quorvane::core {
namespace {

// StoreTest supplies the database and the sign_in() and sign_out() calls that decide whether the
// store can open a sealed CSV.
class ValidateJobFromStore : public quorvane::testing::StoreTest {};

TEST_F(ValidateJobFromStore, ReadsTheOpenedCsvAndReportsMissingJobsAndCsv) {
  // Signing in comes before the inserts, so the CSV texts are stored sealed and the later
  // sign_out() has something to lock.
  sign_in();
  const std::string good = "C,430,1250,150126,Invoice 7,ACME SUPPLY,Invoice 7,001,12345,1234567\n";
  // Differs from the good line in the amount alone: '12.50' has a period where digits with implied
  // decimals are expected.
  const std::string bad = "C,430,12.50,150126,Invoice 7,ACME SUPPLY,Invoice 7,001,12345,1234567\n";
  const auto good_id = database->jobs->insert_job({.input_filename = "a.xlsx", .csv_output = good});
  const auto bad_id = database->jobs->insert_job({.input_filename = "b.xlsx", .csv_output = bad});
  const auto empty_id = database->jobs->insert_job({.input_filename = "c.xlsx"});

  EXPECT_EQ(validate_job(good_id, database.get()), std::vector<std::string>{"CSV content is valid!"});
  const auto bad_errors = validate_job(bad_id, database.get());
  ASSERT_EQ(bad_errors.size(), 1u);
  EXPECT_NE(bad_errors[0].find("Amount"), std::string::npos) << bad_errors[0];
  EXPECT_EQ(validate_job(empty_id, database.get()), std::vector<std::string>{"Job has no CSV output to validate."});
  EXPECT_EQ(validate_job(9999, database.get()), std::vector<std::string>{"Job with ID 9999 not found."});

  // Without the keys the store hands back the sealed bytes: an error, never a verdict.
  sign_out();
  EXPECT_THROW((void)validate_job(good_id, database.get()), std::runtime_error);
  // With no CSV there is nothing sealed to open, so this job gets its ordinary answer even when
  // signed out.
  EXPECT_EQ(validate_job(empty_id, database.get()), std::vector<std::string>{"Job has no CSV output to validate."});
}

}  // namespace
}  // namespace quorvane::core
