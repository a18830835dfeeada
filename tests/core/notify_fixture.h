// What the notifier tests share: a signed-in database in the test's temp folder, and
// vendors and converted jobs written through the real stores.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/db/base.h"
#include "core/db/factory.h"
#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"
#include "support/test_env.h"
#include "utils/constants.h"

namespace quorvane::testing {

class NotifyFixture : public QuorvaneTest {
 protected:
  void SetUp() override {
    QuorvaneTest::SetUp();
    db_path_ = tmp() / "notify.db";
    utils::constants::set_DB_PATH(db_path_.string());
    db_ = core::db::get_db_instance("correct horse", "machine-1");
  }
  void TearDown() override {
    db_.reset();
    core::db::close_all_db_instances();
    utils::constants::set_DB_PATH(std::nullopt);
    QuorvaneTest::TearDown();
  }

  core::db::Database& db() { return *db_; }
  void set(const std::string& key, const std::string& value) { db().settings->set_setting(key, value); }

  std::int64_t add_vendor(const std::string& name, std::optional<std::string> email = std::nullopt,
                          std::optional<std::string> account = std::nullopt) {
    core::db::VendorData v;
    v.name = name;
    v.email = std::move(email);
    if (account) {
      v.institution_number = "001";
      v.transit_number = "12345";
      v.account_number = account;
    }
    return db().vendors->insert_vendor(v);
  }

  // A converted job with its export file; `csv` holds the lines as the converter writes them.
  std::int64_t add_job(const std::string& csv, bool exported = true) {
    core::db::NewJob job;
    job.input_filename = "report.xlsx";
    job.status = "converted";
    job.csv_output = csv;
    if (exported) {
      export_file_ = tmp() / "export" / "report_20250305_143000_Quorvane.csv";
      write_file(export_file_, csv);
      job.export_path = export_file_.string();
    }
    return db().jobs->insert_job(job);
  }

  // One ten-field EFT line.
  static std::string line(const std::string& receiver, const std::string& cents, const std::string& sundry = "INV-1") {
    return "C,430," + cents + ",050325," + sundry + "," + receiver + ",REF,001,12345,1234567";
  }

  std::filesystem::path db_path_;
  std::filesystem::path export_file_;
  std::shared_ptr<core::db::Database> db_;
};

}  // namespace quorvane::testing
