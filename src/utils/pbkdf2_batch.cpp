// PBKDF2-HMAC-SHA256 in lanes: independent derivations advanced in lockstep on the x86 SHA
// extensions, SHA-256 written here from FIPS 180-4; elsewhere one derivation at a time.
#include "utils/pbkdf2_batch.h"

#include <openssl/crypto.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "utils/crypto_failure.h"
#include "utils/pbkdf2.h"
#include "utils/pbkdf2_batch_testing.h"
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

// Which path derived the values of this thread's batches, for tests.
thread_local Pbkdf2BatchTesting::Paths paths_run;

// One derivation stream: the salt, and which 32-byte block of the key it makes.
struct Stream {
  std::span<const std::uint8_t> salt;
  std::uint32_t block;  // 1-based, as the block index INT(i) of the derivation
  std::uint8_t* out;    // where its bytes go
  std::size_t take;     // how many of its 32 bytes are kept (the last block may be partial)
};

// The widest group of streams one kernel advances together (see the register plan).
constexpr std::size_t kMaxLanes = 4;
static_assert(kMaxLanes == std::tuple_size_v<decltype(Pbkdf2BatchTesting::Paths::kernels)>);

#ifdef QUORVANE_SHA_LANES

#define SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
// The kernel's pieces are inlined into one function per lane count, so that every lane's
// state stays in registers from the first round to the last.
#define SHA_INLINE SHA_TARGET __attribute__((always_inline)) inline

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

// Every block hashed after the first U is a 32-byte digest behind a one-block pad, so its
// words W8..W15 are always the same: the end marker, zeros, and the length of 96 bytes in bits.
alignas(16) constexpr std::uint32_t kPadWords[8] = {0x80000000u, 0, 0, 0, 0, 0, 0, 768};
// Those words plus their round constants, for rounds 8-11 and 12-15: each as the round
// instruction takes it, the first two words low and then the last two low.
alignas(16) constexpr std::uint32_t kPadRounds[16] = {
    kRound[8] + kPadWords[0],  kRound[9] + kPadWords[1],  kRound[10] + kPadWords[2], kRound[11] + kPadWords[3],
    kRound[10] + kPadWords[2], kRound[11] + kPadWords[3], 0, 0,
    kRound[12] + kPadWords[4], kRound[13] + kPadWords[5], kRound[14] + kPadWords[6], kRound[15] + kPadWords[7],
    kRound[14] + kPadWords[6], kRound[15] + kPadWords[7], 0, 0,
};

// A hash state in the order the round instruction takes it: {F, E, B, A} and {H, G, D, C}
// from the lowest 32-bit element up.
struct State {
  __m128i abef;
  __m128i cdgh;
};

SHA_INLINE __m128i load(const std::uint32_t* words) { return _mm_load_si128(reinterpret_cast<const __m128i*>(words)); }

// Big-endian 32-bit words from bytes, and back.
SHA_INLINE __m128i swap_words(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
}

// From words a..h in two vectors ({a, b, c, d} and {e, f, g, h}) to the round order.
SHA_INLINE State state_of(__m128i abcd, __m128i efgh) {
  const __m128i badc = _mm_shuffle_epi32(abcd, 0xB1);
  const __m128i hgfe = _mm_shuffle_epi32(efgh, 0x1B);
  return {_mm_alignr_epi8(badc, hgfe, 8), _mm_blend_epi16(hgfe, badc, 0xF0)};
}

// Words a..h again: the digest as message words of a next block, in the order they are read.
SHA_INLINE void words_of(__m128i abef, __m128i cdgh, __m128i& abcd, __m128i& efgh) {
  abcd = _mm_shuffle_epi32(_mm_unpackhi_epi64(abef, cdgh), 0xB1);
  efgh = _mm_shuffle_epi32(_mm_unpacklo_epi64(abef, cdgh), 0xB1);
}

// Four rounds: `wk` holds their message words plus round constants, `wk_high` the same with
// its last two words moved low (the second round instruction reads the low two only).
SHA_INLINE void rounds(__m128i& abef, __m128i& cdgh, __m128i wk, __m128i wk_high) {
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, wk_high);
}

SHA_INLINE void rounds(__m128i& abef, __m128i& cdgh, __m128i wk) { rounds(abef, cdgh, wk, _mm_shuffle_epi32(wk, 0x0E)); }

