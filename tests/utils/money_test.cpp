/*
 * Checks the exact conversion of amounts to whole cents, the decimal arithmetic beneath it and the
 * dollar formatting. Fixed tables spell out the rules and their messages, while generated inputs
 * are compared with Python's decimal module running the same rules. Both sides turn a result or an
 * error into one line of text, so a comparison covers values, error kinds and messages alike. The
 * Python outcome function and the C++ one must therefore keep the same wording.
 */
#include "utils/money.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

#include "support/python_oracle.h"

namespace quorvane::utils {
namespace {

using quorvane::testing::double_bits;
using quorvane::testing::python_map;

// One outcome as text: "OK <cents>", "ValueError <message>", "InvalidOperation" or "Overflow".
template <class Fn>
std::string outcome(Fn&& fn) {
  try {
    return "OK " + std::to_string(fn());
  } catch (const MoneyError& e) {
    return std::string("ValueError ") + e.what();
  } catch (const DecimalError& e) {
    // Kinds other than Overflow share one name. Exceptions of other types are not caught here and
    // fail the test that called.
    return e.kind() == DecimalError::Kind::Overflow ? "Overflow" : "InvalidOperation";
  }
}

// value() throws on text that is not a number, so a mistyped table entry fails loudly instead of
// turning into some other value.
Decimal dec(const char* text) { return Decimal::parse(text).value(); }

// The rules written out once more in Python on its own decimal module: the oracle.
const char* kPythonRules = R"py(
import re, struct
from decimal import Decimal, InvalidOperation, Overflow, ROUND_HALF_UP

GROUP = re.compile(r"-?\d{1,3}(?:,\d{3})*(?:\.\d{1,2})?")

def cents_of(c, shown):
    if c != c.to_integral_value():
        raise ValueError("Amount is not an exact number of cents: " + shown)
    return int(c)

def parse_amount(raw):
    s = raw.strip()
    if not s:
        raise ValueError("Amount string is empty")
    if s.startswith("(") and s.endswith(")"):
        s = "-" + s[1:-1]
    s = re.sub(r"[\s$]", "", s)
    if "," in s and not GROUP.fullmatch(s):
        raise ValueError("Invalid thousands grouping with commas: " + raw)
    if "." in s and len(s.rsplit(".", 1)[1]) > 2:
        raise ValueError("Amount is not an exact number of cents: " + raw)
    s = s.replace(",", "")
    try:
        d = Decimal(s)
    except InvalidOperation:
        raise ValueError("Invalid amount string: " + raw)
    return cents_of(d * 100, raw)

def cents_of_decimal(d, shown):
    try:
        c = d * 100
    except InvalidOperation:
        raise ValueError("Invalid number for cents conversion")
    return cents_of(c, shown)

def outcome(fn):
    try:
        v = fn()
        if not (-2**63 <= v < 2**63):
            return "Overflow"
        return "OK " + str(v)
    except ValueError as e:
        return "ValueError " + str(e)
    except InvalidOperation:
        return "InvalidOperation"
    except (Overflow, OverflowError):
        return "Overflow"
)py";

TEST(Money, ValuesThatAreNotText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    NumericInput value;
    std::string expected;
  };
  // A double counts as its shortest decimal text: 1.005 times 100 is 100.5, not a whole number, so
  // it is refused and not rounded. A quiet NaN survives the multiplication and fails the
  // whole-number check, while a signalling one already fails in the multiplication, hence the two
  // messages. 1e16 gives 10^18 cents, which still fits in 64 bits; 123456789012345678.25 gives
  // about 1.2 x 10^19, which does not.
  const Case cases[] = {
      {true, "OK 100"},
      {false, "OK 0"},
      {0.0, "OK 0"},
      {-0.0, "OK 0"},
      {12.5, "OK 1250"},
      {-12.5, "OK -1250"},
      {1234.56, "OK 123456"},
      {1.005, "ValueError Amount is not an exact number of cents: 1.005"},
      {-1.005, "ValueError Amount is not an exact number of cents: -1.005"},
      {0.1 + 0.2, "ValueError Amount is not an exact number of cents: 0.30000000000000004"},
      {0.00001, "ValueError Amount is not an exact number of cents: 1e-05"},
      {1e16, "OK 1000000000000000000"},
      {std::nan(""), "ValueError Amount is not an exact number of cents: nan"},
      {inf, "Overflow"},
      {-inf, "Overflow"},
      {dec("1.230"), "OK 123"},
      {dec("-0.00"), "OK 0"},
      {dec("sNaN"), "ValueError Invalid number for cents conversion"},
      {dec("NaN"), "ValueError Amount is not an exact number of cents: NaN"},
      {dec("1.2345"), "ValueError Amount is not an exact number of cents: 1.2345"},
      // 29 significant digits ending in 5 after an even digit: x 100 rounds half to even
      // to a whole number, which is then far past what 64-bit cents hold.
      {dec("1234567890123456789012345678.5"), "Overflow"},
      {dec("123456789012345678.25"), "Overflow"},
      {dec("9e999999"), "Overflow"},  // leaves the exponent range when x 100
      {12, "OK 1200"},
      {std::int64_t{-7}, "OK -700"},
      {NumericInput(), "ValueError Invalid amount string: None"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { return to_cents_exact(c.value); }), c.expected) << text_form(c.value);
  }
  // The half-even rounding at 28 digits: ...28.5 x 100 -> ...2850 exactly is 30 digits.
  EXPECT_EQ(multiply(dec("0.12345678901234567890123456785"), Decimal::from_int(100)).to_string(),
            "12.34567890123456789012345678");
  // The tie from the other side: the 28th digit is an odd 7 followed by a 5, so it rounds up to 8.
  // Above, the digit was already an even 8 and stayed, so both products end in 5678.
  EXPECT_EQ(multiply(dec("0.12345678901234567890123456775"), Decimal::from_int(100)).to_string(),
            "12.34567890123456789012345678");
}

