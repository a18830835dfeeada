// The floor of work bound by key derivations, measured in turn with the work it judges (work,
// floor, work, floor, ...) so that both see the same machine: a floor measured once before or
// after drifts with the load. Figures are medians.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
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

// The CPU's model name, as the kernel tells it.
inline std::string cpu_model() {
  std::ifstream info("/proc/cpuinfo");
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown";
}

// Every program that measures floors says on which CPU (the library prints the load average).
inline const bool cpu_model_in_context = (benchmark::AddCustomContext("cpu_model", cpu_model()), true);

// The one-minute load average now: a figure is read beside the load it was measured under.
inline double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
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

#if defined(__x86_64__)
// The CPU's own limit for SHA-256 on its SHA extensions: the instructions of one compression
// (16 x four rounds with their message additions and shuffles, 12 x the message schedule, the
// feed-forward and the re-reading of the digest as the next message), in several lanes whose
// only dependences are each lane's own round chain: message words come from memory, so no
// schedule waits on another. Nothing the kernel could do with these instructions is faster.
namespace sha_mix {

#define QV_MIX_ROUNDS(A, C)                                                                    \
  "movdqa (%[m]), %%xmm0\n\t" "paddd (%[k]), %%xmm0\n\t" "sha256rnds2 %%xmm0, " A ", " C "\n\t" \
  "pshufd $0x0e, %%xmm0, %%xmm0\n\t" "sha256rnds2 %%xmm0, " C ", " A "\n\t"
#define QV_MIX_SCHEDULED(A, C)                                                                 \
  "movdqa (%[m]), %%xmm13\n\t" "sha256msg1 16(%[m]), %%xmm13\n\t" "movdqa 48(%[m]), %%xmm14\n\t"  \
  "palignr $4, 32(%[m]), %%xmm14\n\t" "paddd %%xmm14, %%xmm13\n\t" "sha256msg2 48(%[m]), %%xmm13\n\t" \
  "movdqa %%xmm13, %%xmm0\n\t" "paddd (%[k]), %%xmm0\n\t" "sha256rnds2 %%xmm0, " A ", " C "\n\t"    \
  "pshufd $0x0e, %%xmm0, %%xmm0\n\t" "sha256rnds2 %%xmm0, " C ", " A "\n\t"
#define QV_MIX_END(A, C)                                                                       \
  "paddd 64(%[m]), " A "\n\t" "paddd 80(%[m]), " C "\n\t" "movdqa " A ", %%xmm13\n\t"           \
  "punpckhqdq " C ", %%xmm13\n\t" "pshufd $0xb1, %%xmm13, %%xmm13\n\t" "movdqa " A ", %%xmm14\n\t" \
  "punpcklqdq " C ", %%xmm14\n\t" "pshufd $0xb1, %%xmm14, %%xmm14\n\t" "pxor %%xmm13, %%xmm14\n\t"
#define QV_MIX_LANES4(STEP) \
  STEP("%%xmm1", "%%xmm7") STEP("%%xmm2", "%%xmm8") STEP("%%xmm3", "%%xmm9") STEP("%%xmm4", "%%xmm10")
#define QV_MIX_LANES5(STEP) QV_MIX_LANES4(STEP) STEP("%%xmm5", "%%xmm11")
#define QV_MIX_LANES6(STEP) QV_MIX_LANES5(STEP) STEP("%%xmm6", "%%xmm12")
#define QV_MIX_COMPRESSION(LANES)                                                           \
  LANES(QV_MIX_ROUNDS) LANES(QV_MIX_ROUNDS) LANES(QV_MIX_ROUNDS) LANES(QV_MIX_ROUNDS)       \
  LANES(QV_MIX_SCHEDULED) LANES(QV_MIX_SCHEDULED) LANES(QV_MIX_SCHEDULED) LANES(QV_MIX_SCHEDULED) \
  LANES(QV_MIX_SCHEDULED) LANES(QV_MIX_SCHEDULED) LANES(QV_MIX_SCHEDULED) LANES(QV_MIX_SCHEDULED) \
  LANES(QV_MIX_SCHEDULED) LANES(QV_MIX_SCHEDULED) LANES(QV_MIX_SCHEDULED) LANES(QV_MIX_SCHEDULED) \
  LANES(QV_MIX_END)
#define QV_MIX_LOOP(NAME, LANES)                                                                  \
  __attribute__((target("sha,ssse3,sse4.1"), noinline)) inline void NAME(const std::uint32_t* m,  \
                                                                         const std::uint32_t* k,  \
                                                                         long count) {            \
    asm volatile("1:\n\t" QV_MIX_COMPRESSION(LANES) "dec %[n]\n\t" "jnz 1b\n\t"                  \
                 : [n] "+r"(count)                                                                \
                 : [m] "r"(m), [k] "r"(k)                                                         \
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", \
                   "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "cc", "memory");                  \
  }
QV_MIX_LOOP(four, QV_MIX_LANES4)
QV_MIX_LOOP(five, QV_MIX_LANES5)
QV_MIX_LOOP(six, QV_MIX_LANES6)

}  // namespace sha_mix

// One password-key derivation (200,000 compressions) at the SHA instruction mix's best over
// 4, 5 and 6 lanes, in this thread's CPU time now, in ms; 0 on a CPU without the extensions.
inline double sha_mix_floor_ms() {
  if (!utils::cpu_has_sha_extensions()) return 0;
  constexpr long kCompressions = 20000;  // per lane
  alignas(16) static const std::uint32_t message[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  alignas(16) static const std::uint32_t constants[4] = {0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5};
  double best = 0;
  int lanes = 4;
  for (auto* loop : {sha_mix::four, sha_mix::five, sha_mix::six}) {
    const double start = thread_cpu_ms();
    loop(message, constants, kCompressions);
    const double ms = (thread_cpu_ms() - start) / static_cast<double>(kCompressions * lanes) * 200000.0;
    if (lanes == 4 || ms < best) best = ms;
    ++lanes;
  }
  return best;
}
#else
inline double sha_mix_floor_ms() { return 0; }  // no SHA extensions to measure
#endif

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
  state.counters["load"] = load_average();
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
