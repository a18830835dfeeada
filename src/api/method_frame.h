// What the page methods share: their argument list, the result record for a failure and
// the catch-all that keeps every error inside the result.
#pragma once

#include <cstddef>
#include <functional>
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

// The argument at `index`, or `fallback` when the page left it out.
Json argument(const Json& args, std::size_t index, Json fallback = nullptr);

// {"success": false, "error": text}
Json failure_record(const std::string& error);

// Runs `body`; any error it raises becomes the failure record with the error's text.
Json catch_all(const std::function<Json()>& body);

}  // namespace quorvane::api
