// Bytes as lower-case hex digits, for tests that compare keys and digests with published text
// or hand them to an outside oracle.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "utils/hex.h"

namespace quorvane::testing {

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  return utils::hex::encode(bytes.data(), bytes.size());
}

}  // namespace quorvane::testing
