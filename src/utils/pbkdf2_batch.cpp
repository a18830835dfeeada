// PBKDF2-HMAC-SHA256 in lanes: up to eight independent derivations advanced in lockstep on the
// x86 SHA extensions, SHA-256 written here from FIPS 180-4; elsewhere one derivation at a time.
#include "utils/pbkdf2_batch.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "utils/crypto.h"
#include "utils/pbkdf2.h"
#include "utils/worker_pool.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QUORVANE_SHA_LANES 1
#endif

namespace quorvane::utils {

namespace {

constexpr std::size_t kDigest = 32;
constexpr std::size_t kBlock = 64;

std::atomic<bool> sha_allowed{true};  // cleared only by tests and benchmarks

// One derivation stream: the salt, and which 32-byte block of the key it makes.
struct Stream {
  std::span<const std::uint8_t> salt;
  std::uint32_t block;  // 1-based, as the block index INT(i) of the derivation
  std::uint8_t* out;    // where its bytes go
  std::size_t take;     // how many of its 32 bytes are kept (the last block may be partial)
};

#ifdef QUORVANE_SHA_LANES

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// The 64 round constants (FIPS 180-4, 4.2.2).
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The initial hash value (FIPS 180-4, 5.3.3), a to h.
alignas(16) constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// A hash state in the order the round instruction takes it: {F, E, B, A} and {H, G, D, C}
// from the lowest 32-bit element up.
struct State {
  __m128i abef;
  __m128i cdgh;
};

// Big-endian 32-bit words from bytes, and back.
SHA_TARGET inline __m128i swap_words(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
}

// From words a..h in two vectors ({a, b, c, d} and {e, f, g, h}) to the round order.
SHA_TARGET inline State state_of(__m128i abcd, __m128i efgh) {
  const __m128i badc = _mm_shuffle_epi32(abcd, 0xB1);
  const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
  return {_mm_alignr_epi8(badc, hgfe, 8), _mm_blend_epi16(hgfe, badc, 0xF0)};
}

// Words a..h again: the digest as message words of a next block, in the order they are read.
SHA_TARGET inline void words_of(const State& s, __m128i& abcd, __m128i& efgh) {
  abcd = _mm_shuffle_epi32(_mm_unpackhi_epi64(s.abef, s.cdgh), 0xB1);
  efgh = _mm_shuffle_epi32(_mm_unpacklo_epi64(s.abef, s.cdgh), 0xB1);
}

// One compression of each lane's 16 message words (four vectors, W0..W3 first), rounds
// interleaved across lanes so that each lane's round latency is covered by the others'.
// The message vectors are used up as the schedule.
template <std::size_t N>
SHA_TARGET inline void compress(State (&s)[N], __m128i (&w)[N][4]) {
  State start[N];
#pragma GCC unroll 8
  for (std::size_t l = 0; l < N; ++l) start[l] = s[l];
#pragma GCC unroll 16
  for (std::size_t i = 0; i < 16; ++i) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * i));
#pragma GCC unroll 8
    for (std::size_t l = 0; l < N; ++l) {
      __m128i* m = w[l];
      if (i >= 4) {
        // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at a time.
        const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(m[i & 3], m[(i + 1) & 3]),
                                              _mm_alignr_epi8(m[(i + 3) & 3], m[(i + 2) & 3], 4));
        m[i & 3] = _mm_sha256msg2_epu32(partial, m[(i + 3) & 3]);
      }
      const __m128i wk = _mm_add_epi32(m[i & 3], k);
      s[l].cdgh = _mm_sha256rnds2_epu32(s[l].cdgh, s[l].abef, wk);
      s[l].abef = _mm_sha256rnds2_epu32(s[l].abef, s[l].cdgh, _mm_shuffle_epi32(wk, 0x0E));
    }
  }
#pragma GCC unroll 8
  for (std::size_t l = 0; l < N; ++l) {
    s[l].abef = _mm_add_epi32(s[l].abef, start[l].abef);
    s[l].cdgh = _mm_add_epi32(s[l].cdgh, start[l].cdgh);
  }
}

SHA_TARGET void compress_bytes(State& s, const std::uint8_t* block) {
  State one[1] = {s};
  __m128i w[1][4];
  for (int i = 0; i < 4; ++i) w[0][i] = swap_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)));
  compress<1>(one, w);
  s = one[0];
}

SHA_TARGET State initial_state() {
  return state_of(_mm_load_si128(reinterpret_cast<const __m128i*>(kInitial)),
                  _mm_load_si128(reinterpret_cast<const __m128i*>(kInitial + 4)));
}

