/*
 * Pins down the EFT record validator from single characters up to stored jobs, comparing most
 * messages word for word. A record is split by the CSV reader, its fields are matched by position
 * to the rules named in field_order, and its bank details are then checked across the whole
 * record. The findings must agree whether records arrive as text or as field lists already built,
 * with or without a worker pool. Seeded random input sets the reader against Python's csv module
 * and the record checks against single validate_field calls. The validator's current_row holds the
 * record under check and must be empty again afterwards.
 */
#include "core/validate.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "support/python_oracle.h"
#include "support/test_env.h"
#include "utils/text.h"
#include "utils/worker_pool.h"

namespace quorvane::core {
namespace {

using Messages = std::vector<std::string>;

// Ten fields that pass every rule: 123450 is 1234.50 with two implied decimals, and 310125 is 31
// January 2025. No field needs quoting, so tests can put text before or after the line and know
// exactly which field changes.
const std::string kGood = "C,430,123450,310125,12345X6789,North Field Supply Ltd.,20250131,001,12345,1234567";

// validate_field returns no value when the field passes; 'ok' stands for that, so the tables can
// hold plain strings.
std::string field_message(const EFTValidator& v, const std::string& field, std::optional<std::string> value) {
  return v.validate_field(field, value).value_or("ok");
}

TEST(EftFieldRules, RulesAndOrder) {
  const EFTValidator v;
  // A record's columns are matched to rules by this order, so moving a name here changes which
  // rule a column meets.
  EXPECT_EQ(v.field_order,
            (std::vector<std::string>{"Debit/credit", "Transaction code", "Amount", "Due date", "Memo 2 (Sundry data)",
                                      "Receiver name", "Memo 1 (Cross reference)", "Receiver bank number",
                                      "Receiver transit number", "Receiver account number"}));
  EXPECT_EQ(v.spec.size(), 10u);
  EXPECT_EQ(v.spec.at("Receiver name").max_length, 30u);
  EXPECT_EQ(v.spec.at("Receiver name").format, FieldFormat::AlphanumericWithSpacesPeriods);
  EXPECT_FALSE(v.spec.at("Memo 1 (Cross reference)").required);
  EXPECT_EQ(v.spec.at("Amount").implied_decimals, 2);
  EXPECT_NE(v.spec.at("Receiver bank number").valid_bank_codes, nullptr);
  EXPECT_FALSE(v.current_row.has_value());
}

// Dates are checked against the calendar: 290224 passes because 2024 is a leap year, while 290225
// and 310425 name days that do not exist. '1 0125' passes as well, since its day part '1 ' still
// reads as 1.
TEST(EftFieldRules, FieldMessages) {
  const EFTValidator v;
  struct Case {
    const char* field;
    std::optional<std::string> value;
    std::string expected;
  };
  const std::string dc = "Field 'Debit/credit' ";
  const std::string tc = "Field 'Transaction code' ";
  const std::string am = "Field 'Amount' ";
  const std::string dd = "Field 'Due date' ";
  const std::string rn = "Field 'Receiver name' ";
  const std::string amount_rule = "must be a numeric value greater than 0 with two implied decimals";
  // A field gets one message, from the first rule it breaks: missing, then length, then character
  // set, then the field's own rule. So 'CD' is too long before it is a bad code, and a single
  // blank is not alphanumeric before it is not C or D. Length counts characters and not bytes, so
  // twenty accented letters in 40 bytes fit a limit of 30. Superscript digits pass the numeric
  // test and are stopped by the later rule on codes or amounts.
  const Case cases[] = {
      {"Debit/credit", "C", "ok"},
      {"Debit/credit", "D", "ok"},
      {"Debit/credit", "c", dc + "must be 'C' or 'D' (value: 'c')"},
      {"Debit/credit", "CD", dc + "exceeds maximum length of 1 (value: 'CD')"},
      {"Debit/credit", " ", dc + "must be alphanumeric (value: ' ')"},
      {"Debit/credit", "", "Field 'Debit/credit' is required but missing or empty."},
      {"Transaction code", "200", "ok"},
      {"Transaction code", "430", "ok"},
      {"Transaction code", "300", tc + "must be a valid CPA code (e.g., 200, 430) (value: '300')"},
      {"Transaction code", "043", tc + "must be a valid CPA code (e.g., 200, 430) (value: '043')"},
      {"Transaction code", "4a", tc + "must be numeric (value: '4a')"},
      {"Transaction code", "4300", tc + "exceeds maximum length of 3 (value: '4300')"},
      {"Transaction code", "\u00b2\u00b2\u00b2", tc + "must be a valid CPA code (e.g., 200, 430) (value: '\u00b2\u00b2\u00b2')"},
      {"Amount", "1", "ok"},
      {"Amount", "9999999999", "ok"},
      {"Amount", "0", am + amount_rule + " (value: '0')"},
      {"Amount", "000", am + amount_rule + " (value: '000')"},
      {"Amount", "12.50", am + "must be numeric (value: '12.50')"},
      {"Amount", "-5", am + "must be numeric (value: '-5')"},
      {"Amount", "12345678901", am + "exceeds maximum length of 10 (value: '12345678901')"},
      {"Amount", "\u00b9", am + amount_rule + " (value: '\u00b9')"},
      {"Due date", "290224", "ok"},
      {"Due date", "290225", dd + "must be a valid date in DDMMYY format (value: '290225')"},
      {"Due date", "310425", dd + "must be a valid date in DDMMYY format (value: '310425')"},
      {"Due date", "001225", dd + "must be a valid date in DDMMYY format (value: '001225')"},
      {"Due date", "011325", dd + "must be a valid date in DDMMYY format (value: '011325')"},
      {"Due date", "010100", "ok"},
      {"Due date", "311299", "ok"},
      {"Due date", "1 0125", "ok"},
      {"Due date", "01012", dd + "must be a valid date in DDMMYY format (value: '01012')"},
      {"Due date", "0101250", dd + "exceeds maximum length of 6 (value: '0101250')"},
      {"Memo 2 (Sundry data)", std::nullopt, "ok"},
      {"Memo 2 (Sundry data)", "", "ok"},
      {"Memo 2 (Sundry data)", "AB 12", "ok"},
      {"Memo 2 (Sundry data)", "A-12", "Field 'Memo 2 (Sundry data)' must be alphanumeric (value: 'A-12')"},
      {"Memo 1 (Cross reference)", "", "ok"},
      {"Receiver name", "", "Field 'Receiver name' is required but missing or empty."},
      {"Receiver name", std::nullopt, "Field 'Receiver name' is required but missing or empty."},
      {"Receiver name", "J. Smith Ltd.", "ok"},
      {"Receiver name", "Ferme L\u00e9vesque \u00c9rables", "ok"},
      {"Receiver name", "   ", "ok"},
      {"Receiver name", "Smith & Co", rn + "must be alphanumeric with spaces and periods (value: 'Smith & Co')"},
      {"Receiver name", std::string(31, 'a'), rn + "exceeds maximum length of 30 (value: '" + std::string(31, 'a') + "')"},
      {"Receiver name", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", "ok"},  // 20 characters, 40 bytes
      {"Receiver bank number", "1234", "Field 'Receiver bank number' exceeds maximum length of 3 (value: '1234')"},
      {"Receiver bank number", "999", "ok"},
      {"Receiver bank number", "000", "Field 'Receiver bank number': Institution number must be between 1 and 999 (value: '000')"},
      {"Receiver transit number", "1234a", "Field 'Receiver transit number': Transit number must be 1-5 digits (value: '1234a')"},
      {"Receiver account number", "12 34", "ok"},
      {"Receiver account number", "12a", "Field 'Receiver account number': Account number must contain only numbers (value: '12a')"},
      {"Amount ", "1", "Unknown field: Amount "},
  };
  for (const Case& c : cases) EXPECT_EQ(field_message(v, c.field, c.value), c.expected) << c.field << " = " << c.value.value_or("<none>");
}

TEST(EftFieldRules, CharacterTests) {
  const EFTValidator v;
  // Empty and missing values pass the character tests, because emptiness is the business of the
  // required check. An optional memo could not be left blank otherwise.
  EXPECT_TRUE(v.is_alphanumeric(""));
  EXPECT_TRUE(v.is_alphanumeric(std::nullopt));
  EXPECT_FALSE(v.is_alphanumeric("   "));
  // The second argument admits blanks and periods, as the receiver name needs. A tab is still
  // refused below.
  EXPECT_TRUE(v.is_alphanumeric("   ", true));
  EXPECT_FALSE(v.is_alphanumeric("A.B"));
  EXPECT_TRUE(v.is_alphanumeric("A.B", true));
  EXPECT_TRUE(v.is_alphanumeric("Stra\u00dfe \u0663\u00bd\u2167"));  // sharp s, Arabic-Indic 3, one half, Roman eight
  EXPECT_FALSE(v.is_alphanumeric("A\tB", true));
  EXPECT_TRUE(v.is_numeric(""));
  EXPECT_TRUE(v.is_numeric("\u0663\u00b2\u2460"));  // decimal, superscript and circled digits
  EXPECT_FALSE(v.is_numeric("\u00bd"));             // a fraction is no digit
  EXPECT_FALSE(v.is_numeric("1 2"));
  // Unlike the character tests, the date test refuses an empty value.
  EXPECT_FALSE(v.validate_date(""));
  EXPECT_TRUE(v.validate_date("\u0660\u0661\u0660\u0661\u0662\u0665"));  // Arabic-Indic 010125
  // The text is read in pairs, '+1', '+1' and '+5', and each pair may carry a sign, giving day 1,
  // month 1, year 5.
  EXPECT_TRUE(v.validate_date("+1+1+5"));
  EXPECT_FALSE(v.validate_date("xx0125"));
}

TEST(EftCsvContent, Outcomes) {
  // One validator serves all the calls, so anything left over from an earlier text would show up
  // in a later answer.
  EFTValidator v;
  const Messages valid = {"CSV content is valid!"};
  const Messages empty = {"CSV content is empty. No records to validate."};
  EXPECT_EQ(v.validate_csv_content(std::nullopt), empty);
  EXPECT_EQ(v.validate_csv_content(""), empty);
  EXPECT_EQ(v.validate_csv_content(" \n\r\n\t "), empty);
  EXPECT_EQ(v.validate_csv_content(kGood), valid);
  EXPECT_EQ(v.validate_csv_content(kGood + "\n"), valid);
  EXPECT_EQ(v.validate_csv_content(kGood + "\r\n" + kGood + "\r\n"), valid);
  // White space around the whole text is stripped first, so outer blank lines do not become
  // records.
  EXPECT_EQ(v.validate_csv_content("\n\n" + kGood + "\n\n\n"), valid);
  EXPECT_EQ(v.validate_csv_content("   " + kGood), valid);
  // An empty line between records is not skipped: it reads as a record with no fields and takes
  // row number 2.
  EXPECT_EQ(v.validate_csv_content(kGood + "\n\n" + kGood),
            (Messages{"Row 2 has incorrect number of fields. Expected 10, got 0"}));
  // A wrong field count gives one message and ends the checks of that row, so the bad values in it
  // are not reported. The following rows are still checked.
  EXPECT_EQ(v.validate_csv_content(kGood + "\n" + kGood + ",x\nC,430,1"),
            (Messages{"Row 2 has incorrect number of fields. Expected 10, got 11",
                      "Row 3 has incorrect number of fields. Expected 10, got 3"}));
  // Stripping touches the ends of the text, not of each line. The blanks before the second record
  // stay in its first field, which becomes four characters long.
  EXPECT_EQ(v.validate_csv_content(kGood + "\n   " + kGood),
            (Messages{"Row 2, Field 'Debit/credit' exceeds maximum length of 1 (value: '   C')"}));
  EXPECT_FALSE(v.current_row.has_value());
}

TEST(EftCsvContent, FieldsAndBankDetails) {
  EFTValidator v;
  const std::string quoted =
      "\"C\",\"430\",\"123450\",\"310125\",\"12345X6789\",\"North Field Supply Ltd.\",\"20250131\",\"001\",\"12345\","
      "\"1234567\"";
  // The quotes are removed by the reader before the checks, so a fully quoted record gives the
  // same verdict as the bare one.
  EXPECT_EQ(v.validate_csv_content(quoted), Messages{"CSV content is valid!"});
  // The quoted comma does not split the field, so the count stays at ten and the name fails on its
  // characters.
  EXPECT_EQ(v.validate_csv_content("C,430,100,310125,,\"Smith, John\",,001,12345,1234567"),
            Messages{"Row 1, Field 'Receiver name' must be alphanumeric with spaces and periods (value: 'Smith, John')"});
  EXPECT_EQ(v.validate_csv_content("C,430,12.50,310125,,Acme,,001,12345,1234567"),
            Messages{"Row 1, Field 'Amount' must be numeric (value: '12.50')"});
  // One fault gives two messages: the field check stops at the length, and the bank details check
  // then applies its own digit rule to the same value.
  EXPECT_EQ(v.validate_csv_content("C,430,100,310125,,Acme,,001,123456,1234567"),
            (Messages{"Row 1, Field 'Receiver transit number' exceeds maximum length of 5 (value: '123456')",
                      "Row 1, Banking details: Transit number must be 1-5 digits"}));
  // Field findings come first, in column order, and the bank findings follow even when the fields
  // themselves have failed. The empty cross reference gives no message because it is optional.
  EXPECT_EQ(v.validate_csv_content("X,300,0,320125,A-1,Acme,,,1234567890123,"),
            (Messages{"Row 1, Field 'Debit/credit' must be 'C' or 'D' (value: 'X')",
                      "Row 1, Field 'Transaction code' must be a valid CPA code (e.g., 200, 430) (value: '300')",
                      "Row 1, Field 'Amount' must be a numeric value greater than 0 with two implied decimals (value: '0')",
                      "Row 1, Field 'Due date' must be a valid date in DDMMYY format (value: '320125')",
                      "Row 1, Field 'Memo 2 (Sundry data)' must be alphanumeric (value: 'A-1')",
                      "Row 1, Field 'Receiver bank number' is required but missing or empty.",
                      "Row 1, Field 'Receiver transit number' exceeds maximum length of 5 (value: '1234567890123')",
                      "Row 1, Field 'Receiver account number' is required but missing or empty.",
                      "Row 1, Banking details: Institution number is required",
                      "Row 1, Banking details: Transit number must be 1-5 digits",
                      "Row 1, Banking details: Account number is required"}));
}

// Records checked as they were built give exactly what reading their joined text gives,
// the cases where the text reads back differently included.
TEST(EftCsvContent, BuiltRecordsAgreeWithTheirText) {
  using Records = std::vector<std::vector<std::string>>;
  // The same record as kGood, already split into its fields.
  const std::vector<std::string> good = {"C", "430", "123450", "310125", "12345X6789", "North Field Supply Ltd.",
                                         "20250131", "001", "12345", "1234567"};
  // Copies the good record and replaces one field, counted from 0: 2 is the amount, 5 the receiver
  // name, 8 the transit number.
  auto with = [&](std::size_t field, const std::string& value) {
    auto fields = good;
    fields[field] = value;
    return fields;
  };
  // The text is made by a plain join without quoting, so a comma, quote or line end inside a field
  // changes how it reads back. The checker of built records must give the answer for the text and
  // not for the fields as they were built.
  const std::vector<Records> cases = {
      {good},
      {good, good, good},
      {good, with(2, "12.50"), with(8, "123456")},      // findings on rows 2 and 3
      {with(5, "Smith, John")},                         // a separator: one field more
      {with(5, "Acme \"Best\" Ltd")},                   // a quote inside an unquoted field
      {with(5, "\"Acme\"")},                            // a field that reads as quoted
      {good, with(5, "Acme\rLtd")},                     // a carriage return the reader refuses
      {with(5, "Acme\nLtd"), good},                     // a line end: one record more
      {with(0, " C")},                                  // white space the text reading strips
      {good, with(9, "1234567\t")},
      {with(0, "\xe2\x80\x83" "C")},                   // Unicode white space too
      {with(5, std::string(131073, 'a'))},              // past the reader's field limit
      {with(5, std::string(131072, 'a'))},
      {std::vector<std::string>(good.begin(), good.begin() + 9)},  // a field short
      {{""}, good},                                     // an empty line reads as no fields
      {with(9, std::string("12\0" "34", 5))},
  };
  for (const Records& records : cases) {
    std::vector<std::string> lines;
    for (const auto& fields : records) lines.push_back(utils::text::join(fields, ","));
    const std::string text = utils::text::join(lines, "\n");
    // Turns a CsvReadError into a message, so that a refusal to read has to agree between the two
    // ways just as findings do.
    auto answer = [](auto&& check) {
      try {
        return check();
      } catch (const CsvReadError& e) {
        return Messages{std::string("CsvReadError: ") + e.what()};
      }
    };
    EFTValidator v;
    // The answer for the text is the reference; the same validator then checks the built records,
    // so state left behind by the first call would show.
    const Messages expected = answer([&] { return v.validate_csv_content(text); });
    EXPECT_EQ(answer([&] { return v.validate_built_csv(records, text); }), expected) << text.substr(0, 200);
  }
}

// A record checked field by field through validate_field, with the record so far in
// current_row, then its bank details: how a record's findings read, one call at a time.
Messages one_call_at_a_time(EFTValidator& v, std::size_t row, const std::vector<std::string>& fields) {
  const std::string prefix = "Row " + std::to_string(row);
  // A wrong field count is the record's single finding: neither its fields nor its bank details
  // are looked at.
  if (fields.size() != v.field_order.size()) {
    return {prefix + " has incorrect number of fields. Expected " + std::to_string(v.field_order.size()) + ", got " +
            std::to_string(fields.size())};
  }
  Messages out;
  // Starts an empty row, so no field of the previous record can influence this one.
  v.current_row.emplace();
  // Each value is stored before its own check, so a check can see this field and the earlier ones
  // but not those still to come. That is why the column order can matter. A name that occurs twice
  // keeps its last value.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    (*v.current_row)[v.field_order[i]] = fields[i];
    if (auto m = v.validate_field(v.field_order[i], fields[i])) out.push_back(prefix + ", " + *m);
  }
  // The bank details are checked after the loop because they need the complete row.
  for (const std::string& m : v.validate_banking_details(*v.current_row)) out.push_back(prefix + ", " + m);
  v.current_row.reset();
  return out;
}

// The record checks by position give the findings of the field-by-field reading, in the
// built order and in orders with a name twice, an unknown name and the bank number last;
// checked on a pool in chunks, the findings keep record order.
TEST(EftCsvContent, RecordChecksAgreeWithFieldByFieldChecks) {
  // The outer index is the field's place in the built order, and the first value of each list is a
  // good one. None holds a comma, a quote or a line end, so the joined text reads back as the same
  // fields and all ways of checking can be compared.
  const std::vector<std::vector<std::string>> values = {
      {"C", "D", "X", "", "c", "é"},
      {"430", "200", "300", "", "4३0", "²00", "43"},
      {"123450", "0", "-5", "12.50", "", "99999999999", "١٢٣", "1 2"},
      {"310125", "290224", "290223", "320125", "", "3101256", "٣1012٥", " 10125", "+10125"},
      {"12345X6789", "", "A-1", "   ", "a b", "1234567890123456"},
      {"North Field Supply Ltd.", "", "Smith; John", "Ångström AB", "x\xff", std::string(31, 'a')},
      {"20250131", "", "2025 01 31", "20250131X1234567"},
      {"001", "", "0", "1000", "01a", "٠٠١", "0 1"},
      {"12345", "", "123456", "12-34", "1 2 3", "abc"},
      {"1234567", "", "1234567890123", "12-345", "²³", "12a"},
  };
  const std::vector<std::vector<std::size_t>> orders = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
      {9, 8, 7, 6, 5, 4, 3, 2, 1, 0},       // the account number before the bank number
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 7},    // the bank number twice
      {0, 1, 2, 3, 4, 5, 6, 8, 9},          // no bank number at all
  };
  // A fixed seed makes a failure repeat with the same records.
  std::mt19937 rng(4242);
  // Runs one round more than there are orders: the extra round uses the first order again, with
  // one name replaced by an unknown one.
  for (std::size_t o = 0; o <= orders.size(); ++o) {
    EFTValidator v;
    std::vector<std::size_t> order = o < orders.size() ? orders[o] : orders[0];
    // The copy must be taken before field_order is cleared, since the new order is assembled from
    // it.
    const std::vector<std::string> built = v.field_order;
    v.field_order.clear();
    for (const std::size_t f : order) v.field_order.push_back(built[f]);
    if (o == orders.size()) v.field_order[4] = "Memo 3";  // a name without a rule
    std::vector<std::vector<std::string>> records;
    for (int r = 0; r < 5000; ++r) {
      std::vector<std::string> fields;
      for (const std::size_t f : order) {
        // Three draws in four take the good value and the fourth takes one from the whole list,
        // which may be the good one again.
        const auto& choices = values[f];
        // Mostly good values, so that findings stand apart.
        fields.push_back(rng() % 4 ? choices[0] : choices[rng() % choices.size()]);
      }
      // Drops the last field of records 5, 1002, 1999 and so on, so records with a wrong field
      // count appear among the others.
      if (r % 997 == 5) fields.pop_back();
      records.push_back(std::move(fields));
    }
    Messages expected;
    for (std::size_t r = 0; r < records.size(); ++r) {
      // Rows are numbered from 1 in the messages while the index starts at 0.
      const Messages found = one_call_at_a_time(v, r + 1, records[r]);
      expected.insert(expected.end(), found.begin(), found.end());
    }
    // With no findings the validator returns this one message and not an empty list, so the
    // reference has to do the same.
    if (expected.empty()) expected = {"CSV content is valid!"};
    std::vector<std::string> lines;
    for (const auto& fields : records) lines.push_back(utils::text::join(fields, ","));
    const std::string text = utils::text::join(lines, "\n");
    SCOPED_TRACE(::testing::Message() << "order " << o);
    utils::WorkerPool pool(3);
    EXPECT_EQ(v.validate_built_csv(records, text), expected);
    // The pool may finish its chunks in any order; equality with the list built row by row demands
    // that the findings be put back in record order.
    EXPECT_EQ(v.validate_built_csv(records, text, &pool), expected);
    // Reading the joined text is the third way to the same findings.
    EXPECT_EQ(v.validate_csv_content(text), expected);
  }
}

