// Python-like text helpers over ICU's character data.
#include "utils/text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>

#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "utils/hex.h"

namespace quorvane::utils::text {

// ---- UTF-8 ----------------------------------------------------------------------------

namespace {

// Continuation bytes have the bit pattern 10xxxxxx, so the top two bits alone decide.
bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// The caller must pass a `pos` inside the text, because the first byte is read without a check. A
// malformed sequence yields kInvalidByte with size 1 whatever its lead byte promised, so a caller
// that advances by `size` keeps moving and picks up again at the very next byte.
DecodedChar decode_at(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1};
  // Lead bytes 0xC0 and 0xC1 could only spell overlong forms of ASCII, so the range starts at
  // 0xC2. For C3 A9 the result is (0x03 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && is_cont(s[1])) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (s[1] & 0x3F)), 2};
    return {kInvalidByte, 1};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The length test comes first so that the short circuit keeps the later bytes from being read
    // past the end of the view.
    if (left < 3 || !is_cont(s[1]) || !is_cont(s[2])) return {kInvalidByte, 1};
    if (b0 == 0xE0 && s[1] < 0xA0) return {kInvalidByte, 1};  // overlong
    if (b0 == 0xED && s[1] > 0x9F) return {kInvalidByte, 1};  // surrogate
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4 || !is_cont(s[1]) || !is_cont(s[2]) || !is_cont(s[3])) return {kInvalidByte, 1};
    if (b0 == 0xF0 && s[1] < 0x90) return {kInvalidByte, 1};  // overlong
    if (b0 == 0xF4 && s[1] > 0x8F) return {kInvalidByte, 1};  // past U+10FFFF
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) |
                                  (s[3] & 0x3F)),
            4};
  }
  return {kInvalidByte, 1};
}

// Appends one to four bytes by the size of `cp`. Surrogates and values above U+10FFFF append
// nothing at all, so `out` can come back unchanged.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // A surrogate written in three bytes would be a sequence that decode_at itself rejects.
    if (cp >= 0xD800 && cp <= 0xDFFF) return;
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Each malformed byte counts as one character, matching the steps decode_at takes. last_chars and
// shortened rely on the two agreeing.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for_each_char(text, [&](char32_t, std::size_t, std::size_t) { ++n; });
  return n;
}

std::string drop_invalid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](char32_t cp, std::size_t pos, std::size_t size) {
    if (cp != kInvalidByte) out.append(text.substr(pos, size));
  });
  return out;
}

// Counts first, then skips from the front, since malformed UTF-8 cannot be cut reliably from the
// back. For "añb" and n = 2 the count is 3, one character is skipped and "ñb" is left. With n at
// or above the count the whole text is returned.
std::string last_chars(std::string_view text, std::size_t n) {
  std::size_t count = char_count(text);
  std::size_t skip = count > n ? count - n : 0, pos = 0;
  for (; skip > 0 && pos < text.size(); --skip) pos += decode_at(text, pos).size;
  return std::string(text.substr(pos));
}

// Stops at the end of the text when `n` is larger than the number of characters, and never cuts
// through a well-formed sequence.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (; n > 0 && pos < text.size(); --n) pos += decode_at(text, pos).size;
  return std::string(text.substr(0, pos));
}

// Here n = 0 means no limit. Otherwise the ellipsis counts as one of the `n` characters: "abcdef"
// with n = 4 becomes "abc…", and n = 1 leaves the ellipsis alone.
std::string shortened(std::string_view text, std::size_t n) {
  if (n == 0 || char_count(text) <= n) return std::string(text);
  return first_chars(text, n - 1) + "\xE2\x80\xA6";  // U+2026
}

// The flag can only fall from true to false, so one malformed byte anywhere decides the answer.
// Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  bool ok = true;
  for_each_char(text, [&](char32_t cp, std::size_t, std::size_t) { ok = ok && cp != kInvalidByte; });
  return ok;
}

// ---- Character classes ------------------------------------------------------------------

