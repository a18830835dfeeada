// Many PBKDF2-HMAC-SHA256 derivations under one password, advanced together in lanes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace quorvane::utils {

// The most derivations one call advances side by side. One SHA-256 stream waits on its own
// latency most of the time; this many keep the CPU's SHA unit busy.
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
// For tests and benchmarks: false makes every batch take the single-stream derivation value
// by value, on any CPU; true (the default) goes back to the choice by CPU. Output is the same.
void allow_sha_extensions(bool allowed);

// How many values one pool task should derive together when `count` values are spread over
// `threads` threads (the caller's included): the size, at most kDerivationLanes, that ends
// the whole batch soonest, trading lanes per task against tasks per thread.
[[nodiscard]] std::size_t lane_group_size(std::size_t count, std::size_t threads);

class WorkerPool;

// Runs fn(begin, end) for consecutive groups that together cover [0, count), each group one
// pool task of lane_group_size values (the pool's threads and the caller share them). Returns
// when all have ended; exceptions as WorkerPool::parallel_for.
void for_each_lane_group(WorkerPool& pool, std::size_t count,
                         const std::function<void(std::size_t begin, std::size_t end)>& fn);

}  // namespace quorvane::utils
