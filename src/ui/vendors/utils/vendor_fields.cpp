// Reading a vendor's fields and a vendor id from page values.
#include "ui/vendors/utils/vendor_fields.h"

#include <stdexcept>

#include "utils/page_values.h"

namespace quorvane::ui::vendors {

namespace {

// Converts loosely typed page values into the typed fields and id the vendor operations take. Each
// of the seven fields goes through one helper that tells "not given" from a value and throws for a
// type it can't turn into text, naming the key.
std::optional<std::string> field(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return utils::page::text_form(*it);
  throw std::invalid_argument(std::string("Vendor field '") + key + "' must be text, not " + it->type_name());
}

}  // namespace

VendorFields vendor_fields_from_page(const Json& vendor_data) {
  if (!vendor_data.is_object())
    throw std::invalid_argument(std::string("Vendor data must be a map, not ") + vendor_data.type_name());
  // Designated initializers must follow the member order of VendorFields and are evaluated in that
  // order, so with several bad fields the first one listed here is the one reported.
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
  // Tested before row_id, so a list or a map ends in an error and not in the nullopt that means
  // "no such vendor".
  if (vendor_id.is_structured()) throw std::invalid_argument("Unsupported vendor ID: " + vendor_id.dump());
  return utils::page::row_id(vendor_id);
}

}  // namespace quorvane::ui::vendors