// Hashes `size` more bytes into `s`, `hashed` bytes (whole blocks) having gone in before,
// and pads the message: `s` is then the digest.
SHA_TARGET void finish(State& s, const std::uint8_t* data, std::size_t size, std::uint64_t hashed) {
  const std::uint64_t bits = (hashed + size) * 8;
  for (; size >= kBlock; data += kBlock, size -= kBlock) compress_bytes(s, data);
  std::array<std::uint8_t, 2 * kBlock> tail{};
  std::copy_n(data, size, tail.begin());
  tail[size] = 0x80;
  const std::size_t blocks = size + 9 > kBlock ? 2 : 1;
  for (int i = 0; i < 8; ++i) tail[blocks * kBlock - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  for (std::size_t b = 0; b < blocks; ++b) compress_bytes(s, tail.data() + b * kBlock);
  OPENSSL_cleanse(tail.data(), tail.size());
}

// The HMAC key's states after its inner and its outer pad.
struct Pads {
  State inner;
  State outer;
};

SHA_TARGET Pads pads_of(std::span<const std::uint8_t> password) {
  std::array<std::uint8_t, kBlock> pad{};
  if (password.size() > kBlock) {
    // A key longer than one block is replaced by its digest.
    State digest = initial_state();
    finish(digest, password.data(), password.size(), 0);
    __m128i abcd, efgh;
    words_of(digest, abcd, efgh);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pad.data()), swap_words(abcd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pad.data() + 16), swap_words(efgh));
  } else {
    std::copy(password.begin(), password.end(), pad.begin());
  }
  Pads pads{initial_state(), initial_state()};
  for (auto& b : pad) b ^= 0x36;
  compress_bytes(pads.inner, pad.data());
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  compress_bytes(pads.outer, pad.data());
  OPENSSL_cleanse(pad.data(), pad.size());
  return pads;
}

// The message block of a 32-byte digest after a one-block pad: the digest words, the end
// marker, and the length of 64 + 32 bytes in bits.
SHA_TARGET inline void digest_message(const State& digest, __m128i (&m)[4]) {
  words_of(digest, m[0], m[1]);
  m[2] = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
  m[3] = _mm_set_epi32(768, 0, 0, 0);
}

// Runs N streams from their first HMAC to the last iteration, side by side.
template <std::size_t N>
SHA_TARGET void derive_lanes(const Pads& pads, const Stream* streams, unsigned iterations) {
  State u[N];    // U_j of each lane, in round order
  State sum[N];  // U_1 ^ ... ^ U_j
  __m128i m[N][4];
  std::vector<std::uint8_t> first;
  for (std::size_t l = 0; l < N; ++l) {
    // U_1's inner hash runs over the salt and the block index: any length, one lane at a time.
    const Stream& st = streams[l];
    first.assign(st.salt.begin(), st.salt.end());
    for (int shift = 24; shift >= 0; shift -= 8) first.push_back(static_cast<std::uint8_t>(st.block >> shift));
    u[l] = pads.inner;
    finish(u[l], first.data(), first.size(), kBlock);
    digest_message(u[l], m[l]);
    u[l] = pads.outer;
  }
  compress<N>(u, m);
  for (std::size_t l = 0; l < N; ++l) sum[l] = u[l];
  for (unsigned j = 1; j < iterations; ++j) {
#pragma GCC unroll 8
    for (std::size_t l = 0; l < N; ++l) {
      digest_message(u[l], m[l]);
      u[l] = pads.inner;
    }
    compress<N>(u, m);
#pragma GCC unroll 8
    for (std::size_t l = 0; l < N; ++l) {
      digest_message(u[l], m[l]);
      u[l] = pads.outer;
    }
    compress<N>(u, m);
#pragma GCC unroll 8
    for (std::size_t l = 0; l < N; ++l) {
      sum[l].abef = _mm_xor_si128(sum[l].abef, u[l].abef);
      sum[l].cdgh = _mm_xor_si128(sum[l].cdgh, u[l].cdgh);
    }
  }
  alignas(16) std::array<std::uint8_t, kDigest> bytes;
  for (std::size_t l = 0; l < N; ++l) {
    __m128i abcd, efgh;
    words_of(sum[l], abcd, efgh);
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes.data()), swap_words(abcd));
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes.data() + 16), swap_words(efgh));
    std::copy_n(bytes.begin(), streams[l].take, streams[l].out);
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  // The lanes' states are the key and its parts: whatever of them went to the stack is cleared.
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(sum, sizeof sum);
  OPENSSL_cleanse(m, sizeof m);
}

