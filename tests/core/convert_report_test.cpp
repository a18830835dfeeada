// A payment-report workbook to EFT records and CSV text: the records byte for byte, the
// audit rows, the collapse, the vendor book, amounts, the filter, validation, test mode,
// and what each outcome stores on the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <sstream>

#include "core/convert.h"
#include "core/db/job_ops.h"
#include "core/db/repositories/vendor/vendor_repository.h"
#include "core/db/settings_ops.h"
#include "support/convert_fixtures.h"
#include "support/frozen_clock.h"

namespace quorvane::testing {
namespace {

using core::ConversionResult;
using core::EFTConverter;
using Strings = std::vector<std::string>;

// Runs the converter over small workbooks and compares the CSV text, the error list, the payees
// reported missing, the job row and the vendor table with values worked out by hand. A test fills
// the fixture's database with vendors and settings, describes its rows in a PaymentReport and
// calls convert(), which writes the workbook and gives its path to a new converter. Expected
// records are built by line(), which relies on the fixed due date and the memo date that SetUp()
// puts in place. Tests of hand-made, unreadable or database-less input call the converter
// directly.
class ConvertReportTest : public ConvertTest {
 protected:
  void SetUp() override {
    ConvertTest::SetUp();
    // A fixed due date keeps the expected lines independent of the day; Memo 1 is today.
    set_setting("due_date_mode", "fixed");
    // Appears in the records as day, month and two-digit year, so line() carries it as 310125.
    set_setting("due_date_fixed", "2025-01-31");
    memo1 = clock.local("%Y%m%d");
  }

  // Each call overwrites report.xlsx and builds a new converter, so one test can change a setting
  // and convert the same report again. The workbook comes from the path; a job id matters for what
  // is stored on the job row.
  ConversionResult convert(const PaymentReport& report, std::optional<std::int64_t> job_id = std::nullopt,
                           bool test_mode = false, WbOptions options = {}) {
    const fs::path path = root() / "report.xlsx";
    report.write(path, options);
    EFTConverter converter(db, test_mode);
    return converter.convert_excel_to_eft(path.string(), job_id);
  }

  // A line with the fixed due date and today's Memo 1.
  std::string line(const std::string& cents, const std::string& memo2, const std::string& name,
                   const std::string& bank) const {
    // The amount is in whole cents without a point: 1234.5 dollars is "123450". The bank argument
    // already holds institution, transit and account joined by commas, which brings a record to
    // ten fields. No newline is added here, because the converter puts one between records and
    // none after the last.
    return "C,430," + cents + ",310125," + memo2 + "," + name + "," + memo1 + "," + bank;
  }

  // Both memo1 and the due date expected by tests that run without a stored one are formatted from
  // this clock, so the expected dates share one source.
  FrozenClock clock;
  std::string memo1;
};

// The accounting package's layout, with the cell kinds a real report holds.
PaymentReport sample_report() {
  // Four of these rows must become records. The others each break one condition of a payment row:
  // the name must be text that is not blank, and the amount must be a number, which text, a flag
  // and a date are not.
  PaymentReport r;
  // The hyphen is there to be lost: audit "12-345" and reference "6789" give Memo 2 "12345X6789".
  // The reference comes once as text and once as a number, with the same result, while 6789.5 and
  // a missing reference both end as 0000.
  r.audit("12-345")
      .payment_with("North Field Supply Ltd.", 1234.5, "6789", {{3, WbDate{2025, 1, 15}}, {4, true}})
      .payment("Maple-Ridge Farms/Inc.", 250, 6789)
      .payment(42, 10, "1")              // a number is no vendor name
      .payment("   ", 10, "1")           // nor is a blank
      .payment("Birch Co", "125.00", "1")  // text is no amount
      .payment("Birch Co", true, "1")      // a flag is no amount
      .payment("Birch Co", WbDate{2025, 2, 1}, "1")
      .row({})                                // an empty row
      .audit("777")
      .payment("Golden Acres Grain & Cattle Company Ltd.", 0.05, 6789.5)
      .payment("  North Field Supply Ltd.  ", 12.3, WbValue());
  return r;
}

// The parameter chooses how the workbook stores its text: as inline strings when true, as shared
// strings when false. The same records are expected either way.
class ConvertSampleTest : public ConvertReportTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConvertSampleTest, RecordsByteForByte) {
  // Vendors are stored under the names as the report spells them, punctuation included. The lookup
  // uses that spelling; the cleaned name appears only in the record.
  add_vendor("North Field Supply Ltd.", "001", "12345", "1234567");
  add_vendor("Maple-Ridge Farms/Inc.", "010", "00011", "000123456789");
  add_vendor("Golden Acres Grain & Cattle Company Ltd.", "219", "54321", "7654321");
  // These three bytes are no workbook. The conversion reads the file that convert() writes, and
  // the job serves to receive the outcome.
  const std::int64_t job_id = insert_job({1, 2, 3}, "Payments.xlsx");
  WbOptions options;
  options.inline_strings = GetParam();

