// The values the vendor operations take: a vendor's seven fields and a vendor id as the
// page sends them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "core/db/repositories/vendor/vendor_command_repository.h"

namespace quorvane::ui::vendors {

using Json = nlohmann::ordered_json;

// The seven fields name, email, contact_name, institution_number, transit_number,
// account_number and notes; nullopt is "not given" (an add stores null, an edit keeps the
// stored value), an empty text is a value. Nothing is trimmed.
using VendorFields = core::db::VendorData;

// The seven fields read from a page map: an absent key or null gives nullopt, text is kept
// as it is, a number becomes its text form ("4", "4.0"). Throws std::invalid_argument when
// `vendor_data` is not a map or a field holds a flag, a list or a map.
[[nodiscard]] VendorFields vendor_fields_from_page(const Json& vendor_data);

// The row id a page value names, read as every store reads an id (utils::page::row_id):
// nullopt for a value that names no vendor (2.5, "abc", null, a flag). Throws std::invalid_argument "Unsupported vendor ID: ..." for
// a list or a map, which no statement can take as a parameter.
[[nodiscard]] std::optional<std::int64_t> vendor_row_id(const Json& vendor_id);

}  // namespace quorvane::ui::vendors
