// Readings of page values for the screen logic, on the shared Python-like text rules.
#include "ui/page_values.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "utils/text.h"

namespace quorvane::ui {

namespace text = utils::text;

std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  // The unsigned test comes before the integer one because is_number_integer() is true for
  // unsigned values too: 18446744073709551615 read as a signed number would come out as "-1".
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return text::float_repr(value.get<double>());
  return value.dump();
}

std::int64_t int_form(const Json& value) {
  if (value.is_boolean()) throw std::invalid_argument("a boolean is not an id");
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // Ids are signed 64-bit numbers, so 9223372036854775807 passes and 9223372036854775808 is
    // refused; the cast below would turn it into a negative id.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw std::out_of_range("integer out of range");
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!std::isfinite(v)) throw std::invalid_argument("cannot convert float " + text::float_repr(v) + " to integer");
    const double cut = std::trunc(v);
    // The lower bound, -2^63, is itself a valid integer, while the upper one, 2^63, is one past
    // the largest, hence "<" on one side and ">=" on the other. The test must precede the cast,
    // which is undefined out of range. -2.7 is cut to -2 and passes.
    if (cut < -9.2233720368547758e18 || cut >= 9.2233720368547758e18) throw std::out_of_range("integer out of range");
    return static_cast<std::int64_t>(cut);
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (auto n = text::parse_int(s)) return *n;
    throw std::invalid_argument("invalid literal for int() with base 10: '" + s + "'");
  }
  throw std::invalid_argument("int() argument must be a string or a number, not '" + std::string(value.type_name()) +
                              "'");
}

std::string stored_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Booleans and null are answered before text_form is asked, which would give "True" and "None"
  // instead.
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_null()) return "";
  return text_form(value);
}

}  // namespace quorvane::ui
