// Shaping records for the page: a logic outcome's record, the JSON cleaning every listed
// record goes through, and the two display forms of a bank account number.
#pragma once

#include <string>

#include "api/json.h"

namespace quorvane::api {

// {"success", "message"} of a logic outcome (anything with those two fields).
template <class Outcome>
[[nodiscard]] Json outcome_record(const Outcome& result) {
  return Json{{"success", result.success}, {"message", result.message}};
}

// A fresh copy of `value` in which every byte string (a JSON binary value) at any depth has
// become text: its bytes read as UTF-8, every invalid sequence dropped. Map keys, order and
// every other value stay as they are.
Json clean_for_json(const Json& value);

// The account number as text: a byte string decoded (invalid sequences dropped), null as
// "", any other value as its text form.
std::string account_text(const Json& account_number);

// The masking of a number for logs and screens: "" for a false-like value, a text of at
// most 4 characters unchanged, else "•••• " and its last 4 characters.
std::string mask_account(const Json& account_number);

// The vendor screen's form: "" when the text is empty, else "•••• " and its last 4
// characters (the whole text when shorter).
std::string account_display(const Json& account_number);

}  // namespace quorvane::api