TEST(EftCsvContent, UnreadableLineStopsWithAnError) {
  EFTValidator v;
  try {
    (void)v.validate_csv_content(kGood + "\nC,430\r,1");
    // Reached when nothing was thrown; without it a line wrongly accepted would let the test pass.
    ADD_FAILURE() << "no error";
  } catch (const CsvReadError& e) {
    // An unreadable line ends the whole check with an exception instead of becoming a finding, so
    // results for the rows before it are not returned. The row number is put in front of the
    // reader's own words.
    EXPECT_EQ(std::string(e.what()),
              "Row 2: The line cannot be read as a CSV record: a line break stands inside an unquoted field");
  }
  // The limit for one field is 131072 characters: that length is still read, and one more is
  // refused.
  EXPECT_THROW((void)read_csv_line(std::string(131073, 'x')), CsvReadError);
  EXPECT_EQ(read_csv_line(std::string(131072, 'x')).at(0).size(), 131072u);
}

// Records as one text: fields joined by U+001F, records by U+001E.
std::string joined(const std::vector<std::vector<std::string>>& records) {
  // A record without fields and a record with one empty field both come out as empty text, so this
  // form cannot tell them apart. The Python side joins in the same way.
  std::string out;
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (r > 0) out += "\x1e";
    for (std::size_t f = 0; f < records[r].size(); ++f) {
      if (f > 0) out += "\x1f";
      out += records[r][f];
    }
  }
  return out;
}

