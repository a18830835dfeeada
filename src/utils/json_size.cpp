// The early-stopping measure of a JSON value's size.
#include "utils/json_size.h"

namespace quorvane::utils {

namespace {

// Adds what `value` holds to `counted`; true once the count is past `limit`.
bool add_size(const nlohmann::ordered_json& value, std::size_t limit, std::size_t& counted) {
  if (value.is_string()) {
    counted += 1 + value.get_ref<const std::string&>().size();
  } else if (value.is_array()) {
    counted += 1;
    for (const auto& element : value) {
      if (add_size(element, limit, counted)) return true;
    }
  } else if (value.is_object()) {
    counted += 1;
    for (const auto& [key, element] : value.items()) {
      counted += 1 + key.size();
      if (counted > limit || add_size(element, limit, counted)) return true;
    }
  } else if (value.is_binary()) {
    counted += 1 + value.get_binary().size();
  } else {
    counted += 1;
  }
  return counted > limit;
}

}  // namespace

std::size_t json_size_up_to(const nlohmann::ordered_json& value, std::size_t limit) {
  std::size_t counted = 0;
  (void)add_size(value, limit, counted);
  return counted;
}

}  // namespace quorvane::utils