  const ConversionResult result = convert(sample_report(), job_id, false, options);

  // Cleaning drops the hyphen, turns the slash into a blank and takes out "&" without leaving a
  // double blank. The third name is then cut to 30 characters, ending in "Comp". Amounts follow
  // the cents rule: 0.05 is "5" and 12.3 is "1230". The last name loses its outer blanks before
  // the lookup, or it would not find its vendor.
  const std::string expected = line("123450", "12345X6789", "North Field Supply Ltd.", "001,12345,1234567") + "\n" +
                               line("25000", "12345X6789", "MapleRidge Farms Inc.", "010,00011,000123456789") + "\n" +
                               line("5", "777X0000", "Golden Acres Grain Cattle Comp", "219,54321,7654321") + "\n" +
                               line("1230", "777X0000", "North Field Supply Ltd.", "001,12345,1234567");
  EXPECT_EQ(result.csv_content, expected);
  EXPECT_EQ(result.errors, Strings{});
  EXPECT_EQ(result.missing_vendors, Strings{});
  const auto job = this->job(job_id);
  EXPECT_EQ(job["status"], "converted");
  EXPECT_EQ(job["csv_output"], expected);
  EXPECT_EQ(job["errors"], "");
  // The decoy second sheet is never read, and known payees are not added again.
  EXPECT_FALSE(vendor("Decoy Vendor Ltd.").has_value());
  // Still the three vendors added above, so neither the padded name nor the skipped rows made a
  // new one.
  EXPECT_EQ(vendor_count(), 3);
}

INSTANTIATE_TEST_SUITE_P(SharedAndInlineStrings, ConvertSampleTest, ::testing::Bool());

TEST_F(ConvertReportTest, AuditHeaderRows) {
  add_vendor("Acme Ltd", "003", "11111", "222222");
  PaymentReport r;
  // Audit "A000" stands in until a header has been met, which gives "A000X11" here.
  r.payment("Acme Ltd", 1, "11")  // above the first audit header: no audit
      .audit("1234 Audit #:")     // every marker is taken out
      .payment("Acme Ltd", 2, "12")
      .row({" Audit #: 55", WbValue(), "Acme Ltd", WbValue(), WbValue(), WbValue(), WbValue(), WbValue(), WbValue(),
            WbValue(), WbValue(), WbValue(), 3})  // a leading blank: a payment row under audit 1234
      .row({"audit #: 66"})                      // wrong case: not a header, no payment either
      .payment("Acme Ltd", 4, "14");
  const auto result = convert(r);
  const std::string bank = "003,11111,222222";
  // The third and fourth records still carry 1234: neither the header with a leading blank nor the
  // lower-case one replaced the audit. The third also ends in 0000, because its reference cell is
  // empty.
  EXPECT_EQ(result.csv_content, line("100", "A000X11", "Acme Ltd", bank) + "\n" +
                                    line("200", "1234X12", "Acme Ltd", bank) + "\n" +
                                    line("300", "1234X0000", "Acme Ltd", bank) + "\n" +
                                    line("400", "1234X14", "Acme Ltd", bank));
  EXPECT_EQ(result.errors, Strings{});
}

TEST_F(ConvertReportTest, TheFirstRowIsColumnNamesNeverData) {
  add_vendor("Acme Ltd", "003", "11111", "222222");
  // Thirteen cells, so that index 12, the default amount column, exists. This row would count both
  // as an audit header and as a payment of 5 if it were read as data.
  WbRow header(13);
  header[0] = "Audit #: 9";
  header[2] = "Acme Ltd";
  header[12] = 5;
  WbRow payment(13);
  payment[2] = "Acme Ltd";
  payment[12] = 7;
  write_workbook(root() / "r.xlsx", std::vector<WbSheet>{{"Report", {header, payment}}});
  const auto result = EFTConverter(db).convert_excel_to_eft((root() / "r.xlsx").string());
  // One record, with A000: neither the 5 nor audit 9 of the first row has any effect.
  EXPECT_EQ(result.csv_content, line("700", "A000X0000", "Acme Ltd", "003,11111,222222"));
}

TEST_F(ConvertReportTest, CollapseKeepsEveryNthRowOfEachAuditRun) {
  add_vendor("Acme Ltd", "003", "11111", "222222");
  // With 2, the rows at positions 0, 2, 4 and so on of each run stay, counted from the run's first
  // payment.
  set_setting("collapse_repeat_block_n", "2");
  PaymentReport r;
  r.audit("A");
  for (int i = 1; i <= 5; ++i) r.payment("Acme Ltd", i, std::to_string(i));
  r.audit("B");
  for (int i = 1; i <= 3; ++i) r.payment("Acme Ltd", 10 + i, std::to_string(i));
  r.audit("A").payment("Acme Ltd", 21, "1").payment("Acme Ltd", 22, "2");
  const auto result = convert(r);
  const std::string bank = "003,11111,222222";
  // Five rows under A leave 1, 3 and 5; three under B leave 11 and 13; the second A run leaves 21.
  // Had the count gone on from the first A run, 21 would be at position 5 and 22 would have been
  // kept in its place.
  EXPECT_EQ(result.csv_content,
            line("100", "AX1", "Acme Ltd", bank) + "\n" + line("300", "AX3", "Acme Ltd", bank) + "\n" +
                line("500", "AX5", "Acme Ltd", bank) + "\n" + line("1100", "BX1", "Acme Ltd", bank) + "\n" +
                line("1300", "BX3", "Acme Ltd", bank) + "\n" + line("2100", "AX1", "Acme Ltd", bank));

  PaymentReport short_run;
  short_run.audit("A").payment("Acme Ltd", 1).payment("Acme Ltd", 2).payment("Acme Ltd", 3);
  // Zero, a negative number, a fraction and plain text all switch the collapse off instead of
  // failing the run.
  for (const char* n : {"0", "-4", "2.5", "x"}) {
    SCOPED_TRACE(n);
    set_setting("collapse_repeat_block_n", n);
    const std::string csv = convert(short_run).csv_content;
    // Two newlines mean three records, as the last has none after it: no row was dropped.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2);
  }
  // A, A, B, A: the audit that comes back starts a run of its own.
  set_setting("collapse_repeat_block_n", "2");
  PaymentReport back;
  back.audit("A").payment("Acme Ltd", 1).payment("Acme Ltd", 2).audit("B").payment("Acme Ltd", 3).audit("A").payment("Acme Ltd", 4);
  // The payment of 2 goes as the second of its run. A count over the whole report would put the
  // payment of 4 at position 3 and drop it too.
  EXPECT_EQ(convert(back).csv_content, line("100", "AX0000", "Acme Ltd", bank) + "\n" +
                                           line("300", "BX0000", "Acme Ltd", bank) + "\n" +
                                           line("400", "AX0000", "Acme Ltd", bank));
}

TEST_F(ConvertReportTest, ColumnPositionsComeFromTheSettings) {
  add_vendor("Acme Ltd", "003", "11111", "222222");
  PaymentReport r;
  // The default columns hold decoys and the real name, amount and reference sit in columns 4, 5
  // and 6, counted from 0. A setting that was ignored would therefore show in the result.
  r.audit("5").payment_with("ignored", "x", "9", {{4, "Acme Ltd"}, {5, 7}, {6, "42"}});
  // Blanks around the number, and the plus sign below, are accepted as part of an integer.
  set_setting("column_vendor_name_index", " 4 ");
  set_setting("column_amount_index", "+5");
  set_setting("column_reference_index", "6");
  EXPECT_EQ(convert(r).csv_content, line("700", "5X42", "Acme Ltd", "003,11111,222222"));

  // A negative position addresses no cell; text that is not an integer keeps the default.
  set_setting("column_vendor_name_index", "-1");
  // With no cell to take a name from, no row counts as a payment, so the run ends with the
  // no-records message and not with an error about the setting.
  EXPECT_EQ(convert(r).errors, Strings{"No valid records found for conversion."});
  PaymentReport plain;
  plain.payment("Acme Ltd", 3, "1");
  for (const char* key : {"column_vendor_name_index", "column_amount_index", "column_reference_index"}) {
    set_setting(key, "abc");
  }
  // Replaces the "abc" stored for this key in the loop, so the run below meets one empty position
  // and two that are not numbers. They fall back to columns 2, 12 and 1.
  set_setting("column_vendor_name_index", "");
  EXPECT_EQ(convert(plain).csv_content, line("300", "A000X1", "Acme Ltd", "003,11111,222222"));
}

TEST_F(ConvertReportTest, UnknownPayeesAreAddedOnceAndReportedPerRow) {
  // A payee that is in the book but lacks one of its bank numbers is reported missing just like an
  // unknown one.
  add_vendor("Birch Co", "004", "", "55555");  // a transit number missing
  add_vendor("Cedar Inc", "004", "22222", "55555");
  const std::int64_t job_id = insert_job({1}, "r.xlsx");
  // Gives the job a recognisable status, error text and CSV, so that the checks at the end can
  // tell an untouched row from one written with empty values.
  ASSERT_TRUE(db->jobs->update_job(job_id, {std::string("uploaded"), std::string("before"), std::string("old csv"), {}}));
  PaymentReport r;
  // The 3.005 is not a whole number of cents, yet it must cause no error, because missing payees
  // stop the run first.
  r.payment("Acme Ltd", 1).payment("Birch Co", 2).payment("Acme Ltd", 3.005).payment("Cedar Inc", 4).payment("Acme Ltd", 5);
  const auto result = convert(r, job_id);
  EXPECT_EQ(result.csv_content, "");
  // One entry per row in report order, so the unknown payee appears three times. Cedar Inc has
  // full details and is left out.
  EXPECT_EQ(result.missing_vendors, (Strings{"Acme Ltd", "Birch Co", "Acme Ltd", "Acme Ltd"}));
  EXPECT_EQ(result.errors, Strings{});  // the stop comes before any amount of a missing payee is read
  ASSERT_TRUE(vendor("Acme Ltd").has_value());
  // The new vendor is stored with empty bank details, to be filled in later; until then the payee
  // goes on counting as missing.
  EXPECT_TRUE((*vendor("Acme Ltd"))["account_number"].is_null());
  EXPECT_EQ(vendor_count(), 3);
  // The job is left as it was: the job conversion records this outcome.
  const auto job = this->job(job_id);
  EXPECT_EQ(job["status"], "uploaded");
  EXPECT_EQ(job["errors"], "before");
  EXPECT_EQ(job["csv_output"], "old csv");
}

TEST_F(ConvertReportTest, BankDetailsThatDoNotOpenCountAsMissing) {
  add_vendor("Acme Ltd", "003", "11111", "222222");
  // The vendor was sealed under the earlier password, so changing the key now leaves its stored
  // numbers unreadable.
  db->set_crypto(std::string("another password"), std::string("test-machine-id"));
  PaymentReport r;
  r.payment("Acme Ltd", 1);
  const auto result = convert(r);
  EXPECT_EQ(result.missing_vendors, Strings{"Acme Ltd"});
  // The payee is found by name even though its numbers do not open, so no second vendor is added.
  EXPECT_EQ(vendor_count(), 1);
}

TEST_F(ConvertReportTest, AFailedVendorInsertIsPrintedAndTheRunGoesOn) {
  (void)db->execute_query(
      "CREATE TRIGGER no_new_vendors BEFORE INSERT ON vendors BEGIN SELECT RAISE(ABORT, 'vendor book is read-only'); END");
  PaymentReport r;
  // The line break in the name shows how it is printed: the message holds a backslash and an n,
  // which keeps it on one line, while the result keeps the name as it was.
  r.payment("Acme\nLtd", 1);
  ::testing::internal::CaptureStdout();
  const auto result = convert(r);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.missing_vendors, Strings{"Acme\nLtd"});
  EXPECT_NE(out.find("Error creating vendor 'Acme\\nLtd': Failed to insert vendor: "), std::string::npos) << out;
  EXPECT_NE(out.find("vendor book is read-only"), std::string::npos) << out;
  EXPECT_EQ(vendor_count(), 0);
}