TEST(EftCsvReading, AgreesWithPythonCsv) {
  // Commas and quotes are listed twice so that they are drawn more often, because they and the
  // line breaks are where readers tend to differ.
  const std::vector<std::string> pieces = {"a", "b", "\u00e9", ",", ",", "\"", "\"", "\"\"", "\r", "\n", "\r\n", " ", "x y"};
  std::mt19937 rng(77);
  std::vector<std::string> lines;
  std::vector<std::string> texts;
  for (int i = 0; i < 2500; ++i) {
    std::string s;
    // Gives 0 to 8 pieces, so the empty text is among the inputs.
    const int n = static_cast<int>(rng() % 9);
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    // Kept before the line feeds are erased: the text goes to the reader of whole texts, the
    // stripped copy to the reader of single lines. Carriage returns stay in both.
    texts.push_back(s);
    std::erase(s, '\n');
    lines.push_back(s);
  }
  // The first character of an input selects the reader: L for one line, T for a whole text.
  // newline='' keeps StringIO from translating line ends before the csv module sees them.
  const std::string script = R"py(
import csv, io
def join(records):
    return '\x1e'.join('\x1f'.join(r) for r in records)
def f(s):
    mode, text = s[0], s[1:]
    try:
        if mode == 'L':
            return join([next(csv.reader([text]))])
        return join(list(csv.reader(io.StringIO(text, newline=''))))
    except csv.Error:
        return 'ERR'
)py";
  // Lines go in first and texts after them; the comparison loop relies on this order to find the
  // matching input.
  std::vector<std::string> inputs;
  for (const auto& l : lines) inputs.push_back("L" + l);
  for (const auto& t : texts) inputs.push_back("T" + t);
  const auto expected = quorvane::testing::python_map(script, inputs);
  int failures = 0;
  int errors = 0;
  // Stops after ten differences so that one broken rule does not flood the output.
  for (std::size_t i = 0; i < inputs.size() && failures < 10; ++i) {
    std::string got;
    try {
      // Inputs from index 2500 on are texts, so input 2500 is texts[0]. Both readers are brought
      // to the joined form the script returns.
      got = i < lines.size() ? joined({read_csv_line(lines[i])}) : joined(read_csv_records(texts[i - lines.size()]));
    } catch (const CsvReadError&) {
      // Any refusal counts as agreement with Python's csv.Error; the wording of the two is not
      // compared.
      got = "ERR";
      ++errors;
    }
    if (got != expected[i]) {
      ++failures;
      ADD_FAILURE() << "input '" << inputs[i] << "': got '" << got << "', Python '" << expected[i] << "'";
    }
  }
  // Guards the test itself: if the random input hardly produced unreadable lines, agreement on
  // refusals would prove little.
  EXPECT_GT(errors, 50);  // the unreadable-line case is among the inputs
}

