// The checks a vendor's fields pass before the vendor screen adds or changes a vendor.
#pragma once

#include <string>
#include <vector>

#include "ui/vendors/utils/vendor_fields.h"

namespace quorvane::ui::vendors {

// (valid, errors): valid exactly when errors is empty.
struct ValidationResult {
  bool valid = false;
  std::vector<std::string> errors;  // in rule order: name, bank numbers, e-mail; at most five
};

// Every rule runs and adds its message: "Vendor name is required."; for bank details given
// only in part, "... number is required when any bank details are provided." for each
// missing one; for all three given, the bank-number rules' own messages (no full stop);
// "Invalid email address." once when a given address lacks "@" or "." or is longer than
// 254 octets (utils::constants::MAX_EMAIL_ADDRESS_LENGTH). A value counts as
// given when it is present and not empty; blanks count. Reads nothing, throws nothing.
[[nodiscard]] ValidationResult validate_vendor_data(const VendorFields& data);

}  // namespace quorvane::ui::vendors