// The diagnostics of a test run cut each workbook value where it is put in: a line keeps its
// own words and its end, and a failure its reason, however long the cells are.
TEST_F(ConvertReportTest, DiagnosticLinesCutEachValueAndKeepTheirEnds) {
  // Repeats the expected shortening: a 250-character audit becomes its first 200 characters
  // followed by "... (250 characters)".
  const auto cut = [](const std::string& v) { return v.substr(0, 200) + "... (" + std::to_string(v.size()) + " characters)"; };
  const std::string audit(250, '4');
  const std::string name = "Acme " + std::string(300, 'N');
  const std::string reference(220, '7');
  PaymentReport r;
  r.audit(audit).payment(name, 5, reference);
  ::testing::internal::CaptureStdout();
  (void)convert(r, std::nullopt, true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Compares whole lines, so text missing from or added to the end of a diagnostic fails the check
  // too.
  const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(has("  DEBUG: Row 0: Found audit header -> " + cut(audit))) << out;
  // Rows are counted from 0 below the column names: the audit header is row 0 and its payment row
  // 1.
  EXPECT_TRUE(has("  Group 1: Audit " + cut(audit) + " - Rows [0, 1]")) << out;
  // Stops at the amount, so the check below matches a prefix and does not depend on how the amount
  // is printed.
  const std::string added = "  DEBUG: Row 1: Added transaction {'vendor_name': '" + cut(name) + "', 'audit': '" +
                            cut(audit) + "', 'amount': ";
  const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(added, 0) == 0; });
  // Must be an ASSERT: the checks after it dereference the iterator, which is not allowed at the
  // end of the vector.
  ASSERT_NE(line, lines.end()) << out;
  EXPECT_NE(line->find(", 'reference': '" + cut(reference) + "', 'row': ["), std::string::npos) << *line;
  EXPECT_NE(line->find(", '" + cut(name) + "', "), std::string::npos) << *line;  // the row's own name cell
  // The closing brackets prove that cells are shortened one by one and the line as a whole is not.
  EXPECT_TRUE(line->ends_with("]}")) << *line;

  // A vendor the book cannot take: the name is cut, the store's reason is kept.
  (void)db->execute_query(
      "CREATE TRIGGER no_new_vendors BEFORE INSERT ON vendors BEGIN SELECT RAISE(ABORT, 'vendor book is read-only'); END");
  const std::string newcomer = "Birch " + std::string(300, 'B');
  PaymentReport unknown;
  unknown.payment(newcomer, 5);
  ::testing::internal::CaptureStdout();
  (void)convert(unknown);
  const std::string refused = ::testing::internal::GetCapturedStdout();
  // A match at position 0 also shows that a run outside test mode printed nothing before this
  // message.
  EXPECT_EQ(refused.rfind("Error creating vendor '" + cut(newcomer) + "': Failed to insert vendor: ", 0), 0u) << refused;
  EXPECT_TRUE(refused.ends_with("vendor book is read-only\n")) << refused;
}

