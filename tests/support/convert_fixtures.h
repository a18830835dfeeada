// Fixtures of the conversion tests: payment reports in the accounting package's layout
// (written with libxlsxwriter), and a signed-in database file in the test's folder.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/db/base.h"
#include "core/db/repositories/base_repository.h"
#include "support/test_env.h"
#include "support/workbook.h"

namespace quorvane::testing {

// Column positions of the default report layout.
inline constexpr std::size_t kAuditCol = 0, kReferenceCol = 1, kNameCol = 2, kAmountCol = 12, kReportWidth = 13;

// A payment report: a header row, audit header rows ("Audit #: N" in column 0), payment
// rows with the reference in column 1, the vendor in column 2 and the amount in column 12.
class PaymentReport {
 public:
  PaymentReport();
  PaymentReport& audit(const std::string& number);
  PaymentReport& payment(WbValue vendor, WbValue amount, WbValue reference = WbValue());
  // A payment row with more cells set: (position, value) pairs over the default row.
  PaymentReport& payment_with(WbValue vendor, WbValue amount, WbValue reference,
                              std::vector<std::pair<std::size_t, WbValue>> extra);
  PaymentReport& row(WbRow cells);
  [[nodiscard]] WbSheet sheet(const std::string& name = "Payments") const;
  // The report as the first sheet, then a decoy sheet named "Sheet1" that holds payments too.
  void write(const fs::path& path, WbOptions options = {}) const;

 private:
  std::vector<WbRow> rows_;  // header row first
};

// A minimal workbook with one sheet "Report" whose <sheetData> holds `rows_xml` as given
// (hand-made cells beyond what the writer allows: 40,000 characters, stored number texts).
void write_sheet_xml(const fs::path& path, const std::string& rows_xml);
// An inline-string cell and a number cell for write_sheet_xml.
std::string xml_text_cell(const std::string& ref, const std::string& text);
std::string xml_number_cell(const std::string& ref, const std::string& stored);

// The whole file as bytes.
std::vector<std::uint8_t> file_bytes(const fs::path& path);
// The names in a folder (not recursive), sorted; empty when the folder does not exist.
std::vector<std::string> names_in(const fs::path& folder);

// A real database file with its stores, signed in, in the test's private folder.
class ConvertTest : public QuorvaneTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  void add_vendor(const std::string& name, const std::optional<std::string>& institution,
                  const std::optional<std::string>& transit, const std::optional<std::string>& account);
  void set_setting(const std::string& key, const std::string& value);
  std::optional<std::string> setting(const std::string& key);
  std::int64_t insert_job(const std::vector<std::uint8_t>& bytes, const std::optional<std::string>& filename);
  // A job built from a report written to a file first.
  std::int64_t insert_report_job(const PaymentReport& report, const std::optional<std::string>& filename,
                                 WbOptions options = {});
  core::db::Json job(std::int64_t id);
  std::optional<core::db::Json> vendor(const std::string& name);
  std::int64_t vendor_count();
  // The export folder the tests use (set as `export_folder`).
  fs::path exports() const { return root() / "exports"; }
  fs::path db_path() const { return root() / "db" / "prod-jobs.db"; }

  std::shared_ptr<core::db::Database> db;
};

// The database above with the due date fixed at 2025-01-31 and the vendor "Acme Ltd" with
// full bank details (003, 11111, 222222): the set-up of the tests that run whole jobs.
class AcmeJobTest : public ConvertTest {
 protected:
  void SetUp() override;
  // Two payments to Acme Ltd under audit 1001: 1,234.50 (reference 55) and 20.00 (reference 56).
  static PaymentReport two_payments();
};

}  // namespace quorvane::testing
