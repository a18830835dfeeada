// Receiver-name cleaning: the one rule set that turns a payee name into the "Receiver
// name" of an EFT record, shared by the converter and the e-mail vendor matching.
#pragma once

#include <string>

#include "utils/cell.h"
#include "utils/text.h"

namespace quorvane::utils {

// The result whenever the name is missing or nothing usable is left.
inline const std::string PLACEHOLDER_CO = "PlaceholderCo";

// Only A-Z, a-z, 0-9, single inner spaces and periods; at most `max_length` characters;
// letter case unchanged. No value, "", and a float NaN give PLACEHOLDER_CO; any other
// non-text value is cleaned in its text form (12.0 as a float gives "12.0").
[[nodiscard]] std::string clean_receiver_name(const text::Scalar& name, int max_length = 30);
// The same for a workbook cell; the reader's missing marker (an empty cell) gives
// PLACEHOLDER_CO, a date its "YYYY-MM-DD HH:MM:SS" form.
[[nodiscard]] std::string clean_receiver_name(const utils::Cell& name, int max_length = 30);

// True only for a floating-point NaN.
[[nodiscard]] bool is_nan(const text::Scalar& value);

}  // namespace quorvane::utils
