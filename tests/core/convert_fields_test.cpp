// The built fields of an EFT record (due date, memos, receiver name), the output
// profiles, and the report-row filter with its text forms.
#include <gtest/gtest.h>

#include <ctime>
#include <limits>

#include "core/convert.h"
#include "core/db/settings_ops.h"
#include "support/convert_fixtures.h"
#include "support/frozen_clock.h"

namespace quorvane::testing {
namespace {

using core::EFTConverter;
using core::ReportRow;
using core::RowFilter;
using utils::Cell;
using utils::DateTime;

// Expected dates are built from the same clock the converter reads, so a test never compares two
// separate readings of the time.
class ConvertFieldsTest : public ConvertTest {
 protected:
  // Today (plus a number of days) in the local time zone, from the clock the code reads.
  std::string local_date(const char* format, int offset_days = 0) const { return clock.local_day(format, offset_days); }

  // As a member the clock is in place before the test body starts and stays until it ends. The
  // expected dates and the converter's dates therefore agree even when a run crosses midnight.
  FrozenClock clock;
};

// One combination of stored settings. A null pointer leaves the setting out, while an empty string
// stores it empty, so both ways of having no value are covered. The expected text is a std::string
// because most of it is computed from today's date at run time.
struct DueDateCase {
  const char* mode;    // nullptr: not stored
  const char* fixed;   // nullptr: not stored
  const char* offset;  // nullptr: not stored
  std::string expected;
};

// The mode is matched without regard to case or outer spaces, so " Fixed " with 2025-03-07 gives
// 070325. A fixed date is stricter: a leading or trailing space, another layout or an impossible
// day such as 2025-02-30 is rejected, though 2025-3-7 without zero padding passes. An offset may
// carry spaces or a sign but must be a whole number.
TEST_F(ConvertFieldsTest, DueDateFollowsTheDueDateSettings) {
  // The fallback for an unknown or absent mode and for a value that cannot be used. That includes
  // offsets too large for a date and one with more digits than a 64-bit integer holds.
  const std::string today = local_date("%d%m%y");
  const std::vector<DueDateCase> cases = {
      {" Fixed ", "2025-03-07", nullptr, "070325"},
      {"fixed", "2025-3-7", nullptr, "070325"},
      {"FIXED", "2024-02-29", nullptr, "290224"},
      {"fixed", "07/03/2025", nullptr, today},
      {"fixed", "2025-02-30", nullptr, today},
      {"fixed", " 2025-03-07", nullptr, today},
      {"fixed", "2025-03-07 ", nullptr, today},
      {"fixed", "0000-01-01", nullptr, today},
      {"fixed", "", nullptr, today},
      {"fixed", nullptr, nullptr, today},
      {"offset", nullptr, " 3 ", local_date("%d%m%y", 3)},
      {"Offset", nullptr, "-2", local_date("%d%m%y", -2)},
      {"offset", nullptr, "+400", local_date("%d%m%y", 400)},
      {"offset", nullptr, "1.5", today},
      {"offset", nullptr, "", today},
      {"offset", nullptr, "   ", today},
      {"offset", nullptr, nullptr, today},
      {"offset", nullptr, "10000000", today},
      {"offset", nullptr, "-10000000", today},
      {"offset", nullptr, "99999999999999999999999", today},
      {"today", "2025-03-07", "3", today},
      {"tomorrow", "2025-03-07", "3", today},
      {"", "2025-03-07", "3", today},
      {nullptr, "2025-03-07", "3", today},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("mode=") + (c.mode ? c.mode : "<absent>") + " fixed=" + (c.fixed ? c.fixed : "<absent>") +
                 " offset=" + (c.offset ? c.offset : "<absent>"));
    // The database is shared by the cases, so the earlier values must go first. Otherwise the case
    // with mode "offset" and no stored offset would still see the three spaces of the case before
    // it, and absence would never be tested.
    for (const char* key : {"due_date_mode", "due_date_fixed", "due_date_offset_days"}) (void)db->settings->delete_setting(key);
    if (c.mode) set_setting("due_date_mode", c.mode);
    if (c.fixed) set_setting("due_date_fixed", c.fixed);
    if (c.offset) set_setting("due_date_offset_days", c.offset);
    // The converter is built after the settings are stored, so the check holds whether it reads
    // them when constructed or when asked for the date.
    EXPECT_EQ(EFTConverter(db).compute_due_date_ddmmyy(), c.expected);
  }
}

// With no database there are no settings to consult, and the due date must fall back to today
// instead of failing. The static format_date gives the same text without a converter.
TEST_F(ConvertFieldsTest, WithoutADatabaseTheDueDateIsToday) {
  EFTConverter converter(nullptr, /*test_mode=*/true);
  EXPECT_EQ(converter.db(), nullptr);
  EXPECT_EQ(converter.compute_due_date_ddmmyy(), local_date("%d%m%y"));
  EXPECT_EQ(EFTConverter::format_date(), local_date("%d%m%y"));
}

// The audit part keeps only ASCII letters and digits, and the reference part is kept only when its
// text is all digits, else it becomes 0000. An absent or empty audit becomes A000, but "#-" is not
// empty, so it is stripped to nothing and the memo starts at the X.
TEST(ConvertMemo2, AuditPartXReferencePart) {
  // The reference stays a typed cell because the type matters: the integer 0 gives 0000, while the
  // text "0" is kept as a single 0.
  struct Case {
    std::optional<std::string> audit;
    Cell ref;
    std::string expected;
  };
  // The joined memo is cut to 15 characters. A 14-character audit plus the X fills it, so the
  // reference 45 disappears. With 12 audit digits, the X and three superscript digits there are 16
  // characters and the last one goes. Counting bytes instead would cut earlier, since each
  // superscript takes two bytes.
  const std::vector<Case> cases = {
      {"12-345", Cell::text("6789"), "12345X6789"},
      {std::nullopt, Cell::integer(6789), "A000X6789"},
      {"", Cell::integer(6789), "A000X6789"},
      {"12345", Cell::text("67-89"), "12345X0000"},
      {"12345", Cell::text("67A"), "12345X0000"},
      {"12345", Cell::text(""), "12345X0000"},
      {"12345", Cell(), "12345X0000"},
      {"12345", Cell::integer(0), "12345X0000"},
      {"12345", Cell::floating(0.0), "12345X0000"},
      {"12345", Cell::text("0"), "12345X0"},
      {"12345", Cell::floating(6789.0), "12345X0000"},  // "6789.0" is not all digits
      {"12345", Cell::integer(-5), "12345X0000"},
      {"12345", Cell::boolean(true), "12345X0000"},
      {"12345", Cell::date(DateTime{2025, 1, 31}), "12345X0000"},
      {"#-", Cell::text("12"), "X12"},
      {"A1B2C3D4E5F6G7", Cell::text("45"), "A1B2C3D4E5F6G7X"},
      {"1001", Cell::text("\xC2\xB2\xC2\xB3"), "1001X\xC2\xB2\xC2\xB3"},  // superscript digits are digits
      {"\xC3\xA9t\xC3\xA9 12", Cell::text("99"), "t12X99"},               // accented letters are dropped
      {"123456789012", Cell::text("\xC2\xB2\xC2\xB3\xC2\xB9"), "123456789012X\xC2\xB2\xC2\xB3"},  // cut by characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(EFTConverter::create_memo2(c.audit, c.ref), c.expected);
  }
}

// The date is taken from the fields of the given tm, not from the current time. Years in it count
// from 1900 and months from 0, so tm_mon = 2 is March and prints as 03.
TEST(ConvertMemo1, IsTheRunDateAsYyyymmdd) {
  // The first hour, noon and the last hour of a day must all give the same date, which shows that
  // no time zone shift is applied to the fields.
  for (int hour : {0, 12, 23}) {
    std::tm tm{};
    tm.tm_year = 2025 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 5;
    tm.tm_hour = hour;
    tm.tm_min = 59;
    EXPECT_EQ(EFTConverter::create_memo1(tm), "20250305");
  }
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 31;
  // The second argument limits the length: 20251231 cut to 6 characters leaves 202512.
  EXPECT_EQ(EFTConverter::create_memo1(tm, 6), "202512");
}

// A name that is empty or only spaces still yields a receiver name, because the placeholder takes
// its place. A hyphen is dropped and joins its neighbours, a slash turns into a space, and a full
// stop is kept.
TEST(ConvertCleanName, IsTheSharedReceiverNameCleaning) {
  EXPECT_EQ(EFTConverter::clean_name(""), "PlaceholderCo");
  EXPECT_EQ(EFTConverter::clean_name("   "), "PlaceholderCo");
  EXPECT_EQ(EFTConverter::clean_name("Maple-Ridge Farms/Inc."), "MapleRidge Farms Inc.");
  // The ampersand goes and the spaces around it shrink to one. The result is then cut at 30
  // characters, which falls inside "Company" and leaves "Comp".
  EXPECT_EQ(EFTConverter::clean_name("Golden Acres Grain & Cattle Company Ltd."), "Golden Acres Grain Cattle Comp");
}

// The profile setting must not change the layout, whether it is known, unknown, empty, or written
// in capitals with a trailing space. The converter is rebuilt for each value after the setting is
// stored.
TEST_F(ConvertFieldsTest, EveryOutputProfileKeepsTheTenFieldOrder) {
  for (const char* profile : {"ATB_CPA005 ", "standard", "cpa", ""}) {
    SCOPED_TRACE(profile);
    set_setting("eft_output_profile", profile);
    EFTConverter converter(db);
    EXPECT_EQ(converter.field_order(), core::EFT_FIELD_ORDER);
    ASSERT_EQ(converter.output_profiles().size(), 2u);
    EXPECT_EQ(converter.output_profiles().at("atb_cpa005"), core::EFT_FIELD_ORDER);
    EXPECT_TRUE(converter.validator().has_value());
  }
  EFTConverter test_converter(db, /*test_mode=*/true);
  // Test mode leaves the validator out but keeps the same field order.
  EXPECT_FALSE(test_converter.validator().has_value());
  EXPECT_EQ(test_converter.field_order(), core::EFT_FIELD_ORDER);
  // The checks above compare against the constant and would still pass if its order changed.
  // Spelling the names out here pins the order itself.
  EXPECT_EQ(core::EFT_FIELD_ORDER,
            (std::vector<std::string>{"Debit/credit", "Transaction code", "Amount", "Due date", "Memo 2 (Sundry data)",
                                      "Receiver name", "Memo 1 (Cross reference)", "Receiver bank number",
                                      "Receiver transit number", "Receiver account number"}));
}

// Comparing the dumped text, not parsed values, also fixes the order of the keys. Default details
// show one key, while a run that reached the preview shows all three, with null for an absent
// error code.
TEST(ConvertDetails, FailureFormCarriesPreviewReadyOnly) {
  core::ConversionDetails failure;
  EXPECT_EQ(failure.to_json().dump(), R"({"preview_ready":false})");
  // The values are given by position, and the first two are both flags. Swapping those members in
  // the struct would still compile but change the meaning here.
  core::ConversionDetails written{true, true, std::nullopt};
  EXPECT_EQ(written.to_json().dump(), R"({"preview_ready":true,"export_written":true,"blocked_error_code":null})");
  core::ConversionDetails blocked{true, false, std::string("EXPORT_FAILED")};
  EXPECT_EQ(blocked.to_json().dump(),
            R"({"preview_ready":true,"export_written":false,"blocked_error_code":"EXPORT_FAILED"})");
}

// The amount times 100 must be a whole number, judged exactly: 12.345 is 1234.5 cents and gives
// nothing, and 0.1 + 0.2 fails because the sum is slightly above 0.3. Amounts are not rounded to
// fit. Negative zero loses its sign, and infinities and NaN give nothing.
TEST(ConvertAmountField, WholeCentsOrNothing) {
  struct Case {
    Cell amount;
    // No value means the amount cannot be expressed in cents, which is different from the valid
    // text "0".
    std::optional<std::string> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The results must not pass through a 64-bit integer. The largest such integer used as an amount
  // needs two more digits for its cents, and 1e20 becomes a 1 followed by 22 zeros.
  const std::vector<Case> cases = {
      {Cell::floating(1234.5), "123450"},
      {Cell::floating(0.05), "5"},
      {Cell::floating(12.3), "1230"},
      {Cell::integer(100), "10000"},
      {Cell::floating(-12.5), "-1250"},
      {Cell::floating(-0.0), "0"},
      {Cell::floating(12.345), std::nullopt},
      {Cell::floating(0.1 + 0.2), std::nullopt},
      {Cell::floating(1e-05), std::nullopt},
      {Cell::floating(1e16), "1000000000000000000"},
      {Cell::floating(1e20), "10000000000000000000000"},  // past 64 bits of cents
      {Cell::integer(std::numeric_limits<std::int64_t>::max()), "922337203685477580700"},
      {Cell::floating(inf), std::nullopt},
      {Cell::floating(-inf), std::nullopt},
      {Cell::floating(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utils::text_form(c.amount));
    EXPECT_EQ(core::amount_field(c.amount), c.expected);
  }
}

TEST(ConvertFilterForms, TwoDecimalTotalRoundsHalfUp) {
  struct Case {
    Cell cell;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {Cell::floating(1234.5), "1234.50"},
      {Cell::floating(2.675), "2.68"},  // the text 2.675, not the double below it
      {Cell::floating(-12.345), "-12.35"},
      {Cell::integer(1234), "1234.00"},
      {Cell::floating(0.005), "0.01"},
      {Cell::floating(1e-05), "0.00"},
      {Cell::floating(1.5e16), "15000000000000000.00"},
      {Cell::floating(1e30), std::nullopt},  // 33 digits with two decimals
      {Cell::floating(std::numeric_limits<double>::infinity()), std::nullopt},
      {Cell::floating(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {Cell::text("n/a"), std::nullopt},
      {Cell::date(DateTime{2025, 1, 31}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(utils::text_form(c.cell));
    EXPECT_EQ(core::two_decimal_total(c.cell), c.expected);
  }
}

// The index starts at 0 and there is no zero letter, so Z at 25 is followed by AA at 26. For 40,
// taking off the 26 single letters leaves 14, which is O in the A block: AO. The two-letter names
// end at 701.
TEST(ConvertFilterForms, ColumnLetters) {
  EXPECT_EQ(core::column_letter(0), "A");
  EXPECT_EQ(core::column_letter(1), "B");
  EXPECT_EQ(core::column_letter(25), "Z");
  EXPECT_EQ(core::column_letter(26), "AA");
  EXPECT_EQ(core::column_letter(40), "AO");
  EXPECT_EQ(core::column_letter(701), "ZZ");
  EXPECT_EQ(core::column_letter(702), "AAA");
}

// A 13-column report row: filter column 1, vendor name 2, amount 12.
ReportRow report_row(Cell column_b, std::string name, Cell amount) {
  // Valid positions are 0 to 12, and cells not set below stay empty. The amount sits in the last
  // one, so 13 is the first position outside the row.
  ReportRow row(13);
  row[1] = std::move(column_b);
  row[2] = Cell::text(std::move(name));
  row[12] = std::move(amount);
  return row;
}

// The name and total candidates keep their defaults here, so a test switches on just the one it
// needs. An absent index means that no column is offered for matching.
RowFilter filter_on(std::optional<std::string> token, std::optional<std::int64_t> index) {
  RowFilter f;
  f.enabled = true;
  f.filter_string = std::move(token);
  f.filter_index = index;
  return f;
}

// The token may stand anywhere in the cell's text and case is ignored, so "eft" is found in "
// Paid by eft  " and in "EFT transfer".
TEST(ConvertRowFilter, ChosenColumnHoldsTheToken) {
  const RowFilter f = filter_on("eft", 1);
  EXPECT_TRUE(f.row_matches_filters(report_row(Cell::text("EFT"), "Acme", Cell::integer(5))));
  EXPECT_TRUE(f.row_matches_filters(report_row(Cell::text("  Paid by eft  "), "Acme", Cell::integer(5))));
  EXPECT_TRUE(f.row_matches_filters(report_row(Cell::text("EFT transfer"), "Acme", Cell::integer(5))));
  EXPECT_FALSE(f.row_matches_filters(report_row(Cell::text("Cheque"), "Acme", Cell::integer(5))));
  EXPECT_FALSE(f.row_matches_filters(report_row(Cell(), "Acme", Cell::integer(5))));
  // An empty cell reads as "nan"; a flag as "True".
  EXPECT_TRUE(filter_on("an", 1).row_matches_filters(report_row(Cell(), "Acme", Cell::integer(5))));
  EXPECT_TRUE(filter_on("true", 1).row_matches_filters(report_row(Cell::boolean(true), "Acme", Cell::integer(5))));
  // Cells are matched by their full text form: a date carries its midnight time, and a floating
  // 6789 keeps its ".0".
  EXPECT_TRUE(filter_on("2025-01-31 00:00:00", 1)
                  .row_matches_filters(report_row(Cell::date(DateTime{2025, 1, 31}), "Acme", Cell::integer(5))));
  EXPECT_TRUE(filter_on("6789.0", 1).row_matches_filters(report_row(Cell::floating(6789.0), "Acme", Cell::integer(5))));
  // Unicode lower-casing on both sides.
  EXPECT_TRUE(filter_on("\xC3\xA9" "ft", 1)
                  .row_matches_filters(report_row(Cell::text("\xC3\x89" "FT"), "Acme", Cell::integer(5))));
}

// The row holds "Cheque", which the enabled "eft" filter rejects in the test above. Its passing
// here therefore comes from the switch or the missing token, not from a match.
TEST(ConvertRowFilter, OffOrEmptyTokenLetsEveryRowThrough) {
  const ReportRow cheque = report_row(Cell::text("Cheque"), "Acme", Cell::integer(5));
  RowFilter off = filter_on("eft", 1);
  off.enabled = false;
  EXPECT_TRUE(off.row_matches_filters(cheque));
  EXPECT_TRUE(filter_on("", 1).row_matches_filters(cheque));
  EXPECT_TRUE(filter_on(std::nullopt, 1).row_matches_filters(cheque));
}

TEST(ConvertRowFilter, PositionsOutsideTheRowGiveNoCandidate) {
  const ReportRow row = report_row(Cell::text("EFT"), "Green Farms Ltd", Cell::floating(1234.5));
  // An absent index, a negative one, the first position past the end and one far beyond it must
  // each be refused without reading outside the row.
  for (std::optional<std::int64_t> index : {std::optional<std::int64_t>(), std::optional<std::int64_t>(-1),
                                            std::optional<std::int64_t>(13), std::optional<std::int64_t>(40)}) {
    EXPECT_FALSE(filter_on("eft", index).row_matches_filters(row));
  }
  // A bad column index rules out only the column. The vendor name is its own candidate, so "farm"
  // is still found in "Green Farms Ltd".
  RowFilter by_name = filter_on("farm", 40);
  by_name.include_name = true;
  EXPECT_TRUE(by_name.row_matches_filters(row));
  // With the name position invalid as well, no candidate is left and the row is rejected.
  by_name.name_idx = -1;
  EXPECT_FALSE(by_name.row_matches_filters(row));
}

// No column index is given, so a match can come only from the total. The amount reads as 1234.50,
// which contains all three tokens.
TEST(ConvertRowFilter, PaymentTotalCandidate) {
  const ReportRow row = report_row(Cell::text("Cheque"), "Acme", Cell::floating(1234.5));
  for (const char* token : {"1234.50", "1234.5", "34.5"}) {
    RowFilter f = filter_on(token, std::nullopt);
    f.include_total = true;
    EXPECT_TRUE(f.row_matches_filters(row)) << token;
  }
  // The total has no thousands separator, so a token typed with a comma does not match.
  RowFilter grouped = filter_on("1,234.50", std::nullopt);
  grouped.include_total = true;
  EXPECT_FALSE(grouped.row_matches_filters(row));
  // The rounded form is what counts: 2.675 is offered as 2.68.
  RowFilter rounded = filter_on("2.68", std::nullopt);
  rounded.include_total = true;
  EXPECT_TRUE(rounded.row_matches_filters(report_row(Cell(), "Acme", Cell::floating(2.675))));
  // An empty amount cell offers no total, so "nan" is never a total.
  RowFilter nan = filter_on("nan", std::nullopt);
  nan.include_total = true;
  EXPECT_FALSE(nan.row_matches_filters(report_row(Cell::text("x"), "Acme", Cell())));
}

}  // namespace
}  // namespace quorvane::testing