// The next four message words W[t..t+3] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16] from the
// four before them, oldest first.
SHA_INLINE __m128i schedule(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  return _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4)), w3);
}

// One compression of any block, one lane: the key pads and the salt's first block.
SHA_TARGET void compress_bytes(State& s, const std::uint8_t* block) {
  __m128i w[4];
  for (int i = 0; i < 4; ++i) w[i] = swap_words(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)));
  __m128i abef = s.abef, cdgh = s.cdgh;
  for (int i = 0; i < 16; ++i) {
    if (i >= 4) w[i & 3] = schedule(w[i & 3], w[(i + 1) & 3], w[(i + 2) & 3], w[(i + 3) & 3]);
    rounds(abef, cdgh, _mm_add_epi32(w[i & 3], load(kRound + 4 * i)));
  }
  s.abef = _mm_add_epi32(abef, s.abef);
  s.cdgh = _mm_add_epi32(cdgh, s.cdgh);
}

// The kernel's register plan. The SHA instructions reach only the 16 registers xmm0-xmm15, and
// the round instruction takes its message words in xmm0. Each lane holds its state (two
// registers) and its newest four message words (one) there for the whole compression; the
// older message words, read once or twice each, wait in memory, as do the lanes' running
// sums, touched once an iteration. Four lanes and three scratch registers fill the file; a
// wider kernel would spill the states the round chain waits on, so wider groups run as
// several kernels. The compiler keeps values in registers across a barrier only when they
// are not in memory: the barriers after each step keep it from carrying the old message
// words in registers too.
#define KEEP_IN_MEMORY() asm volatile("" ::: "memory")

// One compression in each of N lanes of a block that is the lane's digest (its state on
// entry) behind the one-block pad whose state is `from`; each lane's state is then that
// block's hash. Rounds are interleaved across lanes so that each lane's round latency is
// covered by the others'. The constant words W8..W15 need no schedule work of their own:
// s0 of W9..W12 and W9..W12 themselves are zero. `w` is the lanes' message memory.
template <std::size_t N>
SHA_INLINE void compress_digests(const State& from, __m128i (&abef)[N], __m128i (&cdgh)[N], __m128i (*w)[4]) {
  __m128i newest[N];  // each lane's last four message words
  __m128i w0[N], w1[N];
#pragma GCC unroll 4
  for (std::size_t l = 0; l < N; ++l) {
    words_of(abef[l], cdgh[l], w0[l], w1[l]);
    _mm_store_si128(&w[l][0], w0[l]);
    _mm_store_si128(&w[l][1], w1[l]);
    abef[l] = from.abef;
    cdgh[l] = from.cdgh;
  }
#pragma GCC unroll 4
  for (std::size_t l = 0; l < N; ++l) rounds(abef[l], cdgh[l], _mm_add_epi32(w0[l], load(kRound)));
#pragma GCC unroll 4
  for (std::size_t l = 0; l < N; ++l) rounds(abef[l], cdgh[l], _mm_add_epi32(w1[l], load(kRound + 4)));
  KEEP_IN_MEMORY();
#pragma GCC unroll 2
  for (std::size_t i = 0; i < 2; ++i) {
#pragma GCC unroll 4
    for (std::size_t l = 0; l < N; ++l) rounds(abef[l], cdgh[l], load(kPadRounds + 8 * i), load(kPadRounds + 8 * i + 4));
  }
  // W16..W31: the four schedules that still read the constant words, with what is known of them.
#pragma GCC unroll 4
  for (std::size_t l = 0; l < N; ++l) {
    newest[l] = _mm_sha256msg2_epu32(_mm_sha256msg1_epu32(w[l][0], w[l][1]), load(kPadWords + 4));
    _mm_store_si128(&w[l][2], newest[l]);
    rounds(abef[l], cdgh[l], _mm_add_epi32(newest[l], load(kRound + 16)));
  }
  KEEP_IN_MEMORY();
#pragma GCC unroll 4
  for (std::size_t l = 0; l < N; ++l) {
    newest[l] = schedule(w[l][1], load(kPadWords), load(kPadWords + 4), newest[l]);
    _mm_store_si128(&w[l][3], newest[l]);
    rounds(abef[l], cdgh[l], _mm_add_epi32(newest[l], load(kRound + 20)));
  }
  KEEP_IN_MEMORY();
#pragma GCC unroll 4
  for (std::size_t l = 0; l < N; ++l) {
    newest[l] = _mm_sha256msg2_epu32(_mm_add_epi32(load(kPadWords), _mm_alignr_epi8(newest[l], w[l][2], 4)), newest[l]);
    _mm_store_si128(&w[l][0], newest[l]);
    rounds(abef[l], cdgh[l], _mm_add_epi32(newest[l], load(kRound + 24)));
  }
  KEEP_IN_MEMORY();
#pragma GCC unroll 4
  for (std::size_t l = 0; l < N; ++l) {
    newest[l] = schedule(load(kPadWords + 4), w[l][2], w[l][3], newest[l]);
    _mm_store_si128(&w[l][1], newest[l]);
    rounds(abef[l], cdgh[l], _mm_add_epi32(newest[l], load(kRound + 28)));
  }
  KEEP_IN_MEMORY();
  // W32..W63: the ring of the last four vectors, W16.. in slot 2; the last two are read as the
  // newest only.
#pragma GCC unroll 8
  for (std::size_t i = 8; i < 16; ++i) {
#pragma GCC unroll 4
    for (std::size_t l = 0; l < N; ++l) {
      __m128i* m = w[l];
      newest[l] = schedule(m[(i + 2) & 3], m[(i + 3) & 3], m[i & 3], newest[l]);
      if (i < 14) _mm_store_si128(&m[(i + 2) & 3], newest[l]);
      rounds(abef[l], cdgh[l], _mm_add_epi32(newest[l], load(kRound + 4 * i)));
    }
    KEEP_IN_MEMORY();
  }
#pragma GCC unroll 4
  for (std::size_t l = 0; l < N; ++l) {
    abef[l] = _mm_add_epi32(abef[l], from.abef);
    cdgh[l] = _mm_add_epi32(cdgh[l], from.cdgh);
  }
}

