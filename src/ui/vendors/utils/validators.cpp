// The vendor screen's field checks: name, bank numbers as a group, e-mail address.
#include "ui/vendors/utils/validators.h"

#include "utils/banking_validation.h"
#include "utils/constants.h"
#include "utils/text.h"

namespace quorvane::ui::vendors {

using utils::text::non_empty;

// Checks a vendor's fields in a fixed order (name, bank numbers, e-mail) and gathers a message for
// each rule that fails instead of stopping at the first. The bank numbers stand or fall as a
// group: none given is fine, some given reports the missing ones, and all three given go on to the
// shared banking rules.
ValidationResult validate_vendor_data(const VendorFields& data) {
  ValidationResult result;
  auto& errors = result.errors;
  if (!non_empty(data.name)) errors.emplace_back("Vendor name is required.");

  const bool institution = non_empty(data.institution_number);
  const bool transit = non_empty(data.transit_number);
  const bool account = non_empty(data.account_number);
  if (institution || transit || account) {
    if (!institution) errors.emplace_back("Institution number is required when any bank details are provided.");
    if (!transit) errors.emplace_back("Transit number is required when any bank details are provided.");
    if (!account) errors.emplace_back("Account number is required when any bank details are provided.");
    // Partial details are reported as missing only; the given numbers are judged once all are there.
    if (institution && transit && account) {
      // All three flags are true here, so each optional holds a value to dereference.
      auto details = utils::validate_banking_details(*data.institution_number, *data.transit_number,
                                                     *data.account_number);
      if (!details.valid) errors.insert(errors.end(), details.errors.begin(), details.errors.end());
    }
  }

  // non_empty comes first because the tests after it dereference the optional. "a@b" fails for
  // want of a period, while the order of "@" and "." plays no part.
  if (non_empty(data.email) &&
      (data.email->find('@') == std::string::npos || data.email->find('.') == std::string::npos ||
       data.email->size() > utils::constants::MAX_EMAIL_ADDRESS_LENGTH))
    errors.emplace_back("Invalid email address.");

  result.valid = errors.empty();
  return result;
}

}  // namespace quorvane::ui::vendors
