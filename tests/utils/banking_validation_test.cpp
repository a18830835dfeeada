/*
 * Runs tables of input and expected result through the checks and formatters for Canadian bank
 * details. Inputs are Scalars, so text, whole numbers, floats, booleans and null all go through
 * the same functions. The validators report a failure as a message, the formatters give the text
 * form to store, and the bank name lookup works on a cleaned form of its input.
 */
#include "utils/banking_validation.h"

#include <gtest/gtest.h>

namespace quorvane::utils {
namespace {

using text::Scalar;

// "ok" or the failure message.
std::string verdict(const CheckResult& r) {
  // Also checks the pairing that callers rely on: a valid result carries no message and an invalid
  // one does.
  if (r.valid) {
    EXPECT_FALSE(r.message.has_value());
    return "ok";
  }
  EXPECT_TRUE(r.message.has_value());
  // EXPECT lets the test go on, so a missing message needs a fallback here instead of a read of an
  // empty optional.
  return r.message.value_or("<no message>");
}

struct Case {
  Scalar value;
  std::string expected;
};

TEST(BankingValidation, InstitutionNumber) {
  const std::string digits = "Institution number must be 1-3 digits";
  // Number 0, false, null and empty text count as missing, while the text "0" is present and fails
  // the range check. Outer spaces are trimmed but inner ones are not, so " 001 " passes and "1 2"
  // fails. An Arabic digit counts as a digit, a superscript two does not.
  const Case cases[] = {
      {"001", "ok"},      {" 001 ", "ok"},          {"1", "ok"},       {"01", "ok"},         {"999", "ok"},
      {"0001", digits},   {"1-2", digits},          {"12a", digits},   {"  ", digits},       {"1 2", digits},
      {"000", "Institution number must be between 1 and 999"},         {"0", "Institution number must be between 1 and 999"},
      {0, "Institution number is required"},        {1, "ok"},         {Scalar(), "Institution number is required"},
      {"", "Institution number is required"},       {false, "Institution number is required"},
      {"\u0663", "ok"},   {"\u00b2", digits},        {1.0, digits},     {true, digits},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(validate_institution_number(c.value)), c.expected) << text::str(c.value);
}

TEST(BankingValidation, TransitNumber) {
  const std::string digits = "Transit number must be 1-5 digits";
  // Spaces and hyphens are dropped before counting, so "12-345" has five digits; a tab stays and
  // fails. There is no range check, so "00000" passes.
  const Case cases[] = {
      {"12-345", "ok"}, {" 12 345 ", "ok"}, {"0", "ok"},     {"00000", "ok"},   {"123456", digits},
      {"---", digits},  {"  ", digits},     {"12a45", digits}, {"1\t2", digits}, {Scalar(), "Transit number is required"},
      {12345, "ok"},    {12345.0, digits},  {"\u0661\u0662", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(validate_transit_number(c.value)), c.expected) << text::str(c.value);
}

TEST(BankingValidation, AccountNumber) {
  const std::string only = "Account number must contain only numbers";
  // Separators are dropped first, which leaves "---" with no digits. Superscript digits pass here,
  // unlike in the institution check, but a fraction sign does not.
  const Case cases[] = {
      {"123-456 78", "ok"},      {"123456789012", "ok"},  {"1234567890123", "Account number must be 1-12 digits"},
      {"---", only},             {"12a", only},           {12345.0, only},       {"\u00b2\u00b2", "ok"},
      {"  12 ", "ok"},           {Scalar(), "Account number is required"},       {0, "Account number is required"},
      {"\u00bd", only},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(validate_account_number(c.value)), c.expected) << text::str(c.value);
  EXPECT_EQ(verdict(validate_account_number("1234567", "003")), "ok");  // the institution plays no part
}

TEST(BankingValidation, RoutingAndDetails) {
  EXPECT_EQ(verdict(validate_routing_number("001", "12345")), "ok");
  // Both parts are wrong here and the institution's message comes out, so the first failure ends
  // the check.
  EXPECT_EQ(verdict(validate_routing_number("0000", "x")), "Institution number must be 1-3 digits");
  EXPECT_EQ(verdict(validate_routing_number("001", "x")), "Transit number must be 1-5 digits");

  const DetailsResult none = validate_banking_details(Scalar(), Scalar(), Scalar());
  EXPECT_FALSE(none.valid);
  // Unlike the routing check, this one collects the errors of all three fields, in field order.
  EXPECT_EQ(none.errors, (std::vector<std::string>{"Institution number is required", "Transit number is required",
                                                   "Account number is required"}));
  const DetailsResult transit_only = validate_banking_details("001", "123456", "1234567");
  EXPECT_FALSE(transit_only.valid);
  EXPECT_EQ(transit_only.errors, std::vector<std::string>{"Transit number must be 1-5 digits"});
  const DetailsResult good = validate_banking_details("1", "12345", "1234567");
  EXPECT_TRUE(good.valid);
  EXPECT_TRUE(good.errors.empty());
}

TEST(BankingValidation, StoredForms) {
  // The text is cut at the first point and then keeps its digits: "1-2.3-4" becomes "1-2" and then
  // "12". Leading zeros stay, and nothing is shortened or padded.
  const std::pair<Scalar, std::string> institution_or_transit[] = {
      {"1.0", "1"}, {"12.34", "12"}, {" 0 0 1 ", "001"}, {"A1B2", "12"}, {0, ""}, {"", ""}, {Scalar(), ""},
      {"0001", "0001"}, {1.0, "1"}, {"\u00b2x3", "\u00b23"}, {"1-2.3-4", "12"},
  };
  for (const auto& [value, expected] : institution_or_transit) {
    EXPECT_EQ(format_institution_number(value), expected) << text::str(value);
    EXPECT_EQ(format_transit_number(value), expected) << text::str(value);
  }
  // Here just spaces and hyphens go, so letters and tabs stay: "abc-12" becomes "abc12".
  const std::pair<Scalar, std::string> account[] = {
      {"12 34-56", "123456"}, {"12.5", "12"}, {"abc-12", "abc12"}, {0, ""}, {"", ""}, {"1\t2", "1\t2"}, {12345.0, "12345"},
  };
  for (const auto& [value, expected] : account) EXPECT_EQ(format_account_number(value), expected) << text::str(value);
}

TEST(BankingValidation, BankNames) {
  // The input is cleaned as for storing and then looked up as text: "1.0" becomes "1" and is
  // found, while "01" is not listed although it is the same number.
  const std::pair<Scalar, std::string> cases[] = {
      {"1", "Bank of Montreal"},  {"001", "Bank of Montreal"},      {1, "Bank of Montreal"},
      {"1.0", "Bank of Montreal"}, {" 0 0 4 ", "Toronto-Dominion Bank"}, {"219", "ATB Financial"},
      {"039", "Laurentian Bank of Canada"}, {"899", "Caisses populaires de l'Ontario"},
      {"01", "Unknown Bank"},     {"0001", "Unknown Bank"},         {"5", "Unknown Bank"},
      {"", "Unknown Bank"},       {Scalar(), "Unknown Bank"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(get_bank_name(value), expected) << text::str(value);
}

}  // namespace
}  // namespace quorvane::utils
