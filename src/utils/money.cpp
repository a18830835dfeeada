// Money rules over a small exact decimal type that follows the General Decimal
// Arithmetic's default context for the few operations the rules need.
#include "utils/money.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "utils/text.h"

namespace quorvane::utils {

namespace {

// The default context.
constexpr int kPrecision = 28;
// These bounds apply to the adjusted exponent, the power of ten of the first digit, not to the
// stored exponent: 1250 with exponent -2 has the adjusted exponent -2 + 4 - 1 = 1.
constexpr std::int64_t kEmax = 999999;
constexpr std::int64_t kEmin = -999999;
// The smallest exponent a subnormal may carry: -999999 - 27 = -1000026, so that a number just
// under the normal range still keeps up to 27 digits.
constexpr std::int64_t kEtiny = kEmin - (kPrecision - 1);

// The widest context, which bounds what an exact conversion from text can hold.
constexpr std::int64_t kMaxEmax = 999999999999999999;
constexpr std::int64_t kMaxEtiny = -999999999999999999 - (999999999999999999 - 1);

// Exponents beyond this are invalid anyway; clamping keeps the sums away from overflow.
constexpr std::int64_t kExponentClamp = 4000000000000000000;

// Gives "0" for an empty or all-zero string, so a finite coefficient is never empty and zero has a
// single spelling. The comparisons with "0" below depend on that.
std::string strip_leading_zeros(std::string digits) {
  const auto first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  return digits;
}

// Whether dropping `dropped` (the digits cut off, most significant first, with `more`
// implied zeros in front of them) from a number whose last kept digit is `last_kept`
// rounds the kept part up.
bool rounds_up(std::string_view dropped, std::size_t leading_zeros, char last_kept, Rounding rounding) {
  if (rounding == Rounding::Down || dropped.empty()) return false;
  if (leading_zeros > 0) return false;  // below one half of a unit
  const char first = dropped[0];
  const bool rest_nonzero = dropped.find_first_not_of('0', 1) != std::string_view::npos;
  // A tie goes up here whatever the kept digit is, so the first dropped digit settles it and the
  // rest need no look.
  if (rounding == Rounding::HalfUp) return first >= '5';
  if (first != '5') return first > '5';
  // The first dropped digit is 5: a non-zero digit after it puts the part above one half. An exact
  // tie goes to the even neighbour, so dropping "50" after a 2 keeps the 2, after a 3 it gives 4.
  return rest_nonzero || ((last_kept - '0') % 2 == 1);
}

// Adds one to a digit string; may grow it by a digit.
void increment(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return;
    }
    *it = '0';
  }
  // Reached when every digit was a 9 and has become 0: "999" turns into "1000". Callers with a
  // digit limit must check the length again.
  digits.insert(digits.begin(), '1');
}

// Drops the last `shift` digits (shift >= 1), rounding as told.
std::string shift_round(const std::string& digits, std::int64_t shift, Rounding rounding) {
  const auto n = static_cast<std::int64_t>(digits.size());
  // Nothing is kept, so the result is 0 or 1. Dropping one digit of "7" leaves 0.7 and gives "1";
  // dropping two leaves 0.07, one implied zero, and gives "0".
  if (shift >= n) {
    const std::size_t zeros = static_cast<std::size_t>(shift - n);
    std::string kept = "0";
    if (rounds_up(digits, zeros, '0', rounding)) kept = "1";
    return kept;
  }
  std::string kept = digits.substr(0, static_cast<std::size_t>(n - shift));
  const std::string_view dropped = std::string_view(digits).substr(static_cast<std::size_t>(n - shift));
  // The parity of the last kept digit must be read before the increment changes it. "12345" less
  // two digits keeps "123", and the dropped "45" is below one half, so it stays.
  if (rounds_up(dropped, 0, kept.back(), rounding)) increment(kept);
  return strip_leading_zeros(std::move(kept));
}

[[noreturn]] void invalid_operation() {
  throw DecimalError(DecimalError::Kind::InvalidOperation, "Invalid decimal operation");
}

