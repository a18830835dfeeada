// Reading a vendor's fields and a vendor id from page values.
#include "ui/vendors/utils/vendor_fields.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/db/store.h"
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
  return core::db::store::row_id(vendor_id);
}

std::string vendor_id_text(const Json& vendor_id) {
  if (vendor_id.is_null()) return "None";
  if (vendor_id.is_boolean()) return vendor_id.get<bool>() ? "True" : "False";
  if (vendor_id.is_string()) return vendor_id.get<std::string>();
  if (vendor_id.is_number()) return number_text(vendor_id);
  return vendor_id.dump();
}

}  // namespace quorvane::ui::vendors
