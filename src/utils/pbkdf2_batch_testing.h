// Test and benchmark seam of the batch derivation: which path ran, and the lane costs behind
// the choice of group sizes. Only tests and benchmarks include it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "utils/pbkdf2_batch.h"

namespace quorvane::utils {

struct Pbkdf2BatchTesting {
  // What the batches of the calling thread ran on since it started.
  struct Paths {
    std::uint64_t lane_streams = 0;            // 32-byte blocks derived in SHA-extension lanes
    std::uint64_t single_values = 0;           // values derived by the single stream, one by one
    std::array<std::uint64_t, 4> kernels{};    // kernels[w - 1]: kernels of w lanes run
  };
  [[nodiscard]] static Paths paths_of_this_thread();

  // false makes every batch take the single-stream derivation value by value, on any CPU;
  // true (the default) goes back to the choice by CPU. Output is the same.
  static void allow_sha_extensions(bool allowed);

  // The time of one derivation in a kernel of w lanes, relative to one lane alone, for w = 1
  // up to the widest kernel: what this machine measured the first time it needed them, or
  // what set_lane_costs gave. Empty without the SHA extensions.
  [[nodiscard]] static std::vector<double> lane_costs();
  // Replaces the measured costs (at most one per kernel width, each above 0, else it throws
  // std::invalid_argument; fewer leave the wider kernels unused); an empty list goes back to
  // the measured ones. Costs that fall with every lane make each batch of up to that many
  // streams one kernel of its own width.
  static void set_lane_costs(std::vector<double> costs);
};

}  // namespace quorvane::utils
