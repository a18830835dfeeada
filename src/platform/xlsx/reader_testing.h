// The testing seam of the reader: whether a read stayed on the quick scanner. Only tests
// include this.
#pragma once

#include <cstdint>

namespace quorvane::platform::xlsx::testing {

// Workbooks that reads on this thread have read again by expat because the quick scanner
// declined one of their parts.
[[nodiscard]] std::uint64_t expat_rereads();

}  // namespace quorvane::platform::xlsx::testing