TEST_F(ConvertReportTest, AmountsAreExactCentsOrAMessage) {
  add_vendor("Acme Ltd", "003", "11111", "222222");
  const std::int64_t job_id = insert_job({1}, "r.xlsx");
  PaymentReport r;
  // 12.345 is 1234.5 cents, so that row is dropped with a message. -0.0 does convert, to 0 cents,
  // and is refused later by the field rules.
  r.payment("Acme Ltd", 12.345, "1").payment("Acme Ltd", 12.3, "2").payment("Acme Ltd", 100, "3").payment("Acme Ltd", -0.0, "4");
  const auto result = convert(r, job_id);
  const std::string bank = "003,11111,222222";
  EXPECT_EQ(result.csv_content, line("1230", "A000X2", "Acme Ltd", bank) + "\n" +
                                    line("10000", "A000X3", "Acme Ltd", bank) + "\n" +
                                    line("0", "A000X4", "Acme Ltd", bank));
  // Conversion messages come before validation findings. "Row 3" counts the records written, not
  // the report's rows: the zero amount is the fourth payment but the third record.
  EXPECT_EQ(result.errors,
            (Strings{"Invalid amount (not exact cents) for vendor 'Acme Ltd': 12.345",
                     "Row 3, Field 'Amount' must be a numeric value greater than 0 with two implied decimals (value: '0')"}));
  const auto job = this->job(job_id);
  EXPECT_EQ(job["status"], "validation_failed");
  // The text is stored even though validation failed, so the job shows what the findings refer to.
  EXPECT_EQ(job["csv_output"], result.csv_content);
  EXPECT_EQ(job["errors"], result.errors[0] + "\n" + result.errors[1]);
}

