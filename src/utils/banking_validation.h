// Canadian bank-number rules: validation and stored form of the institution, transit and
// account numbers, and the names of the common institutions.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/text.h"

namespace quorvane::utils {

// Declared for callers that want a typed error; nothing here raises it.
class BankingValidationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// (valid, message): the message is set exactly when the check fails.
struct CheckResult {
  bool valid = false;
  std::optional<std::string> message;
};

// (valid, errors): errors in the order institution, transit, account; valid == errors.empty().
struct DetailsResult {
  bool valid = false;
  std::vector<std::string> errors;
};

// Every input may be text, a number or no value. No value, "", 0 and false count as
// missing; any other non-text value is read through its text form (12345.0 stays
// "12345.0" and fails). Nothing here throws for its inputs or logs.

// 1 to 3 decimal digits (any script) after trimming, value 1..999; "001" passes.
[[nodiscard]] CheckResult validate_institution_number(const text::Scalar& institution_number);
// 1 to 5 decimal digits once trimmed and stripped of hyphens and spaces; "0" passes.
[[nodiscard]] CheckResult validate_transit_number(const text::Scalar& transit_number);
// 1 to 12 digits (decimal or digit forms such as superscripts) once trimmed and stripped
// of hyphens and spaces. `institution_number` plays no part.
[[nodiscard]] CheckResult validate_account_number(const text::Scalar& account_number,
                                                  const text::Scalar& institution_number = {});
// The institution check, then the transit check; the first failure answers.
[[nodiscard]] CheckResult validate_routing_number(const text::Scalar& institution_number,
                                                  const text::Scalar& transit_number);
// All three checks, each whatever the others gave.
[[nodiscard]] DetailsResult validate_banking_details(const text::Scalar& institution_number,
                                                     const text::Scalar& transit_number,
                                                     const text::Scalar& account_number);

// Stored forms: the part before the first period; institution and transit keep only
// their digits, the account loses only spaces and hyphens. Missing gives "". No padding.
[[nodiscard]] std::string format_institution_number(const text::Scalar& institution_number);
[[nodiscard]] std::string format_transit_number(const text::Scalar& transit_number);
[[nodiscard]] std::string format_account_number(const text::Scalar& account_number,
                                                const text::Scalar& institution_number = {});

// The institution's name by its stored form ("1" and "001" alike), else "Unknown Bank".
[[nodiscard]] std::string get_bank_name(const text::Scalar& institution_number);

}  // namespace quorvane::utils