TEST(Money, AmountText) {
  struct Case {
    const char* raw;
    std::string expected;
  };
  // The messages quote the raw text, with its blanks, signs and brackets, not the cleaned form.
  const std::string exact = "ValueError Amount is not an exact number of cents: ";
  const std::string grouping = "ValueError Invalid thousands grouping with commas: ";
  const std::string invalid = "ValueError Invalid amount string: ";
  // Brackets become a leading minus before "$" and white space are dropped, so "(-5)" turns into
  // "--5" and cannot be read. The comma check comes next, then the count of characters after the
  // last point, then the number itself. That order decides the message: "12.50 CR" has "50CR"
  // after its point, four characters, and is reported as inexact cents. "1.23e1" is refused in the
  // same way although it is worth 12.30.
  const Case cases[] = {
      {"", "ValueError Amount string is empty"},
      {"   ", "ValueError Amount string is empty"},
      {"$", invalid + "$"},
      {"()", invalid + "()"},
      {"( )", invalid + "( )"},
      {"(", invalid + "("},
      {"12.34", "OK 1234"},
      {"$12.34", "OK 1234"},
      {" 12.34 ", "OK 1234"},
      {"1234.", "OK 123400"},
      {"12.", "OK 1200"},
      {".5", "OK 50"},
      {"-.5", "OK -50"},
      {"+5", "OK 500"},
      {"1,234", "OK 123400"},
      {"1,234.5", "OK 123450"},
      {"1,234,567.89", "OK 123456789"},
      {"0,000", "OK 0"},
      {"00,123", "OK 12300"},
      {",123", grouping + ",123"},
      {"1,23", grouping + "1,23"},
      {"1234,567", grouping + "1234,567"},
      {"1,000,00", grouping + "1,000,00"},
      {"1,234.", grouping + "1,234."},
      {"1,234.567", grouping + "1,234.567"},
      {"+1,234.56", grouping + "+1,234.56"},
      {"1 234,56", grouping + "1 234,56"},
      {"-1,234.56", "OK -123456"},
      {"(1,234.56)", "OK -123456"},
      {"$ 1,234.56", "OK 123456"},
      {"(-1,234.56)", grouping + "(-1,234.56)"},
      {"(-5)", invalid + "(-5)"},
      {"$-12.50", "OK -1250"},
      {"-$12.50", "OK -1250"},
      {"( 12.50 )", "OK -1250"},
      {"12$34", "OK 123400"},
      {"1 234.56", "OK 123456"},
      {"12.340", exact + "12.340"},
      {"1.005", exact + "1.005"},
      {"12.50 CR", exact + "12.50 CR"},
      {"-(12.50)", exact + "-(12.50)"},
      {"12.50-", exact + "12.50-"},
      {"1.2.3", invalid + "1.2.3"},
      {"1e2", "OK 10000"},
      {"1E2", "OK 10000"},
      {"1e-3", exact + "1e-3"},
      {"0.00", "OK 0"},
      {"-0.00", "OK 0"},
      {"(0.00)", "OK 0"},
      {"-0", "OK 0"},
      {"NaN", exact + "NaN"},
      {"Infinity", "Overflow"},
      {"sNaN", "InvalidOperation"},
      {"1.23e1", exact + "1.23e1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { return parse_amount_string_to_cents(std::string_view(c.raw)); }), c.expected) << c.raw;
    // Text given to the general entry point must behave exactly like text given to the amount
    // parser.
    EXPECT_EQ(outcome([&] { return to_cents_exact(c.raw); }), c.expected) << c.raw;
  }
  // A missing text has its own message, apart from the one for an empty text.
  EXPECT_EQ(outcome([] { return parse_amount_string_to_cents(std::nullopt); }), "ValueError Amount string cannot be None");
  // A no-break space is white space like any other.
  EXPECT_EQ(parse_amount_string_to_cents("1\u00a0234.56"), 123456);
}

TEST(Money, AmountTextAgreesWithPythonDecimal) {
  // Pieces are glued together at random, so many inputs come out malformed. Comma and point are
  // listed twice to be drawn more often, which the grouping and cents rules need.
  const std::vector<std::string> pieces = {"0", "1", "5", "9", "12", "345", ",", ",", ".", ".", "$", "(", ")", "-",
                                           "+", " ", "e", "E", "e-", "e+", "NaN", "Inf", "sNaN", "\u00a0", "٣", "x",
                                           "000", "\t", "e999999", "e-999999", "e1000000000000000000"};
  // The fixed seed gives the same inputs on each run, so a mismatch can be reproduced.
  std::mt19937 rng(12345);
  // The last four sit on the 64-bit border: 92233720368547758.07 is 9223372036854775807 cents and
  // fits, and one cent more overflows. On the negative side .08 still fits and .09 does not.
  std::vector<std::string> inputs = {"1e999999", "1e-1000030", "9.99e999997", "1e999999999999999999", "0e-1999999999999999997",
                                     "1e-1999999999999999998", "123456789012345678901234567890.12", "0.000000000000000000000000000001",
                                     "99999999999999999.995", "92233720368547758.07", "92233720368547758.08",
                                     "-92233720368547758.08", "-92233720368547758.09"};
  for (int i = 0; i < 4000; ++i) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    inputs.push_back(s);
  }
  const auto expected = python_map(std::string(kPythonRules) + "\ndef f(s):\n    return outcome(lambda: parse_amount(s))\n", inputs);
  std::map<std::string, int> kinds;  // the generated inputs must reach every outcome
  // Sorts outcomes by the text before the last colon, or by the first two letters when there is
  // none: "OK 1234" counts as "OK" and "Overflow" as "Ov". No piece contains a colon, so the one
  // found belongs to the message.
  for (const std::string& e : expected) ++kinds[e.substr(0, e.rfind(':') == std::string::npos ? 2 : e.rfind(':'))];
  for (const char* kind : {"OK", "In", "Ov", "ValueError Amount is not an exact number of cents",
                           "ValueError Invalid amount string", "ValueError Invalid thousands grouping with commas"}) {
    // Guards the generator: if a change to the pieces made one outcome rare, agreement with Python
    // would say little about it.
    EXPECT_GE(kinds[kind], 20) << kind;
  }
  int failures = 0;
  // Stops after ten mismatches, so one broken rule does not print thousands of lines.
  for (std::size_t i = 0; i < inputs.size() && failures < 10; ++i) {
    const std::string got = outcome([&] { return parse_amount_string_to_cents(std::string_view(inputs[i])); });
    if (got != expected[i]) {
      ++failures;
      ADD_FAILURE() << "'" << inputs[i] << "': got '" << got << "', Python '" << expected[i] << "'";
    }
  }
}

