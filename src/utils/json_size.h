// The size of a JSON value the page sent, measured without writing it out.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>

namespace quorvane::utils {

// The octets `value` holds: its texts and keys, plus one octet for each element, member
// and other value (never more than its JSON text takes). The walk stops as soon as the
// count passes `limit`, answering a count past it, so a huge value costs no more than a
// small one.
[[nodiscard]] std::size_t json_size_up_to(const nlohmann::ordered_json& value, std::size_t limit);

// Whether `value` holds more than `limit` octets, as json_size_up_to counts them.
[[nodiscard]] inline bool json_larger_than(const nlohmann::ordered_json& value, std::size_t limit) {
  return json_size_up_to(value, limit) > limit;
}

}  // namespace quorvane::utils
