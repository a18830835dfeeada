// Python-like text helpers that the rule modules rely on: Unicode character classes,
// str.strip, int() parsing, the float text form and str.title, plus the one scalar
// type that stands for "a text, a number, a flag or no value".
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorvane::utils::text {

// ---- UTF-8 ----------------------------------------------------------------------------

// A code point that stands for one byte that is not part of valid UTF-8; it belongs to
// no character class, so malformed input never passes a letter or digit test.
inline constexpr char32_t kInvalidByte = 0xFFFFFFFF;

struct DecodedChar {
  char32_t cp;        // the code point, or kInvalidByte
  std::size_t size;   // bytes it took (1 for an invalid byte)
};

// Decodes the character at byte offset `pos` (pos < text.size()).
DecodedChar decode_at(std::string_view text, std::size_t pos);
// Appends the UTF-8 form of `cp` (nothing for kInvalidByte or a surrogate).
void append_utf8(std::string& out, char32_t cp);
// Number of characters (code points; an invalid byte counts as one).
std::size_t char_count(std::string_view text);
// True when the text is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);
// The well-formed characters of `text`, in order; the bytes of broken sequences are dropped.
[[nodiscard]] std::string drop_invalid_utf8(std::string_view text);
// The last `n` characters of `text` (all of it when it has n or fewer).
[[nodiscard]] std::string last_chars(std::string_view text, std::size_t n);
// The first `n` characters of `text` (all of it when it has n or fewer).
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t n);
// `text` whole when it has at most `n` characters, else its first n - 1 and an ellipsis, so a
// long name cannot flood a notice or a title.
[[nodiscard]] std::string shortened(std::string_view text, std::size_t n);

// Calls `fn(cp, byte_offset, byte_size)` for every character in order.
template <class Fn>
void for_each_char(std::string_view text, Fn&& fn) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {  // what decode_at answers for ASCII, without the call
      fn(static_cast<char32_t>(byte), pos, std::size_t{1});
      ++pos;
      continue;
    }
    const DecodedChar c = decode_at(text, pos);
    fn(c.cp, pos, c.size);
    pos += c.size;
  }
}

// ---- Character classes (Unicode data from ICU) ------------------------------------------

// White space as Python's str.isspace: general category Zs, or bidirectional class
// WS, B or S (so also U+001C..U+001F, and not U+200B).
bool is_space(char32_t cp);
// A letter: general category Lu, Ll, Lt, Lm or Lo (str.isalpha).
bool is_letter(char32_t cp);
// Numeric type Decimal: a decimal digit of any script (str.isdecimal, regex \d).
bool is_decimal(char32_t cp);
// Numeric type Decimal or Digit: also superscript and circled digits (str.isdigit).
bool is_digit(char32_t cp);
// Any numeric type, fractions and numeral letters included (str.isnumeric).
bool is_numeric(char32_t cp);
// A letter or a numeric character (str.isalnum).
bool is_alnum(char32_t cp);
// A regex word character: a letter, a numeric character or "_" (\w).
bool is_word(char32_t cp);
// The value 0..9 of a decimal digit, or -1.
int decimal_value(char32_t cp);

// ---- Python string operations -----------------------------------------------------------

// str.strip() / lstrip() / rstrip() with Python's white space.
std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);
// True when the text is empty or only white space (`not text.strip()`).
bool is_blank(std::string_view text);
// Whether an optional text is given and not empty.
[[nodiscard]] inline bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

// int(text) in base 10: white space around it, an optional sign, decimal digits of any
// script, single underscores between digits. nullopt when Python would refuse the text,
// and also when the value does not fit in 64 bits.
std::optional<std::int64_t> parse_int(std::string_view text);

// parse_int's reading with the reason for a refusal: `too_large` when the text is an
// integer literal whose value does not fit in 64 bits, false for any other refused text.
struct IntReading {
  std::optional<std::int64_t> value;  // the integer; nullopt when refused
  bool too_large = false;             // refused only for its size
};
IntReading read_int(std::string_view text);

// The integer a text names where SQLite compares it with an integer key: ASCII white space
// around a decimal literal, which may have a sign, a fraction and an exponent ("2", " 2",
// "2.0", "+2", "2e0"), and whose value is a whole number within 64 bits. nullopt for any
// other text ("2.5", "0x2", "", Unicode digits, underscores), which names no row.
std::optional<std::int64_t> integer_key(std::string_view text);

// repr(float): the shortest text that reads back as the same double; a period and a
// digit for whole values ("12.0"); exponent form below 1e-4 and from 1e16 up ("1e-05",
// "1e+16"); "nan", "inf", "-inf".
std::string float_repr(double value);

// repr(str): in single quotes unless only double quotes avoid escaping one; backslash,
// the quote, "\n", "\r", "\t" escaped, other C0 and C1 controls and DEL as "\xhh".
std::string repr(std::string_view text);

// str.title(): each character after a cased one is lower-cased, every other is
// title-cased (full Unicode mappings, the Greek final sigma included).
std::string title(std::string_view text);

// str.lower() / str.upper(): full Unicode mappings ("ÀB" -> "àb", "ß" -> "SS"), the Greek
// final sigma included; a malformed byte is kept as it is. The one case mapping every
// rule that lower-cases a value uses.
std::string lower(std::string_view text);
std::string upper(std::string_view text);

// ---- Joining and time texts --------------------------------------------------------------

// The parts with the separator between them (str.join).
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// The broken-down local time of `when`.
std::tm local_parts(std::time_t when);
// The time in a strftime form (the text is cut at 255 characters).
std::string format_time(const std::tm& parts, const char* format);
// The local time of `when` in a strftime form.
std::string format_local_time(std::time_t when, const char* format);
// "YYYY-MM-DDTHH:MM:SS" in local time, then ".ffffff" when the microseconds are not zero.
std::string iso_local_timestamp(std::chrono::system_clock::time_point when);

// ---- The dynamic scalar ------------------------------------------------------------------

// A value of the dynamic kinds that the rule modules accept: no value, a flag, a
// whole number, a floating-point number or text. Built implicitly from each C++ kind.
class Scalar {
 public:
  using Variant = std::variant<std::monostate, bool, std::int64_t, double, std::string>;

  Scalar() = default;
  Scalar(std::nullopt_t) {}
  Scalar(bool v) : v_(v) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Scalar(T v) : v_(static_cast<std::int64_t>(v)) {}
  Scalar(double v) : v_(v) {}
  Scalar(std::string v) : v_(std::move(v)) {}
  Scalar(std::string_view v) : v_(std::string(v)) {}
  Scalar(const char* v) : v_(std::string(v)) {}
  template <class T>
  Scalar(const std::optional<T>& v) {
    if (v) *this = Scalar(*v);
  }

  [[nodiscard]] bool is_none() const { return v_.index() == 0; }
  [[nodiscard]] bool is_bool() const { return v_.index() == 1; }
  [[nodiscard]] bool is_int() const { return v_.index() == 2; }
  [[nodiscard]] bool is_float() const { return v_.index() == 3; }
  [[nodiscard]] bool is_text() const { return v_.index() == 4; }
  [[nodiscard]] const Variant& variant() const { return v_; }

 private:
  Variant v_;  // the value; the index order is the order of the is_* tests
};

// str(value): "None", "True"/"False", the digits, float_repr, or the text itself.
std::string str(const Scalar& value);
// Python truth: None, False, 0, 0.0 and "" are false.
bool truthy(const Scalar& value);

}  // namespace quorvane::utils::text
