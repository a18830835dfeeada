// Money rules: amounts as whole cents, read exactly through decimal arithmetic in the
// General Decimal Arithmetic's default context (28 digits, half-even), never rounded to fit.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace quorvane::utils {

// ---- Errors --------------------------------------------------------------------------------

// A value error with one of the money rules' messages ("Amount string is empty", ...).
class MoneyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A value of a kind the money rules do not take ("Unsupported type for money conversion: ...").
class MoneyTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A signal of the decimal arithmetic itself: an invalid operation (a signalling NaN
// operand, an impossible quantize) or an overflow (a result past the exponent range, an
// infinity or a value past 64 bits turned into an integer). Never one of the messages above.
class DecimalError : public std::runtime_error {
 public:
  enum class Kind { InvalidOperation, Overflow };
  DecimalError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  [[nodiscard]] Kind kind() const { return kind_; }

 private:
  Kind kind_;  // which signal of the arithmetic this is
};

// ---- Exact decimal ---------------------------------------------------------------------------

enum class Rounding { HalfEven, HalfUp, Down };

// A number of the General Decimal Arithmetic: sign, coefficient, exponent, or one of the
// special values. Values are exact; only the operations below round, each as the default
// context does (precision 28, exponents -999999..999999, half-even unless told).
class Decimal {
 public:
  enum class Kind : std::uint8_t { Finite, Infinity, QuietNaN, SignalingNaN };

  Decimal() = default;  // 0

  // The numeric-string syntax, read exactly: optional sign, digits with at most one point
  // (at least one digit), optional exponent; "Inf", "Infinity", "NaN", "sNaN" with an
  // optional payload, in any letter case. Like Python's decimal module it also takes
  // white space around the number, decimal digits of any script and underscores (which
  // it ignores). nullopt when the text is not a number.
  static std::optional<Decimal> parse(std::string_view text);
  static Decimal from_int(std::int64_t value);
  // The double's shortest round-trip text, read exactly (1.005 -> 1.005, NaN -> NaN).
  static Decimal from_double(double value);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_negative() const { return negative_; }
  [[nodiscard]] bool is_finite() const { return kind_ == Kind::Finite; }
  [[nodiscard]] bool is_infinite() const { return kind_ == Kind::Infinity; }
  [[nodiscard]] bool is_nan() const { return kind_ == Kind::QuietNaN || kind_ == Kind::SignalingNaN; }
  [[nodiscard]] bool is_signaling() const { return kind_ == Kind::SignalingNaN; }
  [[nodiscard]] bool is_zero() const { return is_finite() && coefficient_ == "0"; }
  // Finite with no non-zero digit after the point. NaN and the infinities are not.
  [[nodiscard]] bool is_integral() const;

  // Digits without leading zeros ("0" for zero); a NaN's payload ("" for none).
  [[nodiscard]] const std::string& coefficient() const { return coefficient_; }
  [[nodiscard]] std::int64_t exponent() const { return exponent_; }

  // The scientific text form of str(): "12.50", "1E+2", "1E-7", "-0", "NaN", "-Infinity".
  [[nodiscard]] std::string to_string() const;

  // int(): the value cut toward zero. Throws DecimalError (Overflow) for an infinity or a
  // value past 64 bits, MoneyError for a NaN ("cannot convert NaN to integer").
  [[nodiscard]] std::int64_t to_integer() const;

  friend bool operator==(const Decimal&, const Decimal&) = default;  // same representation

 private:
  Kind kind_ = Kind::Finite;  // what the value is
  bool negative_ = false;     // sign; also kept for zeros, infinities and NaNs
  std::string coefficient_ = "0";  // ASCII digits, no leading zeros; NaN payload, may be ""
  std::int64_t exponent_ = 0;      // finite values only: value = coefficient x 10^exponent

  friend Decimal multiply(const Decimal& a, const Decimal& b);
  friend Decimal quantize(const Decimal& value, std::int64_t exponent, Rounding rounding);
  friend Decimal make_decimal(bool negative, std::string coefficient, std::int64_t exponent);
};

// a x b in the default context: the exact product rounded half-even to 28 digits.
// Throws DecimalError: InvalidOperation for a signalling NaN or infinity x 0, Overflow
// past the exponent range.
[[nodiscard]] Decimal multiply(const Decimal& a, const Decimal& b);
// The value with the given exponent (quantize(Decimal("1E<exponent>"))), rounded as told.
// Throws DecimalError (InvalidOperation) for an infinity, a signalling NaN, or a result of
// more than 28 digits. A quiet NaN comes back unchanged.
[[nodiscard]] Decimal quantize(const Decimal& value, std::int64_t exponent, Rounding rounding);

// ---- Money rules -------------------------------------------------------------------------------

// The kinds the money rules declare: no value, a flag (true is 1), a whole number, a
// double, an exact decimal or text.
class NumericInput {
 public:
  using Variant = std::variant<std::monostate, bool, std::int64_t, double, Decimal, std::string>;

  NumericInput() = default;
  NumericInput(std::nullopt_t) {}
  NumericInput(bool v) : v_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  NumericInput(T v) : v_(static_cast<std::int64_t>(v)) {}
  NumericInput(double v) : v_(v) {}
  NumericInput(Decimal v) : v_(std::move(v)) {}
  NumericInput(std::string v) : v_(std::move(v)) {}
  NumericInput(std::string_view v) : v_(std::string(v)) {}
  NumericInput(const char* v) : v_(std::string(v)) {}

  [[nodiscard]] const Variant& variant() const { return v_; }

 private:
  Variant v_;  // the value as given
};

// str() of an input: "None", "True", digits, the float's shortest text, the decimal's
// text form, or the text.
std::string text_form(const NumericInput& value);

// The amount as whole cents. Text goes to parse_amount_string_to_cents; every other value
// becomes an exact decimal (a double through its shortest text), is multiplied by 100 and
// must then be whole: "Amount is not an exact number of cents: <value>". A signalling NaN
// fails with "Invalid number for cents conversion"; an infinity, a product past the
// exponent range or past 64 bits with DecimalError.
[[nodiscard]] std::int64_t to_cents_exact(const NumericInput& value);

// Amount text as the report may hold it: "$1,234.56", "(12.50)", " 12 ". Throws MoneyError
// with the rule's message (each quoting `raw` as given) or DecimalError.
[[nodiscard]] std::int64_t parse_amount_string_to_cents(std::optional<std::string_view> raw);

// "-$1,234.56". A value that is not a whole number is cut toward zero first (text is read
// as int() reads it); what cannot be made whole fails with MoneyError "cents must be an integer".
[[nodiscard]] std::string format_dollars(const NumericInput& cents);

// Internal to the money rules (exposed for tests): the value as an exact decimal. Throws
// MoneyError "Invalid numeric string: <text>", or MoneyTypeError for no value.
[[nodiscard]] Decimal normalize_to_decimal(const NumericInput& value);

}  // namespace quorvane::utils