class EftCsvFile : public quorvane::testing::QuorvaneTest {
 protected:
  // Writes the content to a file, checks it with a new validator and makes sure no row is left
  // behind. The same path is overwritten on each call.
  std::vector<std::string> check(const std::string& content) {
    const auto path = tmp() / "upload.csv";
    quorvane::testing::write_file(path, content);
    EFTValidator v;
    auto out = v.validate_csv(path);
    EXPECT_FALSE(v.current_row.has_value());
    return out;
  }
};

TEST_F(EftCsvFile, Outcomes) {
  const Messages valid = {"CSV file is valid!"};
  EXPECT_EQ(check(kGood), valid);
  EXPECT_EQ(check(kGood + "\n"), valid);
  // In a file a lone carriage return ends a record, whereas validate_csv_content refuses one that
  // stands in the middle of a line.
  EXPECT_EQ(check(kGood + "\r" + kGood + "\r"), valid);
  EXPECT_EQ(check(kGood + "\r\n" + kGood + "\r\n"), valid);
  // A file without records has no findings and so counts as valid, while empty content gets its
  // own message from validate_csv_content.
  EXPECT_EQ(check(""), valid);
  // Files are not stripped: the second line end makes an empty record, where validate_csv_content
  // would accept the same text.
  EXPECT_EQ(check(kGood + "\n\n"), Messages{"Row 2 has incorrect number of fields. Expected 10, got 0"});
  EXPECT_EQ(check("\n" + kGood), Messages{"Row 1 has incorrect number of fields. Expected 10, got 0"});
  EXPECT_EQ(check("C,430,1,2,3,4,5,6,7\n" + kGood), Messages{"Row 1 has incorrect number of fields. Expected 10, got 9"});
  // The leading blank stays in the first field, which is then two characters long.
  EXPECT_EQ(check(" " + kGood), Messages{"Row 1, Field 'Debit/credit' exceeds maximum length of 1 (value: ' C')"});
  // A byte-order mark is data of the first field.
  EXPECT_EQ(check("\xef\xbb\xbf" + kGood),
            Messages{"Row 1, Field 'Debit/credit' exceeds maximum length of 1 (value: '\xef\xbb\xbf" "C')"});
}

