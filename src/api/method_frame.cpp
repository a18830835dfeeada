// The shared frame of the page methods.
#include "api/method_frame.h"

#include "utils/json_size.h"

namespace quorvane::api {

namespace {

std::string count_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " positional argument" : " positional arguments"); }

}  // namespace

void check_argument_count(const std::string& method, const Json& args, std::size_t min, std::size_t max) {
  // Anything but an array counts as zero arguments, which passes when min is 0.
  std::size_t given = args.is_array() ? args.size() : 0;
  if (given >= min && given <= max) return;
  // With min and max both 1 and two given, the text reads "takes 1 positional argument but 2 were
  // given"; a range reads "takes from 1 to 2 positional arguments".
  std::string takes = min == max ? count_text(max)
                                 : "from " + std::to_string(min) + " to " + count_text(max);
  throw ArgumentCountError(method + "() takes " + takes + " but " + std::to_string(given) +
                           (given == 1 ? " was given" : " were given"));
}

void check_argument_size(const std::string& method, const Json& args, std::optional<std::size_t> exempt) {
  if (!args.is_array()) return;
  std::size_t used = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An empty optional equals no index, so without an exemption every argument is counted.
    if (i == exempt) continue;
    // Each argument is measured against what is left of the budget. The subtraction cannot wrap,
    // because the loop throws as soon as used exceeds the limit; exactly the limit is still
    // accepted.
    used += utils::json_size_up_to(args[i], MAX_ARGUMENT_BYTES - used);
    if (used > MAX_ARGUMENT_BYTES) {
      throw ArgumentSizeError("The arguments of " + method + "() hold more than " +
                              std::to_string(MAX_ARGUMENT_BYTES >> 20) + " MiB");
    }
  }
}

// A null the page passed explicitly is returned as null; the fallback applies only past the end of
// the list or when args is no array.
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