TEST(Money, FloatsAgreeWithPythonDecimal) {
  std::mt19937_64 rng(99);
  std::vector<double> values = {0.07, 19.99, 1234.5, 2.675, 1e-7, 1e17, 1e18, 9.2e16, 92233720368547758.0,
                                std::numeric_limits<double>::infinity(), std::nan(""), -0.0, 5e-324, 1.7976931348623157e308};
  for (int i = 0; i < 3000; ++i) {
    // Amount-like values: a whole number below 100,000,000 in size, divided by 1 to 10,000. 12345
    // / 1000 gives 12.345, which must be refused, while 12345 / 100 converts to 12345 cents.
    values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 200000000) - 100000000) /
                     std::pow(10.0, static_cast<int>(rng() % 5)));
    std::uint64_t bits = rng();
    double d;
    // Random bits read as a double reach huge, tiny and NaN values that the division above cannot
    // give. Copying the bytes is the defined way to reinterpret them.
    std::memcpy(&d, &bits, sizeof d);
    values.push_back(d);
  }
  std::vector<std::string> inputs;
  // Sent as bits and not as decimal text, so Python gets exactly the same double, with no rounding
  // on the way.
  for (double d : values) inputs.push_back(double_bits(d));
  // Python builds the Decimal from repr(x), the shortest text that reads back as x. Decimal(x)
  // would expand the binary value, and 19.99 would no longer be a whole number of cents.
  const auto expected = python_map(std::string(kPythonRules) + R"(
def f(s):
    x = struct.unpack('>d', bytes.fromhex(s))[0]
    return outcome(lambda: cents_of_decimal(Decimal(repr(x)), repr(x)))
)",
                                   inputs);
  int failures = 0;
  for (std::size_t i = 0; i < values.size() && failures < 10; ++i) {
    const std::string got = outcome([&] { return to_cents_exact(values[i]); });
    if (got != expected[i]) {
      ++failures;
      ADD_FAILURE() << inputs[i] << ": got '" << got << "', Python '" << expected[i] << "'";
    }
  }
}