namespace {

// ICU takes a signed 32-bit code point, so the callers below test the range before they cast.
bool in_unicode(char32_t cp) { return cp <= 0x10FFFF; }

// Basis of is_decimal, is_digit and is_numeric, which differ only in the ICU numeric types they
// accept.
int numeric_type(char32_t cp) {
  if (!in_unicode(cp)) return U_NT_NONE;
  return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
}

// ASCII answers without a call into ICU: most of what the program tests is ASCII, and
// these are the Unicode data's own answers for the first 128 code points.
bool ascii_space(char32_t cp) { return cp == ' ' || (cp >= '\t' && cp <= '\r') || (cp >= 0x1C && cp <= 0x1F); }
bool ascii_letter(char32_t cp) { return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z'); }
bool ascii_digit(char32_t cp) { return cp >= '0' && cp <= '9'; }

}  // namespace

// Beyond ASCII, a character is white space by its category or by its bidirectional class, and both
// tests are needed: U+00A0 is found only through the category, U+0085 only through the class.
bool is_space(char32_t cp) {
  if (cp < 0x80) return ascii_space(cp);
  if (!in_unicode(cp)) return false;
  const auto c = static_cast<UChar32>(cp);
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  const UCharDirection dir = u_charDirection(c);
  return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

// Only the five letter categories count. Combining marks and letter-like numbers such as the Roman
// numeral U+2160 are not letters here, though is_alnum accepts the latter as numeric.
bool is_letter(char32_t cp) {
  if (cp < 0x80) return ascii_letter(cp);
  if (!in_unicode(cp)) return false;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

// The narrowest of three nested sets: an Arabic-Indic digit is decimal, digit and numeric, "²" is
// digit and numeric, and "½" is numeric only.
bool is_decimal(char32_t cp) { return cp < 0x80 ? ascii_digit(cp) : numeric_type(cp) == U_NT_DECIMAL; }

bool is_digit(char32_t cp) {
  if (cp < 0x80) return ascii_digit(cp);
  const int t = numeric_type(cp);
  return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

bool is_numeric(char32_t cp) { return cp < 0x80 ? ascii_digit(cp) : numeric_type(cp) != U_NT_NONE; }

// Wider than letters plus decimal digits: "²" and "½" pass too, and through this function they
// also count as word characters.
bool is_alnum(char32_t cp) {
  if (cp < 0x80) return ascii_letter(cp) || ascii_digit(cp);
  return is_letter(cp) || is_numeric(cp);
}

bool is_word(char32_t cp) { return cp == U'_' || is_alnum(cp); }

// The value 0 to 9 of a decimal digit in any script, or -1 for everything else. read_int takes the
// negative answer as the end of the digits.
int decimal_value(char32_t cp) {
  if (cp < 0x80) return ascii_digit(cp) ? static_cast<int>(cp - '0') : -1;
  if (!is_decimal(cp)) return -1;
  return u_charDigitValue(static_cast<UChar32>(cp));
}

// ---- strip -------------------------------------------------------------------------------

std::string_view lstrip(std::string_view text) {
  // Moves a position over the leading white space and returns a view into the caller's storage, so
  // the result is valid only as long as that text is. ASCII bytes are tested directly, without
  // decoding.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (!ascii_space(byte)) break;
      ++pos;
      continue;
    }
    const DecodedChar c = decode_at(text, pos);
    if (!is_space(c.cp)) break;
    pos += c.size;
  }
  return text.substr(pos);
}

std::string_view rstrip(std::string_view text) {
  // Trailing ASCII is read from the back: an ASCII byte is always a character of its own.
  std::size_t end = text.size();
  // For "ab", U+00A0 and a space, this loop drops the space and stops at the non-ASCII byte with
  // end = 4. The forward walk below then finds that the last non-space character ended at 2. Text
  // whose last visible character is ASCII returns from inside the loop and never needs the walk.
  while (end > 0 && static_cast<unsigned char>(text[end - 1]) < 0x80) {
    if (!ascii_space(static_cast<unsigned char>(text[end - 1]))) return text.substr(0, end);
    --end;
  }
  // Otherwise walk forward, remembering where the last non-space character ended: UTF-8
  // cannot be decoded backwards safely when it may be malformed. A sequence never runs
  // into the ASCII byte at `end`, so the characters before it are those of the whole text.
  const std::string_view head = text.substr(0, end);
  end = 0;
  for_each_char(head, [&](char32_t cp, std::size_t pos, std::size_t size) {
    if (!is_space(cp)) end = pos + size;
  });
  return text.substr(0, end);
}

std::string_view strip(std::string_view text) { return rstrip(lstrip(text)); }

// Once the leading white space is gone, a text left begins with a character that is not.
bool is_blank(std::string_view text) { return lstrip(text).empty(); }

// ---- int() -------------------------------------------------------------------------------

namespace {

// int() drops ASCII white space only of the C kind (not U+001C..U+001F), but any other
// Unicode white space.
bool int_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return is_space(cp);
}

}  // namespace

// Has three outcomes: a value, an empty reading for text that is no integer literal, and nullopt
// with true for a well-formed literal beyond 64 bits. Digits of any script are accepted through
// decimal_value.
IntReading read_int(std::string_view text) {
  std::size_t pos = 0;
  // At the end of the text this gives a character of size 0 instead of letting decode_at read past
  // the view.
  auto peek = [&]() -> DecodedChar { return pos < text.size() ? decode_at(text, pos) : DecodedChar{0, 0}; };
  while (pos < text.size() && int_space(peek().cp)) pos += peek().size;

  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // Accumulate the magnitude as a negative number so that INT64_MIN fits. Past 64 bits the
  // rest is still read, so that only a well-formed literal counts as too large.
  std::int64_t value = 0;
  bool overflow = false;
  bool any_digit = false;
  bool after_underscore = false;
  while (pos < text.size()) {
    const DecodedChar c = peek();
    // An underscore must stand between two digits: "1_000" reads as 1000, while "_1" and "1__0"
    // fail here and "1_" fails after the loop.
    if (c.cp == U'_') {
      if (!any_digit || after_underscore) return {};
      after_underscore = true;
      pos += c.size;
      continue;
    }
    const int d = decimal_value(c.cp);
    if (d < 0) break;
    // Tests before multiplying, because signed overflow is undefined. Division truncates toward
    // zero, which makes the bound exact: with value = -922337203685477580, the digit 8 still fits
    // and gives INT64_MIN, while the digit 9 moves the bound to -922337203685477579 and sets the
    // flag. From then on `value` stays frozen.
    if (value < (INT64_MIN + d) / 10) overflow = true;
    if (!overflow) value = value * 10 - d;
    any_digit = true;
    after_underscore = false;
    pos += c.size;
  }
  if (!any_digit || after_underscore) return {};
  while (pos < text.size() && int_space(peek().cp)) pos += peek().size;
  if (pos != text.size()) return {};
  // The magnitude 2^63 exists only as a negative number. Without this test the negation on the
  // next line would overflow for "9223372036854775808".
  if (overflow || (!negative && value == INT64_MIN)) return {std::nullopt, true};
  return {negative ? value : -value, false};
}

std::optional<std::int64_t> parse_int(std::string_view text) { return read_int(text).value; }

// Accepts text whose numeric value is a whole number within 64 bits, however it is written: "12",
// "+12", "12.0" and "1.2e1" all give 12, while "1.5" gives nullopt. Unlike read_int it takes no
// underscores and no digits outside ASCII.
std::optional<std::int64_t> integer_key(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // The numeric literal SQLite reads: [sign] digits [. digits] [e [sign] digits], with a
  // digit somewhere before the exponent.
  std::size_t pos = 0;
  // Moves `pos` over a run of digits and returns how many there were; the count tells a missing
  // part from a present one.
  auto digits = [&] {
    const std::size_t from = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    return pos - from;
  };
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  // Digits on both sides of the point are added up, so "5." and ".5" pass the syntax check and a
  // lone "." does not.
  std::size_t mantissa = digits();
  bool whole = true;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    mantissa += digits();
    // A point or an exponent sends the text down the floating-point route below, even if the value
    // turns out whole.
    whole = false;
  }
  if (mantissa == 0) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
    if (digits() == 0) return std::nullopt;
    whole = false;
  }
  if (pos != text.size()) return std::nullopt;
  // std::from_chars accepts a leading minus but not a plus, so the plus is stepped over. The text
  // cannot be empty here, since at least one digit was counted.
  const char* first = text.data() + (text.front() == '+' ? 1 : 0);
  const char* last = text.data() + text.size();
  if (whole) {
    std::int64_t value = 0;
    const auto [end, err] = std::from_chars(first, last, value);
    if (err == std::errc() && end == last) return value;
    return std::nullopt;  // beyond 64 bits: no integer key is that large
  }
  double value = 0;
  const auto [end, err] = std::from_chars(first, last, value);
  // The upper bound is exclusive because 2^63 does not fit in an int64 and the largest int64 has
  // no exact double, while -2^63 is exact and allowed. All the checks must precede the cast, which
  // is undefined for a value out of range. An exponent too large for a double, as in "1e400",
  // already fails through `err`.
  if (err != std::errc() || end != last || !std::isfinite(value) || value != std::trunc(value) ||
      value < -9223372036854775808.0 || value >= 9223372036854775808.0)
    return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// ---- repr(float) -------------------------------------------------------------------------