TEST_F(ConvertReportTest, AmountsPastSixtyFourBitsAreWrittenInFull) {
  add_vendor("Acme Ltd", "003", "11111", "222222");
  // 1E+20 dollars is 1E+22 cents, a 1 followed by 22 zeros. That is past the largest 64-bit
  // integer, about 1.8E+19, so the digits cannot have come through such a type.
  write_sheet_xml(root() / "r.xlsx", "<row r=\"1\">" + xml_text_cell("A1", "Audit") + xml_text_cell("M1", "Amount") +
                                         "</row><row r=\"2\">" + xml_text_cell("C2", "Acme Ltd") +
                                         xml_number_cell("M2", "1E+20") + "</row>");
  const auto result = EFTConverter(db).convert_excel_to_eft((root() / "r.xlsx").string());
  // 1E+20 dollars is a whole number of cents; the field rules then refuse its length.
  EXPECT_EQ(result.csv_content.substr(0, 30), "C,430,10000000000000000000000,");
  EXPECT_EQ(result.errors,
            Strings{"Row 1, Field 'Amount' exceeds maximum length of 10 (value: '10000000000000000000000')"});

  // A stored number past a double's range is the reader's clear error.
  write_sheet_xml(root() / "r.xlsx", "<row r=\"1\">" + xml_text_cell("A1", "Audit") + xml_text_cell("M1", "Amount") +
                                         "</row><row r=\"2\">" + xml_text_cell("C2", "Acme Ltd") +
                                         xml_number_cell("M2", "1E+400") + "</row>");
  // A double ends near 1.8E+308, so 1E+400 has no finite value. The run ends with one message
  // instead of a record.
  const auto refused = EFTConverter(db).convert_excel_to_eft((root() / "r.xlsx").string());
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_EQ(refused.errors[0].rfind("Error converting Excel to EFT: ", 0), 0u) << refused.errors[0];
}

