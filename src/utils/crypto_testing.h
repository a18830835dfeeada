// What tests may observe of the password keys: how many derivations ran.
#pragma once

#include <cstdint>

namespace quorvane::utils {

struct CryptoTesting {
  // Password keys derived by this process so far, on every thread; each key of a batch
  // counts once. A test reads it before and after the work it measures, while nothing else
  // derives.
  [[nodiscard]] static std::uint64_t key_derivations();
};

}  // namespace quorvane::utils