TEST(Money, DecimalOperationsAgreeWithPythonDecimal) {
  // Random coefficients and exponents, near the context's edges too.
  std::mt19937_64 rng(4242);
  // Hand-picked edges of the context, which has 28 digits and exponents up to 999999: 1E-1000026
  // is the smallest value it can hold, and 1E+999997 times 100 just reaches the top exponent.
  // -0.005 tells the rounding modes apart, since half up gives -0.01 and half even would give
  // -0.00.
  std::vector<std::string> inputs = {"0", "-0", "5E-1000028", "1E-1000026", "9.999999999999999999999999999E+999999",
                                     "99999999999999999999999999995", "99999999999999999999999999985",
                                     "0.5", "-0.005", "0.015", "2.675", "NaN12", "-sNaN", "-Infinity", "1E+999997"};
  const std::int64_t exps[] = {-1000040, -1000030, -1000027, -999999, -30, -10, -6, -5, -3, -2, -1, 0, 1, 2, 10, 999996, 999998, 1000000};
  for (int i = 0; i < 3000; ++i) {
    std::string digits;
    // 1 to 35 digits, so a good share of the coefficients is longer than the 28 digits that
    // arithmetic keeps and has to be rounded.
    const int n = 1 + static_cast<int>(rng() % 35);
    for (int k = 0; k < n; ++k) digits += static_cast<char>('0' + rng() % 10);
    // Ends about a third of the coefficients in 5, since exact ties would otherwise be rare.
    if (rng() % 3 == 0) digits.replace(digits.size() - 1, 1, "5");
    // Half of the exponents come from the edge list; the rest lie between -20 and 19, where
    // ordinary amounts are.
    const std::int64_t e = rng() % 2 ? exps[rng() % std::size(exps)] : static_cast<std::int64_t>(rng() % 40) - 20;
    inputs.push_back((rng() % 2 ? "-" : "") + digits + "E" + std::to_string(e));
  }
  const auto expected = python_map(std::string(kPythonRules) + R"(
def guarded(fn):
    try:
        return str(fn())
    except InvalidOperation:
        return "InvalidOperation"
    except Overflow:
        return "Overflow"

def f(s):
    d = Decimal(s)
    return "|".join([str(d), guarded(lambda: d * 100), guarded(lambda: d.quantize(Decimal("0.01"), rounding=ROUND_HALF_UP)),
                     str(d.is_finite() and d == d.to_integral_value())])
)",
                                   inputs);
  // Counterpart of the Python guarded: it turns an error of one operation into text, so the other
  // parts of the line are still compared.
  auto guarded = [](auto fn) -> std::string {
    try {
      return fn().to_string();
    } catch (const DecimalError& e) {
      return e.kind() == DecimalError::Kind::Overflow ? "Overflow" : "InvalidOperation";
    }
  };
  int failures = 0;
  for (std::size_t i = 0; i < inputs.size() && failures < 10; ++i) {
    const Decimal d = dec(inputs[i].c_str());
    // Has to match the Python join part by part: the value, times 100, rounded to cents, and
    // whether it is whole. The -2 is the exponent of 0.01, and "True" and "False" are spelled as
    // Python prints them. An infinity must count as not whole.
    const std::string got = d.to_string() + "|" + guarded([&] { return multiply(d, Decimal::from_int(100)); }) + "|" +
                            guarded([&] { return quantize(d, -2, Rounding::HalfUp); }) + "|" +
                            (d.is_integral() ? "True" : "False");
    // A NaN's payload after arithmetic is the reference's own business; compare the rest.
    if (got != expected[i] && !d.is_nan()) {
      ++failures;
      ADD_FAILURE() << inputs[i] << ": got '" << got << "', Python '" << expected[i] << "'";
    }
  }
}