SHA_TARGET State initial_state() { return state_of(load(kInitial), load(kInitial + 4)); }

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
    words_of(digest.abef, digest.cdgh, abcd, efgh);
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

// Runs N streams from their first HMAC to the last iteration, side by side.
template <std::size_t N>
SHA_TARGET __attribute__((noinline)) void derive_lanes(const Pads& pads, const Stream* streams, unsigned iterations) {
  // U_1's inner hash runs over the salt and the block index: any length, one lane at a time.
  State first[N];
  std::vector<std::uint8_t> message;
  for (std::size_t l = 0; l < N; ++l) {
    const Stream& st = streams[l];
    message.assign(st.salt.begin(), st.salt.end());
    for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(st.block >> shift));
    first[l] = pads.inner;
    finish(first[l], message.data(), message.size(), kBlock);
  }
  OPENSSL_cleanse(message.data(), message.size());
  // From here on each lane's values are indexed by constants only, so they can live in
  // registers; the sums and the message memory are kept out of them (see the register plan).
  __m128i abef[N], cdgh[N];                      // U_j of each lane, in round order
  alignas(16) __m128i sum_abef[N], sum_cdgh[N];  // U_1 ^ ... ^ U_j
  alignas(16) __m128i w[N][4];                   // each lane's older message words
  asm volatile("" : : "r"(sum_abef), "r"(sum_cdgh), "r"(w) : "memory");
#pragma GCC unroll 4
  for (std::size_t l = 0; l < N; ++l) {
    abef[l] = first[l].abef;
    cdgh[l] = first[l].cdgh;
  }
  OPENSSL_cleanse(first, sizeof first);
  compress_digests<N>(pads.outer, abef, cdgh, w);
#pragma GCC unroll 4
  for (std::size_t l = 0; l < N; ++l) {
    sum_abef[l] = abef[l];
    sum_cdgh[l] = cdgh[l];
  }
  for (unsigned j = 1; j < iterations; ++j) {
    compress_digests<N>(pads.inner, abef, cdgh, w);
    compress_digests<N>(pads.outer, abef, cdgh, w);
#pragma GCC unroll 4
    for (std::size_t l = 0; l < N; ++l) {
      sum_abef[l] = _mm_xor_si128(sum_abef[l], abef[l]);
      sum_cdgh[l] = _mm_xor_si128(sum_cdgh[l], cdgh[l]);
    }
  }
  alignas(16) std::array<std::uint8_t, kDigest * N> bytes;