TEST_F(ConvertReportTest, ValidationFindingsAreStoredWithTheText) {
  add_vendor("Acme Ltd", "003", "11111", "222222");
  // Six digits break two rules, the field length and the banking check, so this one vendor yields
  // two findings.
  add_vendor("Bad Transit Ltd", "003", "123456", "222222");
  const std::int64_t job_id = insert_job({1}, "r.xlsx");
  PaymentReport r;
  r.payment("Acme Ltd", 1, "1").payment("Bad Transit Ltd", 2, "2");
  const auto result = convert(r, job_id);
  // The bad number is written out in full; validation reports on the record but does not change or
  // remove it.
  EXPECT_EQ(result.csv_content, line("100", "A000X1", "Acme Ltd", "003,11111,222222") + "\n" +
                                    line("200", "A000X2", "Bad Transit Ltd", "003,123456,222222"));
  const Strings expected = {"Row 2, Field 'Receiver transit number' exceeds maximum length of 5 (value: '123456')",
                            "Row 2, Banking details: Transit number must be 1-5 digits"};
  EXPECT_EQ(result.errors, expected);
  const auto job = this->job(job_id);
  EXPECT_EQ(job["status"], "validation_failed");
  EXPECT_EQ(job["csv_output"], result.csv_content);
  EXPECT_EQ(job["errors"], expected[0] + "\n" + expected[1]);
}

TEST_F(ConvertReportTest, FilterKeepsRowsWithTheToken) {
  add_vendor("Acme Ltd", "003", "11111", "222222");
  set_setting("filter_column_enabled", "true");
  // Blanks around the token and its case do not matter: " EFT " finds "Paid by EFT", which has no
  // blank at its end, and "eft transfer".
  set_setting("filter_column_string", " EFT ");
  // Filter columns are counted from 0, so 3 is the sheet's column D.
  set_setting("filter_column_index", "3");
  PaymentReport r;
  r.payment_with("Acme Ltd", 1, "1", {{3, "Paid by EFT"}})
      .payment_with("Acme Ltd", 2, "2", {{3, "Cheque"}})
      .payment_with("Acme Ltd", 3, "3", {{3, "eft transfer"}});
  EXPECT_EQ(convert(r).csv_content,
            line("100", "A000X1", "Acme Ltd", "003,11111,222222") + "\n" + line("300", "A000X3", "Acme Ltd", "003,11111,222222"));

  // The flag is on only for exactly "true".
  for (const char* flag : {"True", "true ", "1"}) {
    set_setting("filter_column_enabled", flag);
    const std::string csv = convert(r).csv_content;
    // With the filter off the cheque row comes back: three records, two newlines.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2) << flag;
  }
}

TEST_F(ConvertReportTest, FilterRejectingEveryRowStillLooksVendorsUp) {
  add_vendor("Acme Ltd", "003", "11111", "222222");
  set_setting("filter_column_enabled", "true");
  set_setting("filter_column_string", " EFT ");
  set_setting("filter_column_index", "3");
  PaymentReport r;
  // 1.001 is 100.1 cents. Its message is expected although the filter rejects the row, so a
  // rejected row's amount is still checked.
  r.payment_with("Acme Ltd", 1.001, "1", {{3, "Cheque"}}).payment_with("Acme Ltd", 2, "2", {{3, "Cheque"}});
  const auto result = convert(r);
  EXPECT_EQ(result.csv_content, "");
  // The message quotes the stored token as stored and names the column really tested.
  EXPECT_EQ(result.errors, (Strings{"Invalid amount (not exact cents) for vendor 'Acme Ltd': 1.001",
                                    "No records match the filter criteria ' EFT ' in column D. Please check your filter settings."}));

  PaymentReport unknown;
  unknown.payment_with("Newcomer Ltd", 5, "1", {{3, "Cheque"}});
  const auto stopped = convert(unknown);
  // An unknown payee stops the run and is added to the book even though the filter would have
  // rejected its row.
  EXPECT_EQ(stopped.missing_vendors, Strings{"Newcomer Ltd"});
  EXPECT_TRUE(vendor("Newcomer Ltd").has_value());

  // No usable filter column: the default column B is named; an empty token stored is "eft".
  set_setting("filter_column_index", "B");
  set_setting("filter_column_string", "");
  // Looks at the last message because the one about 1.001 comes before it.
  EXPECT_EQ(convert(r).errors.back(),
            "No records match the filter criteria 'eft' in column B. Please check your filter settings.");
}

TEST_F(ConvertReportTest, FilterOnVendorNameAndTotal) {
  add_vendor("Green Farms Ltd", "003", "11111", "222222");
  add_vendor("Acme Ltd", "003", "11111", "222222");
  set_setting("filter_column_enabled", "true");
  set_setting("filter_column_string", "farm");
  // Lies past the report's last column, so the column test cannot match and a kept row must have
  // matched on the payee's name.
  set_setting("filter_column_index", "40");
  set_setting("filter_vendor_name_enabled", "true");
  PaymentReport r;
  r.payment("Green Farms Ltd", 1234.5, "1").payment("Acme Ltd", 2, "2");
  EXPECT_EQ(convert(r).csv_content, line("123450", "A000X1", "Green Farms Ltd", "003,11111,222222"));

  set_setting("filter_vendor_name_enabled", "false");
  set_setting("filter_payment_total_enabled", "true");
  // The total is compared as text with two decimals: 1234.5 matches "1234.50".
  set_setting("filter_column_string", "1234.50");
  EXPECT_EQ(convert(r).csv_content, line("123450", "A000X1", "Green Farms Ltd", "003,11111,222222"));
}