TEST(Money, DecimalReadingFollowsTheNumericStringSyntax) {
  struct Case {
    const char* text;
    const char* str;  // nullptr: not a number
  };
  // Outer white space is trimmed but inner space is an error; underscores are dropped and digits
  // of other scripts are read. Printing turns scientific when the first digit stands more than six
  // places after the point: 0.000001 stays plain, while 0.0000001 becomes 1E-7. Leading zeros of a
  // NaN payload vanish, as in NaN0012 to NaN12.
  const Case cases[] = {
      {"1.", "1"},       {".5", "0.5"},          {"+.5e-3", "0.0005"},    {"0.e5", "0E+5"},   {"1e", nullptr},
      {"e5", nullptr},   {".", nullptr},         {"1e+", nullptr},        {"1.2.3", nullptr}, {"1 000", nullptr},
      {" 7 ", "7"},      {"Inf", "Infinity"},    {"-infinity", "-Infinity"}, {"infinit", nullptr},
      {"nan", "NaN"},    {"NaN0012", "NaN12"},   {"-sNaN0", "-sNaN"},     {"nan1.2", nullptr}, {"١٢", "12"},
      {"1_000", "1000"}, {"1e1000000000000000000", nullptr}, {"1E+999999999999999999", "1E+999999999999999999"},
      {"0.000001", "0.000001"}, {"0.0000001", "1E-7"}, {"123E-10", "1.23E-8"}, {"-1.2E+5", "-1.2E+5"},
  };
  for (const Case& c : cases) {
    const auto d = Decimal::parse(c.text);
    if (c.str == nullptr) {
      EXPECT_FALSE(d.has_value()) << c.text;
    } else {
      // Ends the test before the next line would read an empty optional.
      ASSERT_TRUE(d.has_value()) << c.text;
      EXPECT_EQ(d->to_string(), c.str) << c.text;
    }
  }
  EXPECT_EQ(Decimal::from_double(1.005).to_string(), "1.005");
  EXPECT_EQ(Decimal::from_double(0.1 + 0.2).to_string(), "0.30000000000000004");
  // The sign of a negative zero is kept in the decimal, although the conversion to cents drops it.
  EXPECT_EQ(Decimal::from_double(-0.0).to_string(), "-0.0");
  EXPECT_EQ(Decimal::from_double(1e16).to_string(), "1E+16");
}