[[noreturn]] void overflow() { throw DecimalError(DecimalError::Kind::Overflow, "Decimal overflow"); }

// Long multiplication by hand, since a product of two 28-digit coefficients does not fit a
// built-in integer. Two factors of m and n digits need at most m + n places; unused leading ones
// are stripped at the end.
std::string multiply_digits(const std::string& a, const std::string& b) {
  std::vector<int> acc(a.size() + b.size(), 0);
  for (std::size_t i = a.size(); i-- > 0;) {
    const int da = a[i] - '0';
    if (da == 0) continue;
    int carry = 0;
    for (std::size_t j = b.size(); j-- > 0;) {
      // At most 9 + 9 x 9 + 9 = 99, so the carry stays a single digit.
      const int cur = acc[i + j + 1] + da * (b[j] - '0') + carry;
      acc[i + j + 1] = cur % 10;
      carry = cur / 10;
    }
    // Rows run from the last digit of `a` to the first, so no earlier row has touched this place:
    // it holds 0 and takes the carry without passing 9.
    acc[i] += carry;
  }
  std::string out;
  out.reserve(acc.size());
  for (int d : acc) out += static_cast<char>('0' + d);
  return strip_leading_zeros(std::move(out));
}

}  // namespace

// Stores the parts unchecked, as a finite value. The caller must hand over a coefficient without
// leading zeros, "0" for zero, or is_zero and operator== go wrong.
Decimal make_decimal(bool negative, std::string coefficient, std::int64_t exponent) {
  Decimal d;
  d.negative_ = negative;
  d.coefficient_ = std::move(coefficient);
  d.exponent_ = exponent;
  return d;
}

// ---- Reading ------------------------------------------------------------------------------