TEST_F(ConvertReportTest, NoPaymentRows) {
  const std::int64_t job_id = insert_job({1}, "r.xlsx");
  PaymentReport r;
  r.audit("1").row({"note", "x", "Acme Ltd"});  // no amount in column 12
  const auto result = convert(r, job_id);
  EXPECT_EQ(result.csv_content, "");
  EXPECT_EQ(result.errors, Strings{"No valid records found for conversion."});
  // Finding no payments does not fail the job here; its status stays as it was, unlike an
  // unreadable workbook, which sets "failed".
  EXPECT_EQ(job(job_id)["status"], "uploaded");
}

TEST_F(ConvertReportTest, TestModeGoesOnAndFallsBackToThePlaceholder) {
  const std::int64_t job_id = insert_job({1}, "r.xlsx");
  PaymentReport r;
  // Neither payee is in the book. 1.005 is not a whole number of cents, which would give an error
  // if amounts were read at this point.
  r.audit("1").payment("Maple-Ridge Farms/Inc.", 1.005).payment("Birch Co", 2);
  ::testing::internal::CaptureStdout();
  const auto result = convert(r, job_id, /*test_mode=*/true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The placeholder has its own amount, audit and bank numbers. From the report it takes the first
  // missing payee's name, cleaned: the audit is A000 although the payments stand under audit 1.
  const std::string placeholder = "C,430,100,310125,A000X0000,MapleRidge Farms Inc.," + memo1 + ",001,12345,1234567890";
  EXPECT_EQ(result.csv_content, placeholder);
  EXPECT_EQ(result.errors, Strings{});  // no payee had bank details, so no amount was read
  EXPECT_EQ(result.missing_vendors, (Strings{"Maple-Ridge Farms/Inc.", "Birch Co"}));
  const auto job = this->job(job_id);
  // In test mode missing payees do not stop the run, so the job counts as converted with the
  // placeholder as its text.
  EXPECT_EQ(job["status"], "converted");
  EXPECT_EQ(job["csv_output"], placeholder);
  EXPECT_EQ(job["errors"], "");
  EXPECT_NE(out.find("DEBUG: Found 1 audit groups:\n  Group 1: Audit 1 - Rows [0, 1, 2]\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  DEBUG: Row 0: Found audit header -> 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DEBUG: Total vendor_transactions collected: 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Transaction 2: {'vendor_name': 'Birch Co', 'audit': '1', 'amount': 2, 'reference': ''"),
            std::string::npos)
      << out;
}

TEST_F(ConvertReportTest, TestModeWithoutADatabaseUsesTheTestVendor) {
  PaymentReport r;
  r.payment("Acme Ltd", 12.5, "7").payment("Acme Ltd", 0.001, "8");
  r.write(root() / "r.xlsx");
  ::testing::internal::CaptureStdout();
  // The job id is passed although there is no database to store an outcome in; the run must cope
  // with that.
  const auto result = EFTConverter(nullptr, true).convert_excel_to_eft((root() / "r.xlsx").string(), 5);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Without a database the due date is today and nothing is validated.
  EXPECT_EQ(result.csv_content, "C,430,1250," + clock.local("%d%m%y") + ",A000X7,Acme Ltd," + memo1 + ",001,12345,1234567890");
  // 0.001 fails the cents conversion, which needs no database. No payee is reported missing, since
  // the test vendor's bank numbers serve for them.
  EXPECT_EQ(result.errors, Strings{"Invalid amount (not exact cents) for vendor 'Acme Ltd': 0.001"});
  EXPECT_EQ(result.missing_vendors, Strings{});
  EXPECT_NE(out.find("DEBUG: No audit groups found with standard method, trying alternative detection"), std::string::npos);
  // Counts in the fixture's own database, which this converter was not given.
  EXPECT_EQ(vendor_count(), 0);
}

TEST_F(ConvertReportTest, TestModeEnvironmentOnlyAllowsThePlaceholder) {
  PaymentReport none;
  none.audit("1");
  PaymentReport unknown;
  unknown.payment("Acme Ltd", 1);
  // Test mode is asked for by exactly "1"; other usual ways of saying yes, and a 1 with a blank
  // before it, leave it off.
  for (const char* value : {"true", "yes", " 1"}) {
    ::setenv("QUORVANE_TEST_MODE", value, 1);
    EXPECT_EQ(convert(none).errors, Strings{"No valid records found for conversion."}) << value;
  }
  ::setenv("QUORVANE_TEST_MODE", "1", 1);
  const auto placeholder = convert(none);
  // With no payment in the report there is no payee to borrow a name from, so the placeholder
  // carries a fixed one.
  EXPECT_EQ(placeholder.csv_content, "C,430,100,310125,A000X0000,PlaceholderCo," + memo1 + ",001,12345,1234567890");
  EXPECT_EQ(placeholder.errors, Strings{});
  // Payees without bank details still stop a real run.
  const auto stopped = convert(unknown);
  EXPECT_EQ(stopped.csv_content, "");
  EXPECT_EQ(stopped.missing_vendors, Strings{"Acme Ltd"});
}

TEST_F(ConvertReportTest, UnreadableWorkbookFailsTheJobWithTheReadersMessage) {
  const std::int64_t job_id = insert_job({1}, "r.xlsx");
  write_file(root() / "r.xlsx", "this is not a workbook");
  const auto result = EFTConverter(db).convert_excel_to_eft((root() / "r.xlsx").string(), job_id);
  EXPECT_EQ(result.csv_content, "");
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].rfind("Error converting Excel to EFT: ", 0), 0u) << result.errors[0];
  // The message must go on past its prefix, so that the reader's reason reaches the user.
  EXPECT_GT(result.errors[0].size(), std::string("Error converting Excel to EFT: ").size());
  EXPECT_EQ(result.missing_vendors, Strings{});
  const auto job = this->job(job_id);
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["errors"], result.errors[0]);
}

