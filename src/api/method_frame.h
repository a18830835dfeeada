// What the page methods share: their argument list, the result record for a failure and
// the catch-all that keeps every error inside the result.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "api/json.h"

namespace quorvane::api {

// A call with too few or too many arguments never reaches the method: the bridge answers
// it with an error of its own (a rejected Promise), not with a result record.
class ArgumentCountError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Throws ArgumentCountError unless `min <= args.size() <= max`.
void check_argument_count(const std::string& method, const Json& args, std::size_t min, std::size_t max);

// How much one call's arguments may hold (as utils::json_larger_than counts): the fields
// of any form on the page take a few KiB, and a larger call would only cost memory and
// time. A content upload's file text is the one argument exempt: the bridge's message size
// and the method's own limit on the file bound it.
inline constexpr std::size_t MAX_ARGUMENT_BYTES = std::size_t{1} << 20;

// Arguments past MAX_ARGUMENT_BYTES never reach the method either: the bridge answers
// them with this error (a rejected Promise).
class ArgumentSizeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Throws ArgumentSizeError "The arguments of <method>() hold more than 1 MiB" when the
// arguments, leaving out the one at `exempt`, hold more than MAX_ARGUMENT_BYTES.
void check_argument_size(const std::string& method, const Json& args, std::optional<std::size_t> exempt);

// The argument at `index`, or `fallback` when the page left it out.
Json argument(const Json& args, std::size_t index, Json fallback = nullptr);

// {"success": false, "error": text}
Json failure_record(const std::string& error);

// Runs `body`; any error it raises becomes the failure record with the error's text.
Json catch_all(const std::function<Json()>& body);

}  // namespace quorvane::api