namespace {

// `lower` must already be in lower case; ASCII letters of `a` alone are folded.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// True for an empty text as well, so callers that need at least one digit test for that
// themselves, while an empty NaN payload passes.
bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Python's decimal reader first maps the text to ASCII: underscores go, decimal digits of
// other scripts become ASCII digits, white space becomes a blank (which then fails).
std::optional<std::string> to_ascii_number(std::string_view text) {
  std::string out;
  bool ok = true;
  text::for_each_char(text::strip(text), [&](char32_t cp, std::size_t, std::size_t) {
    // Dropped wherever it stands, so "1_000" and "_1000_" both read as 1000.
    if (cp == U'_') return;
    if (cp > 0 && cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (text::is_space(cp)) {
      out += ' ';
    } else if (const int d = text::decimal_value(cp); d >= 0) {
      out += static_cast<char>('0' + d);
    } else {
      // Returning from the lambda ends just this character, not the walk, so the failure is kept
      // in a flag and tested afterwards.
      ok = false;
    }
  });
  if (!ok) return std::nullopt;
  return out;
}

std::int64_t parse_exponent(std::string_view s, bool& ok) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone sign or nothing after the "e" is refused here, because all_ascii_digits accepts an
  // empty text.
  ok = !s.empty() && all_ascii_digits(s);
  if (!ok) return 0;
  std::int64_t value = 0;
  for (char c : s) {
    // Saturates instead of overflowing: once the value reaches a tenth of the clamp, one more
    // digit sets it to the clamp, where it stays. Below that, value x 10 + 9 still fits.
    value = value >= kExponentClamp / 10 ? kExponentClamp : std::min<std::int64_t>(kExponentClamp, value * 10 + (c - '0'));
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<Decimal> Decimal::parse(std::string_view input) {
  const std::optional<std::string> ascii = to_ascii_number(input);
  if (!ascii) return std::nullopt;
  std::string_view s = *ascii;

  bool negative = false;
  // The sign comes off before the special names are tried, so "-inf" and "-nan" are read too and
  // keep their sign.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }

  Decimal d;
  d.negative_ = negative;
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    d.kind_ = Kind::Infinity;
    // Replaces the default "0": an infinity has no digits.
    d.coefficient_.clear();
    return d;
  }
  for (const auto& [prefix, kind] : {std::pair{std::string_view("snan"), Kind::SignalingNaN},
                                     std::pair{std::string_view("nan"), Kind::QuietNaN}}) {
    if (s.size() >= prefix.size() && equals_ignoring_case(s.substr(0, prefix.size()), prefix)) {
      const std::string_view payload = s.substr(prefix.size());
      if (!all_ascii_digits(payload)) return std::nullopt;
      d.kind_ = kind;
      // Leading zeros of a payload go, and a payload of zeros counts as none: "nan012" keeps "12",
      // "nan000" equals plain "nan".
      d.coefficient_ = payload.empty() ? "" : strip_leading_zeros(std::string(payload));
      if (d.coefficient_ == "0") d.coefficient_.clear();
      return d;
    }
  }

  // digits [. digits] [e [sign] digits], at least one digit before the exponent.
  const std::size_t e_pos = s.find_first_of("eE");
  const std::string_view mantissa = s.substr(0, e_pos);
  std::int64_t exponent = 0;
  if (e_pos != std::string_view::npos) {
    bool ok = false;
    // A second "e" falls into this part and fails its digit test, so "1e2e3" is no number.
    exponent = parse_exponent(s.substr(e_pos + 1), ok);
    if (!ok) return std::nullopt;
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view int_part = mantissa.substr(0, point);
  // The split is at the first point; a second one stays in the fraction and fails the digit test
  // below.
  const std::string_view frac_part = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  if (!all_ascii_digits(int_part) || !all_ascii_digits(frac_part)) return std::nullopt;
  // Refuses "", "." and "e5", while "5." and ".5" pass with one side empty.
  if (int_part.empty() && frac_part.empty()) return std::nullopt;

  // The point becomes a negative exponent and trailing zeros stay: "12.50" gives 1250 with
  // exponent -2, "0.05" gives 5 with exponent -2.
  d.coefficient_ = strip_leading_zeros(std::string(int_part) + std::string(frac_part));
  d.exponent_ = exponent - static_cast<std::int64_t>(frac_part.size());

  // An exact reading must fit the widest context, or it is refused (as Python's reader does).
  const std::int64_t adjusted = d.exponent_ + static_cast<std::int64_t>(d.coefficient_.size()) - 1;
  if (d.exponent_ < kMaxEtiny || adjusted > kMaxEmax) return std::nullopt;
  return d;
}

Decimal Decimal::from_int(std::int64_t value) {
  Decimal d;
  d.negative_ = value < 0;
  // Negated as unsigned, since the smallest 64-bit value has no positive counterpart in the signed
  // type; its magnitude 2^63 fits here.
  const std::uint64_t mag = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  d.coefficient_ = std::to_string(mag);
  return d;
}

Decimal Decimal::from_double(double value) {
  // The shortest text always reads back, so parse cannot fail here.
  return *parse(text::float_repr(value));
}

// ---- Properties and text --------------------------------------------------------------------

bool Decimal::is_integral() const {
  if (!is_finite()) return false;
  if (exponent_ >= 0 || coefficient_ == "0") return true;
  // The count of digits after the point, capped at the digits there are. For 0.05 (5, exponent -2)
  // it is 1, not 2, which keeps the start position below from going under zero.
  const auto frac = static_cast<std::size_t>(std::min<std::int64_t>(-exponent_, static_cast<std::int64_t>(coefficient_.size())));
  // 1200 with exponent -2 ends in "00" and is whole; 1250 with exponent -2 ends in "50" and is
  // not.
  return coefficient_.find_first_not_of('0', coefficient_.size() - frac) == std::string::npos;
}

std::string Decimal::to_string() const {
  std::string out = negative_ ? "-" : "";
  switch (kind_) {
    case Kind::Infinity:
      return out + "Infinity";
    case Kind::QuietNaN:
      return out + "NaN" + coefficient_;
    case Kind::SignalingNaN:
      return out + "sNaN" + coefficient_;
    case Kind::Finite:
      break;
  }
  const auto n = static_cast<std::int64_t>(coefficient_.size());
  const std::int64_t adjusted = exponent_ + n - 1;
  // Plain notation needs an exponent of at most 0 and no more than five zeros after the point: 1
  // with exponent -6 prints as "0.000001", with -7 as "1E-7". A positive exponent takes the
  // scientific form, so that it survives a reading back.
  if (exponent_ <= 0 && adjusted >= -6) {
    if (exponent_ == 0) return out + coefficient_;
    // Digits before the point. For 1250 with exponent -2 it is 2, giving "12.50"; for 5 with
    // exponent -2 it is -1, so one zero is filled in: "0.05".
    const std::int64_t point = n + exponent_;
    if (point > 0) {
      out.append(coefficient_, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(coefficient_, static_cast<std::size_t>(point), std::string::npos);
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += coefficient_;
    }
    return out;
  }
  // One digit before the point, the rest after it: 125 with exponent 1 prints as "1.25E+3".
  out += coefficient_[0];
  if (n > 1) {
    out += '.';
    out.append(coefficient_, 1, std::string::npos);
  }
  out += adjusted >= 0 ? "E+" : "E-";
  out += std::to_string(adjusted >= 0 ? adjusted : -adjusted);
  return out;
}

std::int64_t Decimal::to_integer() const {
  if (is_nan()) throw MoneyError("cannot convert NaN to integer");
  if (is_infinite()) throw DecimalError(DecimalError::Kind::Overflow, "cannot convert Infinity to integer");
  std::string digits;
  if (exponent_ >= 0) {
    // Tested before the length, so a zero with a huge exponent gives 0 and not an overflow.
    if (coefficient_ == "0") return 0;
    // The largest 64-bit value has 19 digits. The test also comes before the zeros are appended,
    // which bounds the string built for something like 1E+999999.
    if (static_cast<std::int64_t>(coefficient_.size()) + exponent_ > 19) overflow();
    digits = coefficient_ + std::string(static_cast<std::size_t>(exponent_), '0');
  } else if (-exponent_ >= static_cast<std::int64_t>(coefficient_.size())) {
    // All digits lie after the point, so the magnitude is below 1 and is cut to 0, as with 0.99.
    return 0;
  } else {
    digits = coefficient_.substr(0, coefficient_.size() - static_cast<std::size_t>(-exponent_));
  }
  std::uint64_t mag = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  // The negative side reaches one further: 2^63 is allowed with a minus sign, 2^63 - 1 without.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative_ ? 1 : 0);
  if (res.ec != std::errc() || mag > limit) {
    throw DecimalError(DecimalError::Kind::Overflow, "Value " + to_string() + " does not fit in a 64-bit integer");
  }
  if (!negative_) return static_cast<std::int64_t>(mag);
  // A magnitude of 2^63 cannot be cast and then negated without overflow, so the minimum is
  // returned directly.
  return mag == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
}

// ---- Arithmetic -------------------------------------------------------------------------------

namespace {

// Fits an exact finite result into the default context: the exponent range first (a
// subnormal result is rounded at the smallest exponent), then the 28 digits.
Decimal finalize(bool negative, std::string coefficient, std::int64_t exponent) {
  // Captures by reference and is called again after each change, so it reflects the current
  // coefficient and exponent.
  auto adjusted = [&] { return exponent + static_cast<std::int64_t>(coefficient.size()) - 1; };
  const bool zero = coefficient == "0";
  if (adjusted() > kEmax) {
    if (!zero) overflow();
    // A zero cannot overflow or underflow; its exponent is just pulled back into the allowed
    // range, here and in the branch below.
    return make_decimal(negative, "0", kEmax);
  }
  if (adjusted() < kEmin) {
    if (zero) return make_decimal(negative, "0", std::max(exponent, kEtiny));
    if (exponent < kEtiny) {
      coefficient = shift_round(coefficient, kEtiny - exponent, Rounding::HalfEven);
      exponent = kEtiny;
    }
    // No precision step is needed on this path: an exponent of at least kEtiny with an adjusted
    // exponent below kEmin leaves at most 27 digits, and a carry from the rounding adds no more
    // than one.
    return make_decimal(negative, std::move(coefficient), exponent);
  }
  if (!zero && static_cast<int>(coefficient.size()) > kPrecision) {
    const auto shift = static_cast<std::int64_t>(coefficient.size()) - kPrecision;
    coefficient = shift_round(coefficient, shift, Rounding::HalfEven);
    exponent += shift;
    if (static_cast<int>(coefficient.size()) > kPrecision) {  // carried into a new digit
      // 29 nines rounded to 28 digits carry into a 1 and 28 zeros, one digit too many. The last
      // digit is then a 0, so moving it into the exponent loses nothing.
      coefficient.pop_back();
      exponent += 1;
    }
    // The carry can lift a value at the top of the range past it, so the first range test is not
    // enough.
    if (adjusted() > kEmax) overflow();
  }
  return make_decimal(negative, std::move(coefficient), exponent);
}

}  // namespace

Decimal multiply(const Decimal& a, const Decimal& b) {
  const bool negative = a.negative_ != b.negative_;
  // Comes before the quiet NaN tests, or a quiet NaN in `a` would hide a signalling one in `b`.
  if (a.is_signaling() || b.is_signaling()) invalid_operation();
  // The first NaN wins and is returned with its own sign and payload, not the product's sign.
  if (a.is_nan()) return a;
  if (b.is_nan()) return b;
  if (a.is_infinite() || b.is_infinite()) {
    if (a.is_zero() || b.is_zero()) invalid_operation();
    Decimal inf = a.is_infinite() ? a : b;
    inf.negative_ = negative;
    return inf;
  }
  // The sum cannot overflow: parse keeps exponents between about -2 x 10^18 and 10^18. For 12.50 x
  // 100 the digits give 125000 and the exponent stays -2, which is 1250.00.
  return finalize(negative, multiply_digits(a.coefficient_, b.coefficient_), a.exponent_ + b.exponent_);
}

Decimal quantize(const Decimal& value, std::int64_t exponent, Rounding rounding) {
  if (value.is_signaling()) invalid_operation();
  if (value.is_nan()) return value;
  if (value.is_infinite()) invalid_operation();
  if (exponent > kEmax || exponent < kEtiny) invalid_operation();

  std::string coefficient;
  if (value.exponent_ > exponent) {
    const std::int64_t extra = value.exponent_ - exponent;
    if (value.coefficient_ == "0") {
      coefficient = "0";
    } else {
      // Checked before padding, since the gap between exponents can be enormous. 1E+2 brought to
      // exponent -2 needs four zeros and becomes 10000.
      if (static_cast<std::int64_t>(value.coefficient_.size()) + extra > kPrecision) invalid_operation();
      coefficient = value.coefficient_ + std::string(static_cast<std::size_t>(extra), '0');
    }
  } else if (value.exponent_ < exponent) {
    // 1.005 at exponent -2 drops a 5 after "100": a tie, so HalfEven gives 1.00, HalfUp 1.01 and
    // Down 1.00.
    coefficient = shift_round(value.coefficient_, exponent - value.exponent_, rounding);
  } else {
    coefficient = value.coefficient_;
  }
  // Covers the paths that did not pad, including a carry into a 29th digit. The result is refused,
  // not shortened, because the caller fixed the exponent.
  if (static_cast<int>(coefficient.size()) > kPrecision) invalid_operation();
  if (coefficient != "0" && exponent + static_cast<std::int64_t>(coefficient.size()) - 1 > kEmax) invalid_operation();
  return make_decimal(value.negative_, std::move(coefficient), exponent);
}

// ---- Money rules ----------------------------------------------------------------------------

namespace {

// Built on the first call and shared afterwards, which also avoids depending on the order in which
// static objects are set up.
const Decimal& hundred() {
  static const Decimal value = Decimal::from_int(100);
  return value;
}

// -?\d{1,3}(?:,\d{3})*(?:\.\d{1,2})? over the whole text, \d being any decimal digit.
bool matches_grouping(std::string_view s) {
  // Works on code points, since a digit of another script takes several bytes and byte positions
  // would not count digits.
  std::vector<char32_t> cps;
  text::for_each_char(s, [&](char32_t cp, std::size_t, std::size_t) { cps.push_back(cp); });
  std::size_t i = 0;
  auto digits_here = [&](std::size_t at) {
    std::size_t n = 0;
    while (at + n < cps.size() && text::is_decimal(cps[at + n])) ++n;
    return n;
  };
  if (i < cps.size() && cps[i] == U'-') ++i;
  const std::size_t lead = digits_here(i);
  // This is what refuses "1234,567". A leading plus sign also ends here with no digits, so
  // "+1,234" is refused although "+1234" is read.
  if (lead < 1 || lead > 3) return false;
  i += lead;
  while (i < cps.size() && cps[i] == U',') {
    // The whole run of digits must be three long, so "1,2345" fails as well as "1,23".
    if (digits_here(i + 1) != 3) return false;
    i += 4;
  }
  if (i < cps.size() && cps[i] == U'.') {
    const std::size_t frac = digits_here(i + 1);
    if (frac < 1 || frac > 2) return false;
    i += 1 + frac;
  }
  // Anything left over makes the text invalid. For "1,234.56" the position goes from 1 past the
  // group to 5 and past the fraction to 8, the length.
  return i == cps.size();
}

// The product x 100 must be whole; a quiet NaN never is, an infinity goes on to fail
// as an integer.
std::int64_t whole_cents(const Decimal& product, const std::string& shown) {
  if (product.is_nan() || (product.is_finite() && !product.is_integral())) {
    throw MoneyError("Amount is not an exact number of cents: " + shown);
  }
  return product.to_integer();
}

}  // namespace

std::string text_form(const NumericInput& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return text::float_repr(d); }
    std::string operator()(const Decimal& d) const { return d.to_string(); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, value.variant());
}

Decimal normalize_to_decimal(const NumericInput& value) {
  struct Visitor {
    Decimal operator()(std::monostate) const {
      throw MoneyTypeError("Unsupported type for money conversion: NoneType");
    }
    Decimal operator()(bool b) const { return Decimal::from_int(b ? 1 : 0); }
    Decimal operator()(std::int64_t i) const { return Decimal::from_int(i); }
    Decimal operator()(double d) const { return Decimal::from_double(d); }
    Decimal operator()(const Decimal& d) const { return d; }
    Decimal operator()(const std::string& s) const {
      std::optional<Decimal> d = Decimal::parse(s);
      if (!d) throw MoneyError("Invalid numeric string: " + s);
      return *d;
    }
  };
  return std::visit(Visitor{}, value.variant());
}

std::int64_t to_cents_exact(const NumericInput& value) {
  // Text needs its own path because normalize_to_decimal knows nothing of dollar signs, brackets
  // or grouping commas.
  if (const auto* s = std::get_if<std::string>(&value.variant())) return parse_amount_string_to_cents(*s);

  Decimal amount;
  try {
    amount = normalize_to_decimal(value);
  } catch (const std::exception&) {
    // For an input without a value this turns the MoneyTypeError into a MoneyError: its text form
    // "None" is read as an amount and fails as "Invalid amount string: None".
    return parse_amount_string_to_cents(text_form(value));
  }
  Decimal product;
  try {
    product = multiply(amount, hundred());
  } catch (const DecimalError& e) {
    // An overflow passes on as DecimalError. Multiplying by 100 leaves a signalling NaN as the one
    // invalid operation, which becomes a MoneyError.
    if (e.kind() != DecimalError::Kind::InvalidOperation) throw;
    throw MoneyError("Invalid number for cents conversion");
  }
  return whole_cents(product, text_form(value));
}

std::int64_t parse_amount_string_to_cents(std::optional<std::string_view> raw) {
  if (!raw) throw MoneyError("Amount string cannot be None");
  const std::string shown(*raw);
  // Stripped before the empty test, so a text of nothing but blanks is reported as empty.
  std::string s(text::strip(*raw));
  if (s.empty()) throw MoneyError("Amount string is empty");

  // Accounting brackets mean a negative amount: "(12.50)" becomes "-12.50". A sign inside gives
  // two, so "(-5)" becomes "--5" and is refused as no number, as is "()".
  if (s.front() == '(' && s.back() == ')' && s.size() >= 2) s = std::string("-").append(s, 1, s.size() - 2);

  std::string grouped;
  text::for_each_char(s, [&](char32_t cp, std::size_t pos, std::size_t size) {
    // Dollar signs and white space go wherever they stand, so "-$ 5" becomes "-5". The character's
    // original bytes are copied, which keeps digits of other scripts whole.
    if (cp != U'$' && !text::is_space(cp)) grouped.append(s, pos, size);
  });

  // Must run while the commas are still there; once they are erased, "1,23" would pass as 123.
  if (grouped.find(',') != std::string::npos && !matches_grouping(grouped)) {
    throw MoneyError("Invalid thousands grouping with commas: " + shown);
  }
  if (const auto point = grouped.rfind('.'); point != std::string::npos) {
    // Counts characters, not value: "1.000" is refused though it is whole, and so is "1.5e3",
    // whose exponent counts too.
    if (text::char_count(std::string_view(grouped).substr(point + 1)) > 2) {
      throw MoneyError("Amount is not an exact number of cents: " + shown);
    }
  }
  std::erase(grouped, ',');
  const std::optional<Decimal> amount = Decimal::parse(grouped);
  if (!amount) throw MoneyError("Invalid amount string: " + shown);
  // A DecimalError is not translated here, so the text "snan" fails with one, whereas a signalling
  // NaN given to to_cents_exact as a Decimal fails with a MoneyError.
  return whole_cents(multiply(*amount, hundred()), shown);
}

std::string format_dollars(const NumericInput& cents) {
  struct Visitor {
    std::optional<std::int64_t> operator()(std::monostate) const { return std::nullopt; }
    std::optional<std::int64_t> operator()(bool b) const { return b ? 1 : 0; }
    std::optional<std::int64_t> operator()(std::int64_t i) const { return i; }
    std::optional<std::int64_t> operator()(double d) const {
      // 2^63 is exactly representable; anything at or past it does not fit.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
      // NaN fails the negated range test above, so what arrives here fits the type and the cast
      // cuts toward zero: -1.9 becomes -1.
      return static_cast<std::int64_t>(d);
    }
    std::optional<std::int64_t> operator()(const Decimal& d) const {
      try {
        return d.to_integer();
      } catch (const std::exception&) {
        // A NaN and a value out of range raise different errors; both end as the one "cents must
        // be an integer" message.
        return std::nullopt;
      }
    }
    std::optional<std::int64_t> operator()(const std::string& s) const { return text::parse_int(s); }
  };
  const std::optional<std::int64_t> whole = std::visit(Visitor{}, cents.variant());
  if (!whole) throw MoneyError("cents must be an integer");

  const bool negative = *whole < 0;
  // The sign is split off before dividing, so -5 gives 0 dollars and 5 cents and prints as
  // "-$0.05". Negating as unsigned also covers the smallest 64-bit value.
  const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(*whole) : static_cast<std::uint64_t>(*whole);
  const std::string dollars = std::to_string(mag / 100);
  std::string grouped;
  for (std::size_t i = 0; i < dollars.size(); ++i) {
    // A comma goes in when the digits still to come are a multiple of three: in "1234567" before
    // the 2 and before the 5. The test on i keeps "123" from starting with one.
    if (i > 0 && (dollars.size() - i) % 3 == 0) grouped += ',';
    grouped += dollars[i];
  }
  const unsigned rest = static_cast<unsigned>(mag % 100);
  std::string out = negative ? "-$" : "$";
  out += grouped;
  out += '.';
  // Both cent digits are written separately to keep a leading zero: 123405 gives 1234 and 5,
  // printed as "$1,234.05".
  out += static_cast<char>('0' + rest / 10);
  out += static_cast<char>('0' + rest % 10);
  return out;
}

}  // namespace quorvane::utils