// Rows are counted by record and not by line: the short record stands on the fourth line of the
// file and is reported as row 3, because the quoted name takes up two lines.
TEST_F(EftCsvFile, QuotedLineBreakSpansLinesAsOneRecord) {
  const std::string two_line = "C,430,100,310125,,\"Acme\nFarms\",,001,12345,1234567\n" + kGood + "\nC,430\n";
  EXPECT_EQ(check(two_line),
            (Messages{"Row 1, Field 'Receiver name' must be alphanumeric with spaces and periods (value: 'Acme\nFarms')",
                      "Row 3 has incorrect number of fields. Expected 10, got 2"}));
}

TEST_F(EftCsvFile, FileErrors) {
  EFTValidator v;
  EXPECT_THROW((void)v.validate_csv(tmp() / "missing.csv"), CsvReadError);
  // A directory is refused with the same exception type as a missing file.
  EXPECT_THROW((void)v.validate_csv(tmp()), CsvReadError);
  const auto latin1 = tmp() / "latin1.csv";
  // The byte E9 opens a three-byte sequence in UTF-8, but a comma follows it.
  // 'C,430,100,310125,,Caf' is 21 bytes long, so the bad byte stands at offset 21, counted from 0.
  quorvane::testing::write_file(latin1, "C,430,100,310125,,Caf\xe9,,001,12345,1234567");
  try {
    (void)v.validate_csv(latin1);
    ADD_FAILURE() << "no error";
  } catch (const CsvReadError& e) {
    EXPECT_NE(std::string(e.what()).find("is not UTF-8 text (invalid byte at offset 21)"), std::string::npos) << e.what();
  }
}

