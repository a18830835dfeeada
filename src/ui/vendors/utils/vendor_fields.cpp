// Reading a vendor's fields and a vendor id from page values.
#include "ui/vendors/utils/vendor_fields.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "utils/text.h"

namespace quorvane::ui::vendors {

namespace {

std::string number_text(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  return utils::text::float_repr(value.get<double>());
}

std::optional<std::string> field(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return number_text(*it);
  throw std::invalid_argument(std::string("Vendor field '") + key + "' must be text, not " + it->type_name());
}

// A decimal integer with an optional sign and nothing around it.
std::optional<std::int64_t> integer_text(const std::string& text) {
  std::size_t pos = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (pos == text.size()) return std::nullopt;
  for (std::size_t i = pos; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  try {
    std::size_t used = 0;
    const long long value = std::stoll(text, &used, 10);
    return used == text.size() ? std::optional<std::int64_t>(value) : std::nullopt;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

}  // namespace

VendorFields vendor_fields_from_page(const Json& vendor_data) {
  if (!vendor_data.is_object())
    throw std::invalid_argument(std::string("Vendor data must be a map, not ") + vendor_data.type_name());
  return VendorFields{
      .name = field(vendor_data, "name"),
      .email = field(vendor_data, "email"),
      .contact_name = field(vendor_data, "contact_name"),
      .institution_number = field(vendor_data, "institution_number"),
      .transit_number = field(vendor_data, "transit_number"),
      .account_number = field(vendor_data, "account_number"),
      .notes = field(vendor_data, "notes"),
  };
}

std::optional<std::int64_t> vendor_row_id(const Json& vendor_id) {
  if (vendor_id.is_structured()) throw std::invalid_argument("Unsupported vendor ID: " + vendor_id.dump());
  if (vendor_id.is_number_unsigned()) {
    const auto value = vendor_id.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (vendor_id.is_number_integer()) return vendor_id.get<std::int64_t>();
  if (vendor_id.is_number_float()) {
    const double value = vendor_id.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (!std::isfinite(value) || value != std::trunc(value) || value < -9223372036854775808.0 ||
        value >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (vendor_id.is_string()) return integer_text(vendor_id.get_ref<const std::string&>());
  return std::nullopt;  // null, or a flag: never read as id 1
}

std::string vendor_id_text(const Json& vendor_id) {
  if (vendor_id.is_null()) return "None";
  if (vendor_id.is_boolean()) return vendor_id.get<bool>() ? "True" : "False";
  if (vendor_id.is_string()) return vendor_id.get<std::string>();
  if (vendor_id.is_number()) return number_text(vendor_id);
  return vendor_id.dump();
}

}  // namespace quorvane::ui::vendors
