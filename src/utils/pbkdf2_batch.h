// Many PBKDF2-HMAC-SHA256 derivations under one password, advanced together in lanes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "utils/crypto_failure.h"

namespace quorvane::utils {

// The most values one pool task derives together, in one call. One SHA-256 stream waits on
// its own latency most of the time; a call advances its streams side by side in kernels of
// the widths this CPU runs fastest (measured once per process), so any group size up to this
// one works, and the size is a unit of work only.
inline constexpr std::size_t kDerivationLanes = 8;

// Writes PBKDF2-HMAC-SHA256(password, salts[i], iterations) into out[i * key_size, (i + 1) * key_size):
// for every input the same bytes as pbkdf2_hmac_sha256 of that salt alone. The HMAC states of
// the password are hashed once for the whole batch. Any number of salts; each call runs on the
// calling thread only (a batch path splits its values into groups for the worker pool).
// Throws CryptoFailure for iterations below 1, a key_size of 0 or an `out` of another size.
// Safe from many threads.
void pbkdf2_hmac_sha256_batch(std::span<const std::uint8_t> password,
                              std::span<const std::span<const std::uint8_t>> salts, unsigned iterations,
                              std::size_t key_size, std::span<std::uint8_t> out);

// Whether this CPU has the SHA extensions (and the SSE4.1 the lanes use beside them).
[[nodiscard]] bool cpu_has_sha_extensions();
// Whether batches run on the SHA extensions now: the CPU has them and they are allowed.
[[nodiscard]] bool batch_uses_sha_extensions();

// How many values one pool task should derive together when `count` values are spread over
// `threads` threads (the caller's included): the size, at most kDerivationLanes, that ends
// the whole batch soonest by this CPU's measured cost of each lane count, trading lanes per
// task against tasks per thread. The first call on the SHA extensions measures them (a few
// milliseconds, once per process).
[[nodiscard]] std::size_t lane_group_size(std::size_t count, std::size_t threads);

class WorkerPool;

// Runs fn(begin, end) for consecutive groups that together cover [0, count), each group one
// pool task of lane_group_size values (the pool's threads and the caller share them). Returns
// when all have ended; exceptions as WorkerPool::parallel_for.
void for_each_lane_group(WorkerPool& pool, std::size_t count,
                         const std::function<void(std::size_t begin, std::size_t end)>& fn);

}  // namespace quorvane::utils
