// The floor of work bound by key derivations, measured in the run that reports beside it:
// one derivation's time, times the derivations, over the threads that share them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "utils/crypto.h"
#include "utils/worker_pool.h"

namespace quorvane::bench {

// The median of a few password-key derivations on this thread, in milliseconds.
inline double derivation_ms() {
  static const double median = [] {
    const utils::Bytes salt(16, 9);
    std::vector<double> times;
    for (int i = 0; i < 7; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const utils::Crypto crypto("bench password", "bench-machine", salt);
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }();
  return median;
}

// The shared pool's threads and the caller, which works on its batches too.
inline std::size_t opening_threads() { return utils::WorkerPool::shared().thread_count() + 1; }

inline double floor_ms(std::size_t derivations) {
  return derivation_ms() * static_cast<double>(derivations) / static_cast<double>(opening_threads());
}

// The same derivations really run on the shared pool now: the floor as the machine's load
// allows it at the moment of the run, in milliseconds (the fastest of three).
inline double pool_floor_ms(std::size_t derivations);

// Milliseconds of the fastest of `runs` calls of `work`.
template <class Work>
double fastest_ms(int runs, Work&& work) {
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i == 0 || ms < best) best = ms;
  }
  return best;
}

inline double pool_floor_ms(std::size_t derivations) {
  const utils::Bytes salt(16, 9);
  return fastest_ms(3, [&] {
    utils::WorkerPool::shared().parallel_for(derivations, [&](std::size_t) {
      const utils::Crypto crypto("bench password", "bench-machine", salt);
    });
  });
}

}  // namespace quorvane::bench
