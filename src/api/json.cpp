// Readings of page values: true-like, text form and integer, as the page methods take them.
#include "api/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "utils/hex.h"
#include "utils/text.h"

namespace quorvane::api {

namespace {

// Quoted literal form of a text: single quotes unless only double quotes avoid escaping.
std::string quoted(const std::string& text) {
  bool has_single = text.find('\'') != std::string::npos;
  bool has_double = text.find('"') != std::string::npos;
  // A text such as it's comes out as "it's" with nothing escaped, while one holding both kinds of
  // quote stays in single quotes and has its single ones backslash-escaped.
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(quote)) (out += '\\') += quote;
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) (out += "\\x") += utils::hex::encode(std::string_view(text).substr(i, 1));
    else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // C1 control characters (U+0080..U+009F) are escaped like the C0 ones.
      unsigned char cp = static_cast<unsigned char>(text[++i]);
      (out += "\\x") += utils::hex::encode(&cp, 1);
    } else out += static_cast<char>(c);
  }
  out += quote;
  return out;
}

// Strings are quoted only as members of a list or dict: text_form gives a bare a for "a" but ['a']
// for ["a"]. The two functions call each other, so the recursion goes as deep as the value is
// nested.
std::string literal_form(const Json& value) {
  if (value.is_string()) return quoted(value.get_ref<const std::string&>());
  return text_form(value);
}

// Only int_form's error message uses this, after numbers, booleans and strings have been handled,
// so the default covers what remains, such as binary values.
const char* type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "object";
  }
}

// Length of the white-space character at `text[i]` (0 when there is none). ASCII white
// space and the Unicode space separators count; other control characters do not.
std::size_t space_at(const std::string& text, std::size_t i) {
  static const char* const kUnicodeSpaces[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
      "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  char c = text[i];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  // compare clamps to the bytes left in the text, so a multi-byte sequence cut off at the end
  // simply fails to match and is not read past.
  for (const char* space : kUnicodeSpaces) {
    std::string_view s(space);
    if (text.compare(i, s.size(), s) == 0) return s.size();
  }
  return 0;
}

// Works in three steps: trim white space at both ends, copy sign and digits into a plain string
// while checking each character, then convert that. " -1_000 " becomes "-1000" and yields -1000.
// Bad syntax throws invalid_argument, an oversized number out_of_range.
std::int64_t parse_int_text(const std::string& text) {
  auto invalid = [&] { return std::invalid_argument("invalid literal for int() with base 10: " + quoted(text)); };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t n = 0;
    // Trimming from the right has to find where the last character starts, so it tries 1, 2 and 3
    // bytes back, 3 being the longest space in the table. Requiring the match length to equal the
    // step back ensures the space ends exactly at the end: for a trailing C2 A0, one byte back
    // finds nothing and two bytes back matches.
    for (std::size_t back = 1; back <= 3 && back <= end - begin && n == 0; ++back) {
      if (space_at(text, end - back) == back) n = back;
    }
    if (n == 0) break;
    end -= n;
  }
  std::string body = text.substr(begin, end - begin);
  bool negative = false;
  std::size_t i = 0;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    i = 1;
  }
  // A leading plus is dropped because from_chars accepts only a minus sign. Keeping the minus in
  // the string lets the lowest value, -9223372036854775808, parse although its magnitude alone
  // would not fit.
  std::string digits(negative ? "-" : "");
  // An underscore is accepted only between two digits: "1_0" reads as 10, while "_1", "1_" and
  // "1__0" are refused.
  bool after_digit = false;
  bool any_digit = false;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      after_digit = any_digit = true;
    } else if (c == '_' && after_digit && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '9') {
      after_digit = false;
    } else {
      throw invalid();
    }
  }
  // Catches a text that is empty, all white space or just a sign, none of which the loop itself
  // rejects.
  if (!any_digit) throw invalid();
  std::int64_t result = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
  if (ec == std::errc::result_out_of_range) throw std::out_of_range("integer " + digits + " does not fit in 64 bits");
  if (ec != std::errc() || ptr != digits.data() + digits.size()) throw invalid();
  return result;
}

}  // namespace

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    // NaN compares unequal to zero and so counts as true; negative zero counts as false.
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    // Only the length matters, so "0", "false" and a single space are all true.
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

std::string text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return utils::text::float_repr(value.get<double>());
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + literal_form(value[i]);
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      // Json is an ordered_json, so the entries appear in insertion order, not sorted by key.
      for (const auto& [key, item] : value.items()) {
        out += (first ? "" : ", ") + quoted(key) + ": " + literal_form(item);
        first = false;
      }
      return out + "}";
    }
    default: return value.dump();
  }
}

std::int64_t int_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto n = value.get<std::uint64_t>();
      // The check must come before the cast: 9223372036854775807 passes, and one more would no
      // longer fit the signed result.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::out_of_range("integer " + std::to_string(n) + " does not fit in 64 bits");
      }
      return static_cast<std::int64_t>(n);
    }
    case Json::value_t::number_float: {
      double d = value.get<double>();
      // NaN must be caught before the range test, since both of its comparisons would be false for
      // NaN and let it through to the cast, which is undefined for such a value.
      if (std::isnan(d)) throw std::invalid_argument("cannot convert float NaN to integer");
      if (std::isinf(d)) throw std::invalid_argument("cannot convert float infinity to integer");
      // Cuts toward zero, so 3.9 gives 3 and -3.9 gives -3. The lower bound, -2^63, is itself
      // allowed.
      double cut = std::trunc(d);
      // 2^63 is exact as a double; anything at or beyond it does not fit.
      if (cut >= 9223372036854775808.0 || cut < -9223372036854775808.0) {
        throw std::out_of_range("integer " + utils::text::float_repr(cut) + " does not fit in 64 bits");
      }
      return static_cast<std::int64_t>(cut);
    }
    case Json::value_t::string: return parse_int_text(value.get_ref<const std::string&>());
    default:
      throw std::invalid_argument(std::string("int() argument must be a string, a bytes-like object or a real "
                                              "number, not '") + type_name(value) + "'");
  }
}

}  // namespace quorvane::api
