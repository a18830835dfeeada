// The shared frame of the page methods.
#include "api/method_frame.h"

namespace quorvane::api {

namespace {

std::string count_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " positional argument" : " positional arguments"); }

}  // namespace

void check_argument_count(const std::string& method, const Json& args, std::size_t min, std::size_t max) {
  std::size_t given = args.is_array() ? args.size() : 0;
  if (given >= min && given <= max) return;
  std::string takes = min == max ? count_text(max)
                                 : "from " + std::to_string(min) + " to " + count_text(max);
  throw ArgumentCountError(method + "() takes " + takes + " but " + std::to_string(given) +
                           (given == 1 ? " was given" : " were given"));
}

Json argument(const Json& args, std::size_t index, Json fallback) {
  if (args.is_array() && index < args.size()) return args[index];
  return fallback;
}

Json failure_record(const std::string& error) { return Json{{"success", false}, {"error", error}}; }

Json catch_all(const std::function<Json()>& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return failure_record(e.what());
  } catch (...) {
    return failure_record("");
  }
}

}  // namespace quorvane::api
