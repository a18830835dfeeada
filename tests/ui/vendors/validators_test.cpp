// The vendor screen's field checks and the reading of page values into fields and ids.
#include "ui/vendors/utils/validators.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ui/vendors/utils/vendor_fields.h"
#include "utils/page_values.h"

namespace quorvane::ui::vendors {
namespace {

using Strings = std::vector<std::string>;

// One table row. Fields a row doesn't set stay unset, which is a different input from an empty
// string. `errors` is compared as a whole list, so wording, number and order all count, and an
// empty list also means `valid` must be true.
struct ValidationCase {
  const char* what;
  VendorFields data;
  Strings errors;
};

// The last row fixes the order: name, institution, transit, account, e-mail. A failed rule does
// not stop the later ones.
TEST(VendorValidation, RulesRunTogetherAndReportInRuleOrder) {
  // These texts are expected when some but not all of the three bank numbers are given. An empty
  // string counts as not given, while a single blank counts as given and goes on to the digit
  // checks.
  const std::string required_i = "Institution number is required when any bank details are provided.";
  const std::string required_t = "Transit number is required when any bank details are provided.";
  const std::string required_a = "Account number is required when any bank details are provided.";
  // The limits are tested from both sides. "@example.org" is 12 characters, so 242 + 12 = 254
  // passes and 243 + 12 = 255 fails. Separators don't count as digits: "12-345" is six characters
  // but five digits, and "1234 5678 9012" is 14 characters but 12 digits.
  const ValidationCase cases[] = {
      {"empty map", {}, {"Vendor name is required."}},
      {"empty name", {.name = ""}, {"Vendor name is required."}},
      {"name alone", {.name = "Acme"}, {}},
      {"blank name is given", {.name = "   "}, {}},
      {"account alone: the others are missing, the account is not judged",
       {.name = "Acme", .account_number = "not a number"},
       {required_i, required_t}},
      {"empty bank numbers are not given", {.name = "Acme", .institution_number = "", .transit_number = "1"},
       {required_i, required_a}},
      {"three blank numbers are judged",
       {.name = "Acme", .institution_number = " ", .transit_number = " ", .account_number = " "},
       {"Institution number must be 1-3 digits", "Transit number must be 1-5 digits",
        "Account number must contain only numbers"}},
      {"zero institution", {.name = "A", .institution_number = "000", .transit_number = "1", .account_number = "1"},
       {"Institution number must be between 1 and 999"}},
      {"hyphenated transit and spaced 12-digit account pass",
       {.name = "A", .institution_number = "004", .transit_number = "12-345", .account_number = "1234 5678 9012"},
       {}},
      {"13-digit account",
       {.name = "A", .institution_number = "4", .transit_number = "1", .account_number = "1234567890123"},
       {"Account number must be 1-12 digits"}},
      {"e-mail without a full stop", {.name = "A", .email = "a@b"}, {"Invalid email address."}},
      {"e-mail of blanks", {.name = "A", .email = "  "}, {"Invalid email address."}},
      {"e-mail lacking both, one message", {.name = "A", .email = "ab"}, {"Invalid email address."}},
      {"both characters in any order pass", {.name = "A", .email = "a.b@c"}, {}},
      {"254-octet e-mail passes", {.name = "A", .email = std::string(242, 'a') + "@example.org"}, {}},
      {"255-octet e-mail", {.name = "A", .email = std::string(243, 'a') + "@example.org"}, {"Invalid email address."}},
      {"1,000-character e-mail", {.name = "A", .email = std::string(988, 'a') + "@example.org"},
       {"Invalid email address."}},
      {"empty e-mail is not checked", {.name = "A", .email = ""}, {}},
      {"contact and notes are never checked", {.name = "A", .contact_name = "", .notes = "@"}, {}},
      {"every rule at once",
       {.email = "x", .institution_number = "abcd", .transit_number = "123456", .account_number = "12a"},
       {"Vendor name is required.", "Institution number must be 1-3 digits", "Transit number must be 1-5 digits",
        "Account number must contain only numbers", "Invalid email address."}},
  };
  for (const auto& c : cases) {
    // All rows share the same two checks, so the trace tells which row failed.
    SCOPED_TRACE(c.what);
    auto result = validate_vendor_data(c.data);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.valid, c.errors.empty());
  }
}

TEST(VendorPageValues, FieldsKeepTextTurnNumbersToTextAndRefuseOtherKinds) {
  // The extra "id" key is ignored, not refused. Null and a missing key both end as an unset field.
  auto fields = vendor_fields_from_page(
      Json{{"name", " Acme "}, {"email", nullptr}, {"institution_number", 4}, {"account_number", 12.5}, {"id", 3}});
  EXPECT_EQ(fields.name, " Acme ");
  EXPECT_EQ(fields.email, std::nullopt);
  EXPECT_EQ(fields.contact_name, std::nullopt);
  EXPECT_EQ(fields.institution_number, "4");
  EXPECT_EQ(fields.account_number, "12.5");
  // Empty text stays an empty string and does not become unset.
  EXPECT_EQ(vendor_fields_from_page(Json{{"notes", ""}}).notes, "");

  EXPECT_THROW((void)vendor_fields_from_page(nullptr), std::invalid_argument);
  EXPECT_THROW((void)vendor_fields_from_page(Json::array({"Acme"})), std::invalid_argument);
  // Numbers turn into text, but a flag in a text field throws.
  EXPECT_THROW((void)vendor_fields_from_page(Json{{"name", true}}), std::invalid_argument);
  EXPECT_THROW((void)vendor_fields_from_page(Json{{"notes", Json::array()}}), std::invalid_argument);
}

// An id that can match no row gives nullopt; only arrays and objects throw.
TEST(VendorPageValues, IdsMatchAsTheStoreComparesThemAndFlagsAreNoIds) {
  // `row` and `text` are checked apart because they can differ: 7.0 finds row 7 but prints as
  // "7.0".
  struct IdCase {
    Json id;
    std::optional<std::int64_t> row;
    const char* text;
  };
  // The twenty-digit text is beyond the 64-bit range and must give no row, not a wrapped or
  // clamped number. True must not pass as row 1, nor false as row 0.
  const IdCase cases[] = {
      {7, 7, "7"},
      {7.0, 7, "7.0"},
      {7.5, std::nullopt, "7.5"},
      {"7", 7, "7"},
      {"-3", -3, "-3"},
      {" 7", 7, " 7"},  // as the store matches it
      {"abc", std::nullopt, "abc"},
      {"99999999999999999999", std::nullopt, "99999999999999999999"},
      {true, std::nullopt, "True"},
      {false, std::nullopt, "False"},
      {nullptr, std::nullopt, "None"},
  };
  for (const auto& c : cases) {
    // The dump keeps the quotes of strings, so the number 7 and the text "7" can be told apart in
    // a failure.
    SCOPED_TRACE(c.id.dump());
    EXPECT_EQ(vendor_row_id(c.id), c.row);
    EXPECT_EQ(utils::page::text_form(c.id), c.text);  // as the messages print it
  }
  EXPECT_THROW((void)vendor_row_id(Json::array({1})), std::invalid_argument);
  EXPECT_THROW((void)vendor_row_id(Json::object()), std::invalid_argument);
}

}  // namespace
}  // namespace quorvane::ui::vendors
