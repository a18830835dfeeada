// The readings of page values: true-like, text form, integer, row id and stored setting
// text, as one table, and checked against the interpreter whose rules they follow.
#include "utils/page_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "support/test_env.h"

namespace quorvane::utils::page {
namespace {

using quorvane::testing::kPython;
using quorvane::testing::run_command;
using quorvane::testing::TempDir;
using quorvane::testing::write_file;

// What int_form makes of a value: its digits, or the kind of refusal.
std::string int_outcome(const Json& value, Flags flags) {
  // The two exception types are siblings, so neither handler hides the other. Any other exception
  // escapes and fails the calling test.
  try {
    return std::to_string(int_form(value, flags));
  } catch (const std::out_of_range&) {
    return "too large";
  } catch (const std::invalid_argument&) {
    return "refused";
  }
}

TEST(PageValues, EachValueReadEveryWay) {
  struct Case {
    Json value;
    bool truthy;
    std::string text;         // text_form
    std::string number;       // int_form, a flag taken as 0/1
    std::string port;         // int_form, a flag refused
    // Empty when the value names no row. This reading differs from int_form both ways: "2.0" is
    // row 2 though int_form refuses it, and -2.9 is no row though int_form cuts it to -2.
    std::optional<std::int64_t> row;
    std::string stored;       // stored_form
  };
  // The form of a text is judged before its size: 9223372036854775808 is one past the largest
  // signed 64-bit value and is too large, while the longer number ending in x is refused. Null and
  // flags are where the text and stored forms part: null is "None" against an empty string, true
  // is "True" against "true".
  const Case cases[] = {
      {"text", true, "text", "refused", "refused", {}, "text"},
      {"", false, "", "refused", "refused", {}, ""},
      {" 2", true, " 2", "2", "2", 2, " 2"},
      {" +25 ", true, " +25 ", "25", "25", 25, " +25 "},
      {"2.0", true, "2.0", "refused", "refused", 2, "2.0"},
      {"2e0", true, "2e0", "refused", "refused", 2, "2e0"},
      {"1_000", true, "1_000", "1000", "1000", {}, "1_000"},
      {"0x2", true, "0x2", "refused", "refused", {}, "0x2"},
      {"\u0663", true, "\u0663", "3", "3", {}, "\u0663"},  // an Arabic-Indic three: int() reads it, SQLite does not
      {"9223372036854775808", true, "9223372036854775808", "too large", "too large", {}, "9223372036854775808"},
      {"99999999999999999999x", true, "99999999999999999999x", "refused", "refused", {}, "99999999999999999999x"},
      {25, true, "25", "25", "25", 25, "25"},
      {0, false, "0", "0", "0", 0, "0"},
      {12.0, true, "12.0", "12", "12", 12, "12.0"},
      {-2.9, true, "-2.9", "-2", "-2", {}, "-2.9"},
      {0.0, false, "0.0", "0", "0", 0, "0.0"},
      {1e19, true, "1e+19", "too large", "too large", {}, "1e+19"},
      {true, true, "True", "1", "refused", {}, "true"},
      {false, false, "False", "0", "refused", {}, "false"},
      {nullptr, false, "None", "refused", "refused", {}, ""},
      {Json::array({"a", 1}), true, "['a', 1]", "refused", "refused", {}, "['a', 1]"},
      {Json::array(), false, "[]", "refused", "refused", {}, "[]"},
      {Json::object(), false, "{}", "refused", "refused", {}, "{}"},
      {Json::binary({}), false, Json(Json::binary({})).dump(), "refused", "refused", {}, Json(Json::binary({})).dump()},
  };
  for (const auto& c : cases) {
    // Names the value in a failure of any of the six readings below.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(truthy(c.value), c.truthy);
    EXPECT_EQ(text_form(c.value), c.text);
    EXPECT_EQ(int_outcome(c.value, Flags::AsNumber), c.number);
    EXPECT_EQ(int_outcome(c.value, Flags::Refused), c.port);
    EXPECT_EQ(row_id(c.value), c.row);
    EXPECT_EQ(stored_form(c.value), c.stored);
  }
}

TEST(PageValues, ARefusedFlagSaysWhatItIs) {
  // The exception is caught by hand because its message is checked too; FAIL covers the case where
  // nothing is thrown.
  try {
    (void)int_form(true, Flags::Refused);
    FAIL() << "a flag was read as a number";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "int() argument must be a string, a bytes-like object or a real number, not 'bool'");
  }
}

TEST(PageValues, TruthyIsFalseOnlyForEmptyAndZeroValues) {
  for (const char* text : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"}) {
    EXPECT_FALSE(truthy(Json::parse(text))) << text;
  }
  // Text counts by its length and a container by its elements, not by what they say: "0" and
  // "false" in quotes are true, and so are a list holding only 0 and an object holding only null.
  for (const char* text : {"true", "1", "-1", "0.5", "\"0\"", "\"false\"", "\" \"", "[0]", "{\"a\":null}",
                           "18446744073709551615"}) {
    EXPECT_TRUE(truthy(Json::parse(text))) << text;
  }
}

TEST(PageValues, TextFormFollowsThePrintedFormOfEachKind) {
  // Floats change notation at both ends: 0.0001 stays plain but 1e-05 does not, and 1e16 prints as
  // 1e+16. Text standing alone is bare, but inside a list it is quoted, in double quotes when it
  // holds only an apostrophe, and in single quotes with the apostrophe escaped when it holds both
  // kinds. In the raw strings the JSON parser turns \t into a real tab, and the expected text has
  // a backslash and a t again.
  const std::vector<std::pair<Json, std::string>> cases = {
      {"plain text", "plain text"},
      {nullptr, "None"},
      {true, "True"},
      {false, "False"},
      {42, "42"},
      {-7, "-7"},
      {Json::parse("18446744073709551615"), "18446744073709551615"},
      {12.0, "12.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {123456789012345.0, "123456789012345.0"},
      {-0.0, "-0.0"},
      {Json::parse(R"(["a", 1, null, true, 2.5, "it's"])"), R"(['a', 1, None, True, 2.5, "it's"])"},
      {Json::parse(R"({"k": "v", "n": {"x": []}})"), "{'k': 'v', 'n': {'x': []}}"},
      {Json::parse(R"(["tab\there", "back\\slash", "both ' and \""])"),
       R"(['tab\there', 'back\\slash', 'both \' and "'])"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(text_form(value), text) << value.dump();
}

TEST(PageValues, FloatTextMatchesTheInterpreterOnManyValues) {
  // The fixed values sit at the edges: 9999999999999998.0 is the last double below 1e16, where the
  // notation changes, 5e-324 is the smallest positive double, and 0.1 + 0.2 needs 17 digits to be
  // told from 0.3.
  std::vector<double> values = {0.0, -0.0, 1.0, 0.5, 1.0 / 3.0, 2.0 / 3.0, 100.0, 1e15, 9999999999999998.0, 1e16,
                                1e17, 1e22, 1e-4, 1e-5, 123.456, 5e-324, std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(), 0.1 + 0.2, 1234.5e10, -98765.4321};
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  // Exponents from -30 to 30 bring in both the plain and the exponent notation.
  for (int i = 0; i < 1500; ++i) values.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
  // Rounding to a whole number and then dividing by 100 leaves at most two decimals: 1.2345678
  // becomes 123457 and then 1234.57.
  for (int i = 0; i < 500; ++i) values.push_back(std::round(mantissa(rng) * 100000.0) / 100.0);  // money-like

  TempDir dir;
  std::ostringstream hex_lines;
  for (double v : values) {
    char buffer[64];
    // Hexadecimal floats carry the exact bits to Python, so a difference can only come from the
    // printing, not from reading a rounded decimal.
    std::snprintf(buffer, sizeof buffer, "%a\n", v);
    hex_lines << buffer;
  }
  write_file(dir.path() / "values.txt", hex_lines.str());
  write_file(dir.path() / "repr.py",
             "import sys\nfor line in open(sys.argv[1]):\n    print(repr(float.fromhex(line.strip())))\n");
  // One interpreter run handles the whole list, and its output is matched to the values by line
  // order.
  auto result = run_command(std::string(kPython) + " " + (dir.path() / "repr.py").string() + " " +
                            (dir.path() / "values.txt").string());
  ASSERT_EQ(result.status, 0);
  std::istringstream expected(result.output);
  std::size_t checked = 0;
  for (double v : values) {
    std::string line;
    // A missing line stops the test, since the values after it would have nothing to be compared
    // with.
    ASSERT_TRUE(std::getline(expected, line));
    EXPECT_EQ(text_form(Json(v)), line) << std::hexfloat << v;
    ++checked;
  }
  EXPECT_EQ(checked, values.size());
}

TEST(PageValues, IntFormReadsIntegersFromEveryKindThatHasOne) {
  // Floats are cut toward zero, so -3.99 gives -3 and not -4. The lowest 64-bit value has no
  // positive counterpart, so reading the digits as a signed number and negating afterwards would
  // overflow. The literal before 12 is split because a hex escape would otherwise take in the
  // digits that follow.
  const std::vector<std::pair<Json, std::int64_t>> cases = {
      {7, 7},
      {true, 1},
      {false, 0},
      {3.99, 3},
      {-3.99, -3},
      {"42", 42},
      {"  -17\n", -17},
      {"+5", 5},
      {"007", 7},
      {"1_000_000", 1000000},
      {"\xc2\xa0" "12\xe3\x80\x80", 12},  // no-break space and ideographic space
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  // No flag choice is passed, so this also fixes the default: true and false read as 1 and 0.
  for (const auto& [value, number] : cases) EXPECT_EQ(int_form(value), number) << value.dump();
}

TEST(PageValues, IntFormRefusesWithTheReason) {
  // Underscores are accepted only singly between digits, and a sign must touch its number. The
  // control character 0x1c is not stripped as space and appears escaped in the message. In the
  // long case the opening quote counts toward the 200 characters, which leaves 199 letters and no
  // closing quote.
  const std::vector<std::pair<Json, std::string>> refused = {
      {"abc", "invalid literal for int() with base 10: 'abc'"},
      {"", "invalid literal for int() with base 10: ''"},
      {"1.5", "invalid literal for int() with base 10: '1.5'"},
      {"1 2", "invalid literal for int() with base 10: '1 2'"},
      {"_1", "invalid literal for int() with base 10: '_1'"},
      {"1__0", "invalid literal for int() with base 10: '1__0'"},
      {"1_", "invalid literal for int() with base 10: '1_'"},
      {"- 1", "invalid literal for int() with base 10: '- 1'"},
      {"\x1c" "5", "invalid literal for int() with base 10: '\\x1c5'"},
      {"it's", "invalid literal for int() with base 10: \"it's\""},
      // As Python: the literal's repr is cut at 200 characters.
      {std::string(300, 'x'), "invalid literal for int() with base 10: '" + std::string(199, 'x')},
      {nullptr, "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"},
      {Json::array({1}), "int() argument must be a string, a bytes-like object or a real number, not 'list'"},
      {Json::object(), "int() argument must be a string, a bytes-like object or a real number, not 'dict'"},
      {std::nan(""), "cannot convert float NaN to integer"},
      {std::numeric_limits<double>::infinity(), "cannot convert float infinity to integer"},
  };
  for (const auto& [value, reason] : refused) {
    // Only invalid_argument is caught, so a value wrongly reported as too large would also fail
    // here.
    try {
      (void)int_form(value);
      ADD_FAILURE() << "accepted " << value.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), reason) << value.dump();
    }
  }
  EXPECT_THROW((void)int_form("9223372036854775808"), std::out_of_range);
  EXPECT_THROW((void)int_form(1e19), std::out_of_range);
  // This is the largest unsigned 64-bit value; a plain cast to signed would turn it into -1
  // instead of refusing it.
  EXPECT_THROW((void)int_form(Json::parse("18446744073709551615")), std::out_of_range);
}

}  // namespace
}  // namespace quorvane::utils::page