std::string float_repr(double value) {
  // NaN and the infinities have no digits to take apart, so they leave before the parsing below.
  // The sign of a NaN is dropped.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  char buf[64];
  // Without a precision argument std::to_chars writes the fewest digits that read back as the same
  // double. That takes at most 24 characters, well within the buffer.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  // "-d.ddde+XX" -> sign, digits, exponent of the first digit.
  std::size_t i = 0;
  // The sign is read from the text, not from a comparison with zero, so -0.0 keeps its minus and
  // comes out as "-0.0".
  const bool negative = sci[0] == '-';
  if (negative) ++i;
  std::string digits;
  while (i < sci.size() && sci[i] != 'e') {
    if (sci[i] != '.') digits += sci[i];
    ++i;
  }
  int exp10 = 0;
  // The plus sign of the exponent is skipped because std::from_chars does not accept one.
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  const int decpt = exp10 + 1;  // value = 0.DIGITS x 10^decpt
  const int n = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  // Chooses the notation by magnitude: 0.0001 has decpt = -3 and stays positional, while 0.00001
  // has decpt = -4 and becomes "1e-05". At the other end 1e15 has decpt = 16 and is written out,
  // while 1e16 has decpt = 17 and becomes "1e+16".
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    const int e = decpt - 1;
    out += e < 0 ? "e-" : "e+";
    const int mag = e < 0 ? -e : e;
    // The exponent has at least two digits, as in "1e-05"; three-digit exponents are written as
    // they are.
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  } else if (decpt <= 0) {
    // For 0.05 the digits are "5" and decpt is -1, so one zero goes between the point and the
    // digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= n) {
    // For 1200.0 the digits are "12" and decpt is 4, so two zeros are filled in. The final ".0"
    // keeps a whole float distinct from an integer, and zero itself comes out as "0.0".
    out += digits;
    out.append(static_cast<std::size_t>(decpt - n), '0');
    out += ".0";
  } else {
    // For 1234.5 the digits are "12345" and decpt is 4, so the point falls after the fourth digit.
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
  }
  return out;
}

