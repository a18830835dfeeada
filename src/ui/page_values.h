// How the screen logic reads values the page sent: ids, integers and the text a setting
// is stored as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/db/store.h"
#include "ui/logic_result.h"

namespace quorvane::ui {

// The value's text as messages show it: text unchanged, integers as digits, other numbers
// in their shortest form ("12.0"), null "None", booleans "True"/"False", else its JSON.
[[nodiscard]] std::string text_form(const Json& value);

// The integer form: integers as they are, other numbers cut toward zero, text holding a whole
// decimal number (blanks around it and a sign allowed). Throws std::invalid_argument with
// "invalid literal for int() with base 10: '<text>'" (or the kind that cannot be read);
// booleans are refused too, so a flag is never read as the id 1.
[[nodiscard]] std::int64_t int_form(const Json& value);

// The row id a page id names (the stores' one reading of an id).
using core::db::store::row_id;

// What a settings value is stored as: text unchanged, booleans "true"/"false", null "",
// numbers as their text.
[[nodiscard]] std::string stored_form(const Json& value);

}  // namespace quorvane::ui