void derive_group(const Pads& pads, const Stream* streams, std::size_t n, unsigned iterations) {
  switch (n) {
    case 1: return derive_lanes<1>(pads, streams, iterations);
    case 2: return derive_lanes<2>(pads, streams, iterations);
    case 3: return derive_lanes<3>(pads, streams, iterations);
    case 4: return derive_lanes<4>(pads, streams, iterations);
    case 5: return derive_lanes<5>(pads, streams, iterations);
    case 6: return derive_lanes<6>(pads, streams, iterations);
    case 7: return derive_lanes<7>(pads, streams, iterations);
    default: return derive_lanes<8>(pads, streams, iterations);
  }
}

bool detect_sha_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

#else

bool detect_sha_extensions() { return false; }

#endif

[[noreturn]] void refuse() { throw CryptoFailure("Key derivation failed"); }

// Per-derivation cost of a task of L lanes relative to one stream alone (L = 1..8), as
// measured on SHA-extension CPUs: the SHA unit fills up at about eight lanes.
constexpr double kLaneCost[kDerivationLanes] = {1.0, 0.95, 0.78, 0.65, 0.62, 0.57, 0.55, 0.52};

}  // namespace

bool cpu_has_sha_extensions() {
  static const bool has = detect_sha_extensions();
  return has;
}

bool batch_uses_sha_extensions() { return sha_allowed.load(std::memory_order_relaxed) && cpu_has_sha_extensions(); }

void allow_sha_extensions(bool allowed) { sha_allowed.store(allowed, std::memory_order_relaxed); }

std::size_t lane_group_size(std::size_t count, std::size_t threads) {
  if (count <= 1) return 1;
  threads = std::max<std::size_t>(threads, 1);
  // On the single stream a group gains nothing: spread the values evenly.
  if (!batch_uses_sha_extensions()) return std::min(kDerivationLanes, (count + threads - 1) / threads);
  std::size_t best = 1;
  double best_time = 0;
  for (std::size_t lanes = 1; lanes <= kDerivationLanes; ++lanes) {
    const std::size_t tasks = (count + lanes - 1) / lanes;
    const std::size_t rounds = (tasks + threads - 1) / threads;
    const double time = static_cast<double>(rounds * lanes) * kLaneCost[lanes - 1];
    if (lanes == 1 || time < best_time - 1e-9) {
      best = lanes;
      best_time = time;
    }
  }
  return best;
}

void for_each_lane_group(WorkerPool& pool, std::size_t count,
                         const std::function<void(std::size_t begin, std::size_t end)>& fn) {
  if (count == 0) return;
  const std::size_t size = lane_group_size(count, pool.thread_count() + 1);
  const std::size_t groups = (count + size - 1) / size;
  pool.parallel_for(groups, [&](std::size_t g) { fn(g * size, std::min(count, (g + 1) * size)); });
}

void pbkdf2_hmac_sha256_batch(std::span<const std::uint8_t> password,
                              std::span<const std::span<const std::uint8_t>> salts, unsigned iterations,
                              std::size_t key_size, std::span<std::uint8_t> out) {
  if (iterations < 1 || key_size == 0 || out.size() / key_size != salts.size() || out.size() % key_size != 0)
    refuse();
  if (salts.empty()) return;
  if (!batch_uses_sha_extensions()) {
    for (std::size_t i = 0; i < salts.size(); ++i)
      pbkdf2_hmac_sha256(password, salts[i], iterations, out.subspan(i * key_size, key_size));
    return;
  }
#ifdef QUORVANE_SHA_LANES
  std::vector<Stream> streams;
  streams.reserve(salts.size() * ((key_size + kDigest - 1) / kDigest));
  for (std::size_t i = 0; i < salts.size(); ++i) {
    std::uint8_t* key = out.data() + i * key_size;
    for (std::size_t done = 0, block = 1; done < key_size; done += kDigest, ++block)
      streams.push_back({salts[i], static_cast<std::uint32_t>(block), key + done, std::min(kDigest, key_size - done)});
  }
  Pads pads = pads_of(password);
  for (std::size_t at = 0; at < streams.size(); at += kDerivationLanes)
    derive_group(pads, streams.data() + at, std::min(kDerivationLanes, streams.size() - at), iterations);
  OPENSSL_cleanse(&pads, sizeof pads);
#endif
}

}  // namespace quorvane::utils
