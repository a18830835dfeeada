/*
 * Checks template filling from three sides: the fixed catalogue with its preview values, the
 * replacement of placeholders, and the cap on the filled length. The substitution tables pin an
 * order that the results depend on: double-brace placeholders are replaced first, then
 * single-brace ones in the order in which the values are listed. Since a value may itself contain
 * placeholders, that list order is part of the behaviour under test, and so is the cap that stops
 * such values from growing the text.
 */
#include "utils/email_variables.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace quorvane::utils {
namespace {

// This order is not alphabetical, so comparing against it also proves that TemplateValues iterates
// in insertion order. A sorted map would put account_last4 first and fail here.
const std::vector<std::string> kCatalogueOrder = {"vendor_name", "amount",      "account_last4", "date",
                                                  "reference",   "sender_name", "company_name"};

// Keeps the names in iteration order, so one comparison catches a missing, an extra or a moved
// entry.
std::vector<std::string> keys(const TemplateValues& values) {
  std::vector<std::string> out;
  for (const auto& [name, value] : values) out.push_back(name);
  return out;
}

TEST(EmailVariables, CatalogueSamplesAndDefaults) {
  EXPECT_EQ(keys(EMAIL_VARIABLES), kCatalogueOrder);
  EXPECT_EQ(keys(DEFAULT_PREVIEW_VALUES), kCatalogueOrder);
  EXPECT_EQ(EMAIL_VARIABLES.at("account_last4"), "Last 4 digits of account number");
  EXPECT_EQ(EMAIL_VARIABLES.at("company_name"), "Your company name");
  EXPECT_EQ(DEFAULT_PREVIEW_VALUES.at("amount"), "1,234.56");
  EXPECT_EQ(DEFAULT_PREVIEW_VALUES.at("date"), "2025-03-05");
  EXPECT_EQ(DEFAULT_EMAIL_SUBJECT, "Payment for {vendor_name}");
  EXPECT_EQ(DEFAULT_EMAIL_BODY, "Hello {vendor_name}, we send you EFT for {amount}");
  EXPECT_EQ(get_preview_text(DEFAULT_EMAIL_BODY), "Hello ABC Supplies Inc., we send you EFT for 1,234.56");
  EXPECT_EQ(get_preview_text(DEFAULT_EMAIL_SUBJECT), "Payment for ABC Supplies Inc.");
}

TEST(EmailVariables, Substitution) {
  struct Case {
    // An absent text fills to an empty string, just as an empty one does.
    std::optional<std::string> text;
    TemplateValues values;
    std::string expected;
  };
  const TemplateValues amount{{"amount", "12.00"}};
  // Names must match exactly: other case, inner spaces or an unknown name leave the braces as they
  // stand. In "{{{amount}}}" the inner double-brace form is replaced and the outermost pair stays,
  // giving "{12.00}".
  const std::vector<Case> cases = {
      {"Payment for {vendor_name}", {{"vendor_name", "ABC Supplies Inc."}}, "Payment for ABC Supplies Inc."},
      {"{{amount}} and {amount}", amount, "12.00 and 12.00"},
      {"{{{amount}}}", amount, "{12.00}"},
      {"{Amount} { amount } {invoice} {} { }}", amount, "{Amount} { amount } {invoice} {} { }}"},
      {"", amount, ""},
      {std::nullopt, amount, ""},
      {"Hi {vendor_name}", {}, "Hi {vendor_name}"},
      // Later variables replace placeholder text that earlier values brought in.
      {"Hi {vendor_name} on {date}", {{"vendor_name", "{date}"}, {"date", "2025-03-05"}}, "Hi 2025-03-05 on 2025-03-05"},
      {"Hi {vendor_name} on {date}", {{"date", "{vendor_name}"}, {"vendor_name", "Bob"}}, "Hi Bob on Bob"},
      {"{date} {vendor_name}", {{"date", "{vendor_name}"}, {"vendor_name", "Bob"}}, "Bob Bob"},
      {"{vendor_name}", {{"vendor_name", "{date}"}, {"date", "x"}}, "x"},
      // Placeholder text of a variable already done stays as it came.
      {"{date}", {{"vendor_name", "v"}, {"date", "{vendor_name}"}}, "{vendor_name}"},
      // A value from the double-brace pass is open to the whole single-brace pass.
      {"{{vendor_name}}", {{"vendor_name", "{amount}"}, {"amount", "5.00"}}, "5.00"},
      {"{amountamount}{amount}{amount", amount, "{amountamount}12.00{amount"},
      {"{vendor_name}{vendor_name}", {{"vendor_name", "Café Müller"}}, "Café MüllerCafé Müller"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(substitute_variables(c.text, c.values), c.expected) << c.text.value_or("<none>");
  }
}

// Each pass re-scans what the last left, so a value made of placeholders multiplies the
// text: the filling stops once it would pass 1 MiB, before building it.
TEST(EmailVariables, FillingStopsAtOneMebibyte) {
  // 1000 copies of the 13-byte placeholder make 13,000 bytes, which the double-brace pass puts in.
  // Replacing each copy once more would give 13,000,000 bytes, well past 1,048,576.
  std::string repeated;
  for (int i = 0; i < 1000; ++i) repeated += "{vendor_name}";
  try {
    (void)substitute_variables("{{vendor_name}}", {{"vendor_name", repeated}});
    FAIL() << "no error";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "The filled template would be longer than 1048576 bytes (1 MiB)");
  }
  const std::string mebibyte(MAX_FILLED_TEMPLATE_LENGTH, 'x');
  // With no values at all the limit still holds for the text itself, here one byte too long.
  EXPECT_THROW((void)substitute_variables(mebibyte + "!", {}), std::length_error);
  // The template alone fits: 1,048,566 bytes plus the 8 of "{amount}". Swapping those 8 for a
  // 12-byte value makes 1,048,578, two over.
  EXPECT_THROW((void)substitute_variables(mebibyte.substr(10) + "{amount}", {{"amount", "123456789012"}}),
               std::length_error);
  // Right at the limit it still fills.
  EXPECT_EQ(substitute_variables(mebibyte.substr(8) + "{amount}", {{"amount", "12345678"}}).size(),
            MAX_FILLED_TEMPLATE_LENGTH);
  EXPECT_EQ(substitute_variables(mebibyte, {{"amount", "1"}}), mebibyte);
}

}  // namespace
}  // namespace quorvane::utils
