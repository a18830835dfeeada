// How a value the page sent is read, one way for every layer: whether it is true-like, its
// text form, its integer, the row id it names, and the text a setting stores it as.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvane::utils::page {

using Json = nlohmann::ordered_json;

// False for null, false, 0, 0.0, "", empty bytes, [] and {}; true for everything else.
[[nodiscard]] bool truthy(const Json& value);

// The value as text the way messages print it: text unchanged, null "None", booleans
// "True"/"False", numbers in their shortest form ("12.0", "1e-05"), lists and maps in their
// bracketed literal form ("['a', 1]", "{'k': None}").
[[nodiscard]] std::string text_form(const Json& value);

// Whether int_form takes a flag as the number 0 or 1 or refuses it.
enum class Flags { AsNumber, Refused };

// The value as an integer: integers as they are, floats cut toward zero, text as a base-10
// literal (white space around it, an optional sign, single underscores between digits).
// Anything else throws std::invalid_argument with the reason ("invalid literal for int()
// with base 10: 'abc'"); a value outside 64 bits throws std::out_of_range.
[[nodiscard]] std::int64_t int_form(const Json& value, Flags flags = Flags::AsNumber);

// The row id a page id names, as a store's "id = ?" matches it: 2, 2.0, " 2", "+2", "2.0"
// and "2e0" name 2; a fractional number, "0x2", a flag, null, a list or a map name nothing.
[[nodiscard]] std::optional<std::int64_t> row_id(const Json& value);

// What a settings value is stored as: text unchanged, booleans "true"/"false", null "",
// anything else its text form.
[[nodiscard]] std::string stored_form(const Json& value);

}  // namespace quorvane::utils::page