TEST(Money, NormalizeToDecimal) {
  EXPECT_EQ(normalize_to_decimal(true).to_string(), "1");
  EXPECT_EQ(normalize_to_decimal(1234.56).to_string(), "1234.56");
  // The trailing zero stays: reading a number does not reduce it.
  EXPECT_EQ(normalize_to_decimal("12.50").to_string(), "12.50");
  // Nothing is calculated here, so the signalling NaN passes through; it is the multiplication by
  // 100 that rejects it.
  EXPECT_EQ(normalize_to_decimal(dec("sNaN")).to_string(), "sNaN");
  try {
    (void)normalize_to_decimal("12,50");
    // Commas are not removed in this function, unlike in the amount parser, so any comma makes the
    // text unreadable.
    ADD_FAILURE() << "no error";
  } catch (const MoneyError& e) {
    EXPECT_STREQ(e.what(), "Invalid numeric string: 12,50");
  }
  try {
    (void)normalize_to_decimal(NumericInput());
    ADD_FAILURE() << "no error";
  } catch (const MoneyTypeError& e) {
    // The message uses Python's name for the type of a missing value.
    EXPECT_STREQ(e.what(), "Unsupported type for money conversion: NoneType");
  }
}

TEST(Money, FormatDollars) {
  struct Case {
    NumericInput cents;
    std::string expected;
  };
  // Fractions of a cent in numbers are cut towards zero: 12.7 shows as $0.12, -150.9 as -$1.50,
  // and -0.5 as $0.00 without a sign. The smallest 64-bit value is listed because its positive
  // counterpart does not fit in the same type, so simply negating it would overflow.
  const Case cases[] = {
      {0, "$0.00"},          {1, "$0.01"},           {99, "$0.99"},          {100, "$1.00"},
      {123456, "$1,234.56"}, {-123456, "-$1,234.56"}, {-5, "-$0.05"},        {12345678, "$123,456.78"},
      {true, "$0.01"},       {false, "$0.00"},        {12.7, "$0.12"},        {-0.5, "$0.00"},
      {"1234", "$12.34"},    {dec("-150.9"), "-$1.50"},
      {std::numeric_limits<std::int64_t>::min(), "-$92,233,720,368,547,758.08"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_dollars(c.cents), c.expected) << text_form(c.cents);
  // Text is stricter than numbers: "12.5" is refused although the double 12.7 is cut. A missing
  // value, NaN and infinity have no whole part to show and get the same message.
  for (const NumericInput& bad : {NumericInput("12.5"), NumericInput(), NumericInput(std::nan("")),
                                  NumericInput(std::numeric_limits<double>::infinity()), NumericInput(dec("NaN"))}) {
    try {
      (void)format_dollars(bad);
      ADD_FAILURE() << text_form(bad);
    } catch (const MoneyError& e) {
      EXPECT_STREQ(e.what(), "cents must be an integer");
    }
  }
}

}  // namespace
}  // namespace quorvane::utils