// The job store as validate_job sees it.
class FakeJobs final : public JobCsvSource {
 public:
  std::map<std::int64_t, StoredJobCsv> jobs;
  // No value means that the job does not exist; a job without output is returned as a StoredJobCsv
  // whose CSV is unset. validate_job answers the two differently.
  std::optional<StoredJobCsv> find_job_csv(std::int64_t job_id) override {
    // find() is used because operator[] would create an empty job for an unknown id.
    const auto it = jobs.find(job_id);
    if (it == jobs.end()) return std::nullopt;
    return it->second;
  }
};

TEST(EftJobValidation, Outcomes) {
  FakeJobs jobs;
  jobs.jobs[1] = {std::nullopt};
  jobs.jobs[2] = {""};
  jobs.jobs[3] = {kGood};
  jobs.jobs[4] = {"  \n "};
  jobs.jobs[5] = {kGood + "\nC"};
  EXPECT_EQ(validate_job(42, jobs), Messages{"Job with ID 42 not found."});
  EXPECT_EQ(validate_job(1, jobs), Messages{"Job has no CSV output to validate."});
  // An empty CSV is treated like a missing one before any content check runs.
  EXPECT_EQ(validate_job(2, jobs), Messages{"Job has no CSV output to validate."});
  EXPECT_EQ(validate_job(3, jobs), Messages{"CSV content is valid!"});
  // White space alone does count as output, so it passes that first test and is turned down by the
  // content check, with different words.
  EXPECT_EQ(validate_job(4, jobs), Messages{"CSV content is empty. No records to validate."});
  EXPECT_EQ(validate_job(5, jobs), Messages{"Row 2 has incorrect number of fields. Expected 10, got 1"});
}

}  // namespace
}  // namespace quorvane::core