TEST_F(ConvertReportTest, UnreadableSettingsFallBackToDefaults) {
  add_vendor("Acme Ltd", "003", "11111", "222222");
  PaymentReport r;
  r.audit("9").payment("Acme Ltd", 2, "5");
  r.write(root() / "r.xlsx");
  // Built while the settings table still exists. The table is dropped before the conversion, so it
  // is the reads made during the run that fail.
  EFTConverter converter(db);
  (void)db->execute_query("DROP TABLE settings");
  const auto result = converter.convert_excel_to_eft((root() / "r.xlsx").string());
  // Every setting is at its default: the usual columns, no filter, no collapse, and today as the
  // due date in place of the one stored in SetUp().
  EXPECT_EQ(result.csv_content,
            "C,430,200," + clock.local("%d%m%y") + ",9X5,Acme Ltd," + memo1 + ",003,11111,222222");
  EXPECT_EQ(result.errors, Strings{});
}

TEST_F(ConvertReportTest, ControlCharactersAndLongCells) {
  // The literal is split because a hex escape takes every hex digit after it: written in one
  // piece, the C of "Co" would become part of the escape.
  add_vendor("Acme\tFeed\x01" "Co", "003", "11111", "222222");
  PaymentReport known;
  known.payment("Acme\tFeed\x01" "Co", 5, std::string("12\x02"));
  // The tab and the control character each become a blank in the name. The reference holding a
  // control character is not used and gives 0000.
  EXPECT_EQ(convert(known).csv_content, line("500", "A000X0000", "Acme Feed Co", "003,11111,222222"));

  // Past the writer's 32,767 characters, as a hand-made file may hold.
  const std::string long_name(40000, 'N');
  write_sheet_xml(root() / "long.xlsx", "<row r=\"1\">" + xml_text_cell("A1", "Audit") + xml_text_cell("M1", "Amount") +
                                            "</row><row r=\"2\">" + xml_text_cell("B2", std::string(40000, '7')) +
                                            xml_text_cell("C2", long_name) + xml_number_cell("M2", "6") + "</row>");
  const auto result = EFTConverter(db).convert_excel_to_eft((root() / "long.xlsx").string());
  // The 40,000-character name is neither cut in the result nor in the vendor book.
  EXPECT_EQ(result.missing_vendors, Strings{long_name});
  EXPECT_TRUE(vendor(long_name).has_value());
  add_vendor("Long Ref Ltd", "003", "11111", "222222");
  // Memo 2 starts with the audit, so the cut leaves fifteen 9s and neither the X nor the reference
  // is reached.
  write_sheet_xml(root() / "ref.xlsx", "<row r=\"1\">" + xml_text_cell("A1", "Audit") + xml_text_cell("M1", "Amount") +
                                           "</row><row r=\"2\">" + xml_text_cell("A2", "Audit #: " + std::string(40000, '9')) +
                                           "</row><row r=\"3\">" + xml_text_cell("B3", std::string(40000, '7')) +
                                           xml_text_cell("C3", "Long Ref Ltd") + xml_number_cell("M3", "6") + "</row>");
  // Memo 2 is cut to 15 characters whatever the audit and reference hold.
  EXPECT_EQ(EFTConverter(db).convert_excel_to_eft((root() / "ref.xlsx").string()).csv_content,
            line("600", "999999999999999", "Long Ref Ltd", "003,11111,222222"));
}

}  // namespace
}  // namespace quorvane::testing