#pragma GCC unroll 4
  for (std::size_t l = 0; l < N; ++l) {
    __m128i abcd, efgh;
    words_of(sum_abef[l], sum_cdgh[l], abcd, efgh);
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes.data() + kDigest * l), swap_words(abcd));
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes.data() + kDigest * l + 16), swap_words(efgh));
  }
  for (std::size_t l = 0; l < N; ++l) std::copy_n(bytes.begin() + kDigest * l, streams[l].take, streams[l].out);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  OPENSSL_cleanse(sum_abef, sizeof sum_abef);
  OPENSSL_cleanse(sum_cdgh, sizeof sum_cdgh);
  OPENSSL_cleanse(w, sizeof w);
}

// The lanes' states are the key and its parts. A kernel that has returned may have left
// spilled copies of them in its frame: this clears the stack below its caller's frame.
__attribute__((noinline)) void clear_kernel_frames() {
  unsigned char area[4096];
  OPENSSL_cleanse(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

using Kernel = void (*)(const Pads&, const Stream*, unsigned);
constexpr Kernel kKernels[kMaxLanes] = {derive_lanes<1>, derive_lanes<2>, derive_lanes<3>, derive_lanes<4>};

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

// Groups of up to this many streams are split into kernels by the best split; larger ones
// take kernels of the cheapest width first.
constexpr std::size_t kPlanned = 2 * kDerivationLanes;

// How a group of streams is split into kernels, from the cost of a derivation in a kernel of
// each width.
struct Plan {
  std::array<double, kMaxLanes> cost{};            // cost[w - 1]: one derivation in w lanes, 1 for one lane
  std::size_t widths = 0;                          // the kernels it uses: 1 .. widths lanes
  std::array<std::size_t, kPlanned + 1> first{};  // the kernel that starts a group of n streams
  std::array<double, kPlanned + 1> time{};        // a group of n streams, in one lane's derivations
  std::size_t cheapest = 1;                        // the width of the lowest cost
};

Plan plan_of(std::span<const double> cost) {
  Plan plan;
  plan.widths = std::min(cost.size(), kMaxLanes);
  std::copy_n(cost.begin(), plan.widths, plan.cost.begin());
  // A kernel of more lanes never ends sooner than one of fewer, and never costs more per
  // derivation than one lane alone (it does the same work with more to overlap): a
  // measurement that says otherwise is noise.
  std::array<double, kMaxLanes> kernel{};
  for (std::size_t w = 1; w <= plan.widths; ++w) {
    const double time = static_cast<double>(w) * std::min(plan.cost[w - 1], plan.cost[0]);
    kernel[w - 1] = std::max(time, w > 1 ? kernel[w - 2] : 0.0);
  }
  // The best split of each group size; of equal ones, the one that starts with the widest
  // kernel, which loses nothing when the measurement understated it.
  for (std::size_t n = 1; n <= kPlanned; ++n) {
    plan.time[n] = -1;
    for (std::size_t w = std::min(n, plan.widths); w >= 1; --w) {
      const double time = kernel[w - 1] + plan.time[n - w];
      if (plan.time[n] < 0 || time < plan.time[n] - 1e-9) {
        plan.time[n] = time;
        plan.first[n] = w;
      }
    }
  }
  for (std::size_t w = 2; w <= plan.widths; ++w)
    if (kernel[w - 1] / static_cast<double>(w) <= kernel[plan.cheapest - 1] / static_cast<double>(plan.cheapest) + 1e-9)
      plan.cheapest = w;
  return plan;
}

#ifdef QUORVANE_SHA_LANES

std::size_t first_kernel(const Plan& plan, std::size_t streams) {
  return streams > kPlanned ? plan.cheapest : plan.first[streams];
}

std::uint64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Times each kernel on this machine: a few short derivations per width, all widths in each
// round (in turn forwards and backwards), and per width its fastest round against one lane's
// fastest. One lane waits on its own round latency and keeps its pace beside other work on the
// same core; wider kernels need the SHA unit to themselves and slow down while a sibling
// thread uses it, so their best round is what they can do. CPU time of this thread, so that a
// preemption does not count. About 2.5 ms, once per process.
std::array<double, kMaxLanes> measure_lane_costs() {
  constexpr unsigned kIterations = 300;
  constexpr int kRounds = 11;
  const std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, kDigest * kMaxLanes> out{};
  std::array<Stream, kMaxLanes> streams;
  for (std::size_t l = 0; l < kMaxLanes; ++l) streams[l] = {salt, 1, out.data() + kDigest * l, kDigest};
  const Pads pads = pads_of(salt);
  std::array<double, kMaxLanes> fastest{};
  for (int round = -1; round < kRounds; ++round) {  // the first round only warms up
    for (std::size_t i = 0; i < kMaxLanes; ++i) {
      const std::size_t w = round % 2 == 0 ? i + 1 : kMaxLanes - i;
      const std::uint64_t start = thread_cpu_ns();
      kKernels[w - 1](pads, streams.data(), kIterations);
      const double per_stream = static_cast<double>(thread_cpu_ns() - start) / static_cast<double>(w);
      if (round >= 0 && per_stream > 0 && (fastest[w - 1] == 0 || per_stream < fastest[w - 1]))
        fastest[w - 1] = per_stream;
    }
  }
  std::array<double, kMaxLanes> cost;
  for (std::size_t w = 1; w <= kMaxLanes; ++w)
    cost[w - 1] = fastest[0] > 0 && fastest[w - 1] > 0 ? fastest[w - 1] / fastest[0] : 1.0;
  return cost;
}

const Plan& measured_plan() {
  static const Plan plan = plan_of(measure_lane_costs());
  return plan;
}

#endif

std::mutex given_mutex;      // guards given_plan
std::optional<Plan> given_plan;  // set by tests and benchmarks in place of the measured one

// The plan in use; measures the kernels the first time one is needed.
Plan current_plan() {
  {
    std::lock_guard lock(given_mutex);
    if (given_plan) return *given_plan;
  }
#ifdef QUORVANE_SHA_LANES
  return measured_plan();
#else
  return {};
#endif
}

}  // namespace

bool cpu_has_sha_extensions() {
  static const bool has = detect_sha_extensions();
  return has;
}

bool batch_uses_sha_extensions() { return sha_allowed.load(std::memory_order_relaxed) && cpu_has_sha_extensions(); }

std::size_t lane_group_size(std::size_t count, std::size_t threads) {
  if (count <= 1) return 1;
  threads = std::max<std::size_t>(threads, 1);
  // On the single stream a group gains nothing: spread the values evenly.
  if (!batch_uses_sha_extensions()) return std::min(kDerivationLanes, (count + threads - 1) / threads);
  const Plan plan = current_plan();
  std::size_t best = 1;
  double best_time = 0;
  for (std::size_t lanes = 1; lanes <= kDerivationLanes; ++lanes) {
    const std::size_t tasks = (count + lanes - 1) / lanes;
    const std::size_t rounds = (tasks + threads - 1) / threads;
    const double time = static_cast<double>(rounds) * plan.time[lanes];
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
    paths_run.single_values += salts.size();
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
  const Plan plan = current_plan();
  Pads pads = pads_of(password);
  for (std::size_t at = 0; at < streams.size();) {
    const std::size_t width = first_kernel(plan, streams.size() - at);
    kKernels[width - 1](pads, streams.data() + at, iterations);
    ++paths_run.kernels[width - 1];
    at += width;
  }
  clear_kernel_frames();
  OPENSSL_cleanse(&pads, sizeof pads);
  paths_run.lane_streams += streams.size();
#endif
}

Pbkdf2BatchTesting::Paths Pbkdf2BatchTesting::paths_of_this_thread() { return paths_run; }

void Pbkdf2BatchTesting::allow_sha_extensions(bool allowed) { sha_allowed.store(allowed, std::memory_order_relaxed); }

std::vector<double> Pbkdf2BatchTesting::lane_costs() {
  if (!cpu_has_sha_extensions()) return {};
  const Plan plan = current_plan();
  return {plan.cost.begin(), plan.cost.begin() + static_cast<std::ptrdiff_t>(plan.widths)};
}

void Pbkdf2BatchTesting::set_lane_costs(std::vector<double> costs) {
  if (costs.size() > kMaxLanes || std::any_of(costs.begin(), costs.end(), [](double c) { return !(c > 0); }))
    throw std::invalid_argument("lane costs: at most one per kernel, each above 0");
  std::lock_guard lock(given_mutex);
  if (costs.empty())
    given_plan.reset();
  else
    given_plan = plan_of(costs);
}

}  // namespace quorvane::utils
