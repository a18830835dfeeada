// The floor of work bound by key derivations, measured in turn with the work it judges (work,
// floor, work, floor, ...) so that both see the same machine: a floor measured once before or
// after drifts with the load. Figures are medians.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "utils/crypto.h"
#include "utils/pbkdf2_batch.h"
#include "utils/worker_pool.h"

namespace quorvane::bench {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

inline double since_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

inline double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The shared pool's threads and the caller, which works on its batches too.
inline std::size_t opening_threads() { return utils::WorkerPool::shared().thread_count() + 1; }

// One password-key derivation's CPU time in a full group of lanes on this thread, now, in ms.
inline double lane_derivation_ms() {
  std::vector<utils::Bytes> salts(utils::kDerivationLanes, utils::Bytes(16, 9));
  for (std::size_t i = 0; i < salts.size(); ++i) salts[i][0] = static_cast<std::uint8_t>(i);
  const double start = thread_cpu_ms();
  auto keys = utils::Crypto::create_crypto_batch("bench password", "bench-machine", salts);
  benchmark::DoNotOptimize(keys.data());
  return (thread_cpu_ms() - start) / static_cast<double>(salts.size());
}

// The derivations of the work, really run on the shared pool in lane groups now (the floor as
// the machine's load allows it), in ms.
inline double pool_derivations_ms(std::size_t derivations) {
  const auto start = std::chrono::steady_clock::now();
  utils::for_each_lane_group(utils::WorkerPool::shared(), derivations, [](std::size_t begin, std::size_t end) {
    auto keys = utils::Crypto::create_crypto_batch("bench password", "bench-machine",
                                                   std::vector<utils::Bytes>(end - begin));
    benchmark::DoNotOptimize(keys.data());
  });
  return since_ms(start);
}

// Medians of work and floors measured in turn.
struct Figures {
  double work_ms = 0;        // the work
  double floor_ms = 0;       // derivations x one derivation's cost in lanes / threads
  double pool_floor_ms = 0;  // the same derivations run on the pool
};

// Runs work(), then the floors, `rounds` times; work() answers false when it failed.
template <class Work>
bool interleaved(int rounds, std::size_t derivations, Work&& work, Figures& out,
                 std::size_t threads = opening_threads()) {
  std::vector<double> work_ms, floor_ms, pool_ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!work()) return false;
    work_ms.push_back(since_ms(start));
    floor_ms.push_back(lane_derivation_ms() * static_cast<double>(derivations) /
                       static_cast<double>(threads));
    pool_ms.push_back(pool_derivations_ms(derivations));
  }
  out = {median(work_ms), median(floor_ms), median(pool_ms)};
  return true;
}

// The counters every such benchmark prints.
inline void report(benchmark::State& state, const Figures& f, std::size_t derivations) {
  state.counters["work_ms"] = f.work_ms;
  state.counters["floor_ms"] = f.floor_ms;
  state.counters["pool_floor_ms"] = f.pool_floor_ms;
  state.counters["x_floor"] = f.floor_ms > 0 ? f.work_ms / f.floor_ms : 0;
  state.counters["x_pool_floor"] = f.pool_floor_ms > 0 ? f.work_ms / f.pool_floor_ms : 0;
  state.counters["derivations"] = static_cast<double>(derivations);
  state.counters["threads"] = static_cast<double>(opening_threads());
}

// Milliseconds of the fastest of `runs` calls of `work`.
template <class Work>
double fastest_ms(int runs, Work&& work) {
  double best = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const double ms = since_ms(start);
    if (i == 0 || ms < best) best = ms;
  }
  return best;
}

}  // namespace quorvane::bench