// ---- repr(str) ---------------------------------------------------------------------------

std::string repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when the text holds a single quote and no double one: it's becomes
  // "it's". With both kinds present, single quotes enclose the text and the inner single quotes
  // are escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  // Working byte by byte is enough, because every byte of a multi-byte UTF-8 character is 0x80 or
  // above and cannot be mistaken for a quote, a backslash or an ASCII control character.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(quote)) (out += '\\') += quote;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) (out += "\\x") += hex::encode(text.substr(i, 1));
    else if (c == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) {
      // U+0080..U+009F, two bytes in UTF-8: escaped by their code point.
      (out += "\\x") += hex::encode(text.substr(++i, 1));
    } else {
      // Apart from the pairs handled above, non-ASCII bytes are copied unchanged, malformed ones
      // included, so the result is valid UTF-8 only if the input was.
      out += static_cast<char>(c);
    }
  }
  return out + quote;
}

// ---- str.title() -------------------------------------------------------------------------

namespace {

bool is_cased(char32_t cp) { return in_unicode(cp) && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED); }

bool is_case_ignorable(char32_t cp) {
  return in_unicode(cp) && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASE_IGNORABLE);
}

struct CaseMapCloser {
  // std::unique_ptr calls this only for a non-null pointer, so a failed ucasemap_open leaves
  // nothing to close.
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

using CaseMap = std::unique_ptr<UCaseMap, CaseMapCloser>;

// One character through a UTF-8 case mapping of ICU; the character itself when ICU fails.
template <class Mapper>
void append_mapped(std::string& out, std::string_view one_char, Mapper&& map) {
  char buf[64];
  // ICU functions return at once when handed an error code that already signals failure, so it
  // must start out as zero for each call.
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = map(buf, static_cast<int32_t>(sizeof buf), one_char.data(), static_cast<int32_t>(one_char.size()), &err);
  // A result too long for the buffer is reported as a failure along with its full length, so `n`
  // must not be trusted as a byte count until both have been checked. A mapping may still be
  // longer than its input, as when "ß" becomes "SS".
  if (U_FAILURE(err) || n < 0 || n > static_cast<int32_t>(sizeof buf)) {
    out.append(one_char);
  } else {
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The Greek capital sigma lowers to the final form after a cased letter (skipping
// case-ignorable ones) when no cased letter follows.
bool is_final_sigma(const std::u32string& chars, std::size_t i) {
  // Both walks skip case-ignorable characters such as the apostrophe, so the nearest other
  // character on each side decides. In "ΣΑΣ" the first sigma has nothing before it and takes the
  // ordinary form, while the last follows a cased letter, ends the text and takes the final form.
  std::size_t j = i;
  bool cased_before = false;
  while (j > 0) {
    --j;
    if (!is_case_ignorable(chars[j])) {
      cased_before = is_cased(chars[j]);
      break;
    }
  }
  if (!cased_before) return false;
  for (std::size_t k = i + 1; k < chars.size(); ++k) {
    if (!is_case_ignorable(chars[k])) return !is_cased(chars[k]);
  }
  return true;
}

}  // namespace

// Each character of `text` and the bytes it takes, in order (an invalid byte is kInvalidByte).
static void split_chars(std::string_view text, std::u32string& chars, std::vector<std::string_view>& pieces) {
  // The two vectors grow together, so index i means the same character in both. The pieces are
  // views into `text` and must not outlive it.
  for_each_char(text, [&](char32_t cp, std::size_t pos, std::size_t size) {
    chars.push_back(cp);
    pieces.push_back(text.substr(pos, size));
  });
}

namespace {

// An ICU case mapping with the given options (U_TITLECASE_* or 0).
CaseMap open_case_map(uint32_t options) {
  // The empty locale is ICU's root locale, so the results do not follow the user's language: "I"
  // lowers to "i" under a Turkish locale too.
  UErrorCode err = U_ZERO_ERROR;
  CaseMap map(ucasemap_open("", options, &err));
  if (U_FAILURE(err)) throw std::runtime_error("Unicode case mapping is not available");
  return map;
}

// The lower-case form of character i of a split text, the Greek final sigma included.
void append_lower(std::string& out, const std::u32string& chars, const std::vector<std::string_view>& pieces,
                  std::size_t i, const CaseMap& lowerer) {
  // Characters go to ICU one at a time, so it never sees the neighbours this choice depends on.
  // The sigma is therefore settled here from the whole split text.
  if (chars[i] == 0x03A3) {
    append_utf8(out, is_final_sigma(chars, i) ? 0x03C2 : 0x03C3);
    return;
  }
  append_mapped(out, pieces[i], [&](char* d, int32_t cap, const char* s, int32_t len, UErrorCode* e) {
    return ucasemap_utf8ToLower(lowerer.get(), d, cap, s, len, e);
  });
}

}  // namespace

namespace {

// `map(out, chars, pieces, i)` for each character of `text`, with the characters and the
// bytes of each at hand for the rules that look around; a malformed byte stays as it is.
template <class Map>
std::string map_each_char(std::string_view text, Map&& map) {
  std::u32string chars;
  std::vector<std::string_view> pieces;
  split_chars(text, chars, pieces);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // Malformed bytes never reach `map`, so the callbacks may assume that chars[i] is a real
    // character. They can still meet kInvalidByte among its neighbours.
    if (chars[i] == kInvalidByte) out.append(pieces[i]);
    else map(out, chars, pieces, i);
  }
  return out;
}

}  // namespace

std::string title(std::string_view text) {
  // The options make ICU treat each single character as a word of its own, map it where it stands
  // instead of searching for a letter, and leave anything after it alone. Where a word begins is
  // decided by the callback below.
  const CaseMap titler =
      open_case_map(U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT | U_TITLECASE_NO_LOWERCASE);
  const CaseMap lowerer = open_case_map(0);
  return map_each_char(text, [&](std::string& out, const std::u32string& chars,
                                 const std::vector<std::string_view>& pieces, std::size_t i) {
    // After a cased character (a malformed byte is none) the rest of a word is lowered.
    if (i > 0 && is_cased(chars[i - 1])) {
      // The test looks at the source character before this one, not at the output. Since an
      // apostrophe is not cased, "they're" becomes "They'Re", and "hELLO" becomes "Hello".
      append_lower(out, chars, pieces, i, lowerer);
    } else {
      append_mapped(out, pieces[i], [&](char* d, int32_t cap, const char* s, int32_t len, UErrorCode* e) {
        // Title case is not always upper case: the single character "dž" becomes "Dž", not "DŽ".
        return ucasemap_utf8ToTitle(titler.get(), d, cap, s, len, e);
      });
    }
  });
}

std::string lower(std::string_view text) {
  const CaseMap lowerer = open_case_map(0);
  return map_each_char(text, [&](std::string& out, const std::u32string& chars,
                                 const std::vector<std::string_view>& pieces,
                                 std::size_t i) { append_lower(out, chars, pieces, i, lowerer); });
}

std::string upper(std::string_view text) {
  // Upper-casing here needs no look at the neighbours, so the text is mapped in one pass, without
  // the split that title and lower need for the sigma rule.
  const CaseMap upperer = open_case_map(0);
  std::string out;
  out.reserve(text.size());
  for_each_char(text, [&](char32_t cp, std::size_t pos, std::size_t size) {
    if (cp == kInvalidByte) {
      out.append(text.substr(pos, size));
      return;
    }
    append_mapped(out, text.substr(pos, size), [&](char* d, int32_t cap, const char* s, int32_t len, UErrorCode* e) {
      return ucasemap_utf8ToUpper(upperer.get(), d, cap, s, len, e);
    });
  });
  return out;
}

// ---- Scalar ------------------------------------------------------------------------------

std::string str(const Scalar& value) {
  // A string comes back bare, without the quotes and escapes repr would add, and a whole double
  // keeps its ".0", so 3.0 and the integer 3 give different texts.
  struct Visitor {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return float_repr(d); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, value.variant());
}

// Only emptiness counts for strings, so "0" and "False" are true. NaN compares unequal to zero and
// is true, while -0.0 is false.
bool truthy(const Scalar& value) {
  struct Visitor {
    bool operator()(std::monostate) const { return false; }
    bool operator()(bool b) const { return b; }
    bool operator()(std::int64_t i) const { return i != 0; }
    bool operator()(double d) const { return d != 0.0; }
    bool operator()(const std::string& s) const { return !s.empty(); }
  };
  return std::visit(Visitor{}, value.variant());
}

// ---- Joining and time texts --------------------------------------------------------------

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes before every part but the first. Empty parts are kept, so "a", "" and "b"
    // joined with "," give "a,,b".
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::tm local_parts(std::time_t when) {
  std::tm parts{};
  ::localtime_r(&when, &parts);
  return parts;
}

std::string format_time(const std::tm& parts, const char* format) {
  char buffer[256];
  // std::strftime returns 0 when the text and its terminator do not fit in the buffer, whose
  // content is then unspecified. Building the string from `n` turns that case into an empty
  // result.
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, n);
}

std::string format_local_time(std::time_t when, const char* format) { return format_time(local_parts(when), format); }

std::string iso_local_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // The remainder takes the sign of the dividend, so times before 1970 need the correction below.
  // At 1.5 seconds before the epoch it is -500000, which becomes 500000, and the subtraction then
  // lands on the whole second -2.
  auto micros = duration_cast<microseconds>(when.time_since_epoch()).count() % 1000000;
  if (micros < 0) micros += 1000000;
  // Taking the fraction off first means the seconds cannot be rounded up by to_time_t, which is
  // free to round or truncate.
  std::string text = format_local_time(system_clock::to_time_t(when - microseconds(micros)), "%Y-%m-%dT%H:%M:%S");
  // A time on a whole second gets no fraction at all, so the text has two possible lengths.
  // Otherwise six digits are written with leading zeros: 5 microseconds give ".000005".
  if (micros != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(micros));
    text += fraction;
  }
  return text;
}

}  // namespace quorvane::utils::text
