// The readings of page values, on the shared Python-like text rules.
#include "utils/page_values.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "utils/text.h"

namespace quorvane::utils::page {

namespace {

// 2^63 is exact as a double; a whole double at or beyond it, or below -2^63, does not fit.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Text nested in a list or map goes through repr and gains quotes, while text_form returns text on
// its own bare. The two call each other, so nesting of any depth unfolds: ["a", ["b", null]] gives
// "['a', ['b', None]]".
std::string literal_form(const Json& value) {
  if (value.is_string()) return text::repr(value.get_ref<const std::string&>());
  return text_form(value);
}

// Needs names just for the kinds int_form refuses. Numbers and text are handled before that, and a
// boolean gets here only under Flags::Refused.
const char* type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "object";
  }
}

std::invalid_argument not_a_number(const Json& value) {
  return std::invalid_argument(std::string("int() argument must be a string, a bytes-like object or a real "
                                           "number, not '") + type_name(value) + "'");
}

std::int64_t int_of_text(const std::string& text) {
  const auto reading = text::read_int(text);
  if (reading.value) return *reading.value;
  // Python cuts the literal in its message at 200 characters; so does this, and a page's
  // megabyte of text never reaches a message or a log line whole.
  if (reading.too_large)
    throw std::out_of_range("integer " + text::first_chars(text::strip(text), 200) + " does not fit in 64 bits");
  // The cut falls on the quoted form, so the opening quote counts toward the 200 characters and a
  // long literal loses its closing quote.
  throw std::invalid_argument("invalid literal for int() with base 10: " + text::first_chars(text::repr(text), 200));
}

}  // namespace

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    // NaN compares unequal to 0.0 and so counts as true; -0.0 equals it and counts as false.
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    // Only emptiness counts, so the texts "0" and "false" are true.
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::binary: return !value.get_binary().empty();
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
    // Kept apart from the signed case: a value above the signed maximum would turn negative if
    // read as int64.
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return text::float_repr(value.get<double>());
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + literal_form(value[i]);
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      // ordered_json iterates in insertion order, so the text lists the keys as they were put in,
      // not sorted.
      for (const auto& [key, item] : value.items()) {
        out += (first ? "" : ", ") + text::repr(key) + ": " + literal_form(item);
        first = false;
      }
      return out + "}";
    }
    default: return value.dump();
  }
}

std::int64_t int_form(const Json& value, Flags flags) {
  switch (value.type()) {
    case Json::value_t::boolean:
      if (flags == Flags::Refused) throw not_a_number(value);
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      // Compared while still unsigned, before the cast: 9223372036854775807 passes and
      // 9223372036854775808 throws rather than wrapping to a negative number.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw std::out_of_range("integer " + std::to_string(n) + " does not fit in 64 bits");
      }
      return static_cast<std::int64_t>(n);
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      // NaN must be caught before the range check: both comparisons there are false for it, and it
      // would reach a cast whose result is undefined.
      if (std::isnan(d)) throw std::invalid_argument("cannot convert float NaN to integer");
      if (std::isinf(d)) throw std::invalid_argument("cannot convert float infinity to integer");
      const double cut = std::trunc(d);
      // The upper bound is excluded because 2^63 is one past the int64 maximum, while -2^63 is
      // itself a valid int64 and passes.
      if (cut >= kTwoTo63 || cut < -kTwoTo63) {
        throw std::out_of_range("integer " + text::float_repr(cut) + " does not fit in 64 bits");
      }
      return static_cast<std::int64_t>(cut);
    }
    case Json::value_t::string: return int_of_text(value.get_ref<const std::string&>());
    default: throw not_a_number(value);
  }
}

std::optional<std::int64_t> row_id(const Json& value) {
  // Must come before the is_number_integer test, which also holds for unsigned values:
  // 18446744073709551615 would otherwise be read as -1 and name a row.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // Unlike int_form, nothing is cut and nothing throws: 2.5 gives no id here, where int_form
    // makes it 2.
    if (!std::isfinite(v) || v != std::trunc(v) || v < -kTwoTo63 || v >= kTwoTo63) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_string()) return text::integer_key(value.get_ref<const std::string&>());
  // Booleans end here too, so true does not name row 1 even though int_form reads it as 1 by
  // default.
  return std::nullopt;
}

// The lowercase and empty forms apply to the outermost value only. A list goes through text_form
// whole, so [true, null] is stored as "[True, None]".
std::string stored_form(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_null()) return "";
  return text_form(value);
}

}  // namespace quorvane::utils::page
