// Page arguments and result records, and the three readings the page methods give a
// value sent by the page: true-like, its text form, and an integer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace quorvane::api {

using Json = nlohmann::ordered_json;

// False for null, false, 0, 0.0, "", [] and {}; true for everything else.
bool truthy(const Json& value);

// The value as text the way the page's methods print it: text unchanged, null as "None",
// booleans as "True"/"False", numbers in their shortest form ("12.0", "1e-05"), lists and
// maps in their bracketed literal form ("['a', 1]", "{'k': None}").
std::string text_form(const Json& value);

// The value as an integer: integers as they are, booleans as 0/1, floats cut toward zero,
// text as a base-10 literal with surrounding white space, an optional sign and single
// underscores between digits. Anything else throws std::invalid_argument with the reason
// ("invalid literal for int() with base 10: 'abc'"); a value outside 64 bits throws
// std::out_of_range.
std::int64_t int_form(const Json& value);

}  // namespace quorvane::api
