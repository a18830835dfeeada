// A batch of derivations under one password gives, lane by lane, the bytes of OpenSSL's
// PKCS5_PBKDF2_HMAC and Python's hashlib, on the SHA-extension lanes and on the single stream.
#include "utils/pbkdf2_batch.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/hex_bytes.h"
#include "support/python_oracle.h"
#include "utils/crypto.h"
#include "utils/pbkdf2.h"
#include "utils/pbkdf2_batch_testing.h"
#include "utils/worker_pool.h"

namespace quorvane::utils {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

using quorvane::testing::to_hex;

Bytes openssl(const Bytes& password, const Bytes& salt, unsigned iterations, std::size_t size) {
  Bytes out(size);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                              salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                              static_cast<int>(size), out.data()),
            1);
  return out;
}

// Lane costs that split groups into kernels in different ways, so that every kernel width
// runs whatever this machine measured: the measured ones, each group of up to four in one
// kernel of its own width, one lane at a time (no wider kernel), and threes first.
const std::vector<std::vector<double>> kPlans = {{}, {1, 0.99, 0.98, 0.97}, {1}, {1, 0.9, 0.4, 0.8}};

// Runs each test once on the lanes (where the CPU has them) and once on the single stream,
// and checks after every batch that it ran on the path the test is for.
class Pbkdf2BatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !cpu_has_sha_extensions()) GTEST_SKIP() << "this CPU has no SHA extensions";
    Pbkdf2BatchTesting::allow_sha_extensions(GetParam());
  }
  void TearDown() override {
    Pbkdf2BatchTesting::allow_sha_extensions(true);
    Pbkdf2BatchTesting::set_lane_costs({});
  }

  // The batch's keys, one per salt.
  std::vector<Bytes> batch(const Bytes& password, const std::vector<Bytes>& salts, unsigned iterations,
                           std::size_t size) {
    std::vector<std::span<const std::uint8_t>> views(salts.begin(), salts.end());
    Bytes out(salts.size() * size);
    const auto before = Pbkdf2BatchTesting::paths_of_this_thread();
    pbkdf2_hmac_sha256_batch(password, views, iterations, size, out);
    const auto after = Pbkdf2BatchTesting::paths_of_this_thread();
    const std::uint64_t streams = salts.size() * ((size + 31) / 32);
    EXPECT_EQ(after.lane_streams - before.lane_streams, GetParam() ? streams : 0);
    EXPECT_EQ(after.single_values - before.single_values, GetParam() ? 0 : salts.size());
    for (std::size_t w = 0; w < after.kernels.size(); ++w) kernels_run_[w] += after.kernels[w] - before.kernels[w];
    std::vector<Bytes> keys;
    for (std::size_t i = 0; i < salts.size(); ++i)
      keys.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(i * size),
                        out.begin() + static_cast<std::ptrdiff_t>((i + 1) * size));
    return keys;
  }

  std::array<std::uint64_t, 4> kernels_run_{};  // kernels of each width the batches ran
};

TEST_P(Pbkdf2BatchTest, PublishedVectors) {
  // RFC 7914, section 11: one salt alone, and beside others so it sits in a later lane.
  const auto one = batch(bytes_of("passwd"), {bytes_of("salt")}, 1, 64);
  EXPECT_EQ(to_hex(one[0]),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  const auto three = batch(bytes_of("Password"), {bytes_of("x"), bytes_of("NaCl"), Bytes{}}, 80000, 64);
  EXPECT_EQ(to_hex(three[1]),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
  EXPECT_EQ(three[0], openssl(bytes_of("Password"), bytes_of("x"), 80000, 64));
  EXPECT_EQ(three[2], openssl(bytes_of("Password"), Bytes{}, 80000, 64));
}

// Batches of every size from 1 to 20 (partial lane groups, several groups, salts repeated),
// random passwords around the one-block limit, salts of 0 to 100 bytes (one or two tail
// blocks), key sizes of part of a block to several blocks, and small iteration counts; on the
// lanes, under each split into kernels, and every kernel width runs.
TEST_P(Pbkdf2BatchTest, MatchesOpenSslOnRandomBatches) {
  std::mt19937 random(GetParam() ? 7914 : 8018);
  auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(random); };
  auto noise = [&](std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(pick(0, 255));
    return out;
  };
  for (const auto& plan : GetParam() ? kPlans : std::vector<std::vector<double>>{{}}) {
    if (GetParam()) Pbkdf2BatchTesting::set_lane_costs(plan);
    SCOPED_TRACE(::testing::PrintToString(plan));
    for (int round = 0; round < 3; ++round) {
      for (std::size_t count = 1; count <= 20; ++count) {
        const Bytes password = noise(pick(0, 200));
        std::vector<Bytes> salts;
        for (std::size_t i = 0; i < count; ++i)
          salts.push_back(i > 0 && pick(0, 9) == 0 ? salts[0] : noise(pick(0, 100)));
        const auto iterations = static_cast<unsigned>(pick(1, 30));
        const std::size_t size = pick(0, 2) == 0 ? pick(1, 100) : 32;
        const auto keys = batch(password, salts, iterations, size);
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_EQ(keys[i], openssl(password, salts[i], iterations, size))
              << "batch of " << count << ", lane " << i << ": password " << password.size() << ", salt "
              << salts[i].size() << ", iterations " << iterations << ", size " << size;
        }
      }
    }
  }
  if (GetParam()) {
    const std::size_t widths = Pbkdf2BatchTesting::lane_costs().size();
    ASSERT_GE(widths, 2u);
    for (std::size_t w = 0; w < widths; ++w) EXPECT_GT(kernels_run_[w], 0u) << "no kernel of " << w + 1 << " lanes ran";
  }
}

// At the password keys' own strength, nine keys (a full lane group and one more) with a password
// that is hashed before use, another of exactly one block and an empty one, checked by Python.
TEST_P(Pbkdf2BatchTest, MatchesPythonAtPasswordKeyStrength) {
  std::vector<Bytes> salts;
  for (std::size_t n : {16, 0, 1, 55, 56, 63, 64, 100, 16}) {
    Bytes salt(n);
    for (std::size_t i = 0; i < n; ++i) salt[i] = static_cast<std::uint8_t>(n * 31 + i * 7);
    salts.push_back(salt);
  }
  std::vector<std::string> requests;
  std::vector<std::string> derived;
  for (const Bytes& password : {Bytes(65, 0xA5), Bytes(64, 0x3C), Bytes{}}) {
    const auto keys = batch(password, salts, 100000, 32);
    for (std::size_t i = 0; i < salts.size(); ++i) {
      requests.push_back(to_hex(password) + " " + to_hex(salts[i]));
      derived.push_back(to_hex(keys[i]));
    }
  }
  const std::vector<std::string> python = quorvane::testing::python_map(
      "import hashlib\n"
      "def f(s):\n"
      "    password, salt = s.split(' ')\n"
      "    return hashlib.pbkdf2_hmac('sha256', bytes.fromhex(password), bytes.fromhex(salt), 100000, 32).hex()\n",
      requests);
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(derived[i], python[i]) << requests[i];
}

TEST_P(Pbkdf2BatchTest, RefusesBadArgumentsAndTakesAnEmptyBatch) {
  const Bytes salt = bytes_of("salt");
  const std::vector<std::span<const std::uint8_t>> salts = {salt, salt};
  Bytes out(64);
  EXPECT_THROW(pbkdf2_hmac_sha256_batch(bytes_of("pw"), salts, 0, 32, out), CryptoFailure);
  EXPECT_THROW(pbkdf2_hmac_sha256_batch(bytes_of("pw"), salts, 1, 0, out), CryptoFailure);
  Bytes short_out(63);
  EXPECT_THROW(pbkdf2_hmac_sha256_batch(bytes_of("pw"), salts, 1, 32, short_out), CryptoFailure);
  Bytes none;
  EXPECT_NO_THROW(pbkdf2_hmac_sha256_batch(bytes_of("pw"), {}, 1, 32, none));
}

INSTANTIATE_TEST_SUITE_P(Paths, Pbkdf2BatchTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ShaExtensions" : "SingleStream"; });

// A batch runs the kernels its lane costs make quickest; a wider kernel that measured dearer
// than one lane counts as one lane and, of equal splits, the widest kernel goes first.
TEST(Pbkdf2KernelSplitTest, FollowsTheLaneCosts) {
  if (!cpu_has_sha_extensions()) GTEST_SKIP() << "this CPU has no SHA extensions";
  using Runs = std::array<std::uint64_t, 4>;
  struct Case {
    std::vector<double> costs;
    std::size_t streams;
    Runs kernels;  // kernels of 1, 2, 3 and 4 lanes
  } const cases[] = {
      {{1, 0.99, 0.98, 0.97}, 4, {0, 0, 0, 1}}, {{1, 0.99, 0.98, 0.97}, 7, {0, 0, 1, 1}},
      {{1, 0.99, 0.98, 0.97}, 20, {0, 0, 0, 5}}, {{1}, 3, {3, 0, 0, 0}},
      {{1, 1.3, 1.2, 1.1}, 4, {0, 0, 0, 1}},    {{1, 0.5, 0.45, 0.6}, 4, {0, 2, 0, 0}},
  };
  const Bytes password = bytes_of("pw");
  for (const auto& c : cases) {
    Pbkdf2BatchTesting::set_lane_costs(c.costs);
    const std::vector<Bytes> salts(c.streams, bytes_of("salt"));
    const std::vector<std::span<const std::uint8_t>> views(salts.begin(), salts.end());
    Bytes out(32 * c.streams);
    const auto before = Pbkdf2BatchTesting::paths_of_this_thread();
    pbkdf2_hmac_sha256_batch(password, views, 2, 32, out);
    const auto after = Pbkdf2BatchTesting::paths_of_this_thread();
    Runs ran{};
    for (std::size_t w = 0; w < ran.size(); ++w) ran[w] = after.kernels[w] - before.kernels[w];
    EXPECT_EQ(ran, c.kernels) << c.streams << " streams, costs " << ::testing::PrintToString(c.costs);
    for (std::size_t i = 0; i < c.streams; ++i)
      EXPECT_EQ(Bytes(out.begin() + 32 * i, out.begin() + 32 * (i + 1)), openssl(password, salts[i], 2, 32)) << i;
  }
  Pbkdf2BatchTesting::set_lane_costs({});
}

// The group size that ends a batch soonest by the lane costs: small batches spread one value
// per thread, larger ones fill the lanes as far as they pay; where lanes gain nothing the
// values stay one per task. Kernel costs {1, 0.55, 0.45, 0.42} make groups of 1 to 8 take
// 1, 1.1, 1.35, 1.68, 2.45, 2.7, 3.03 and 3.36 times one derivation (8 as 4 + 4).
TEST(LaneGroupSizeTest, FitsTheBatchToTheLaneCostsAndTheThreads) {
  if (!cpu_has_sha_extensions()) GTEST_SKIP() << "this CPU has no SHA extensions";
  const std::vector<double> zen = {1, 0.55, 0.45, 0.42}, flat = {1, 1, 1, 1};
  struct Case {
    const std::vector<double>* costs;
    std::size_t count, threads, expected;
  } const cases[] = {
      {&zen, 0, 8, 1},   {&zen, 1, 8, 1},      {&zen, 8, 8, 1},     {&zen, 16, 8, 2},    {&zen, 45, 15, 3},
      {&zen, 1000, 15, 4}, {&zen, 5000, 1, 4}, {&flat, 16, 8, 1}, {&flat, 1000, 15, 1},
  };
  for (const auto& c : cases) {
    Pbkdf2BatchTesting::set_lane_costs(*c.costs);
    EXPECT_EQ(lane_group_size(c.count, c.threads), c.expected)
        << c.count << " values on " << c.threads << " threads, costs " << ::testing::PrintToString(*c.costs);
  }
  Pbkdf2BatchTesting::set_lane_costs({});
  Pbkdf2BatchTesting::allow_sha_extensions(false);
  // The single stream gains nothing from groups: the values are spread evenly.
  EXPECT_EQ(lane_group_size(20, 10), 2u);
  EXPECT_EQ(lane_group_size(100, 10), kDerivationLanes);
  Pbkdf2BatchTesting::allow_sha_extensions(true);
}

// The costs this machine measured, whatever they are, make a usable choice: one per kernel
// width, relative to one lane, and no batch that fits the threads is grouped. Threads that ask
// together for the first time all get the one measurement.
TEST(LaneGroupSizeTest, MeasuresThisMachineOnceForEveryThread) {
  if (!cpu_has_sha_extensions()) GTEST_SKIP() << "this CPU has no SHA extensions";
  constexpr int kThreads = 8;
  std::vector<std::vector<double>> seen(kThreads);
  std::vector<std::size_t> sizes(kThreads);
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) {
      }
      sizes[t] = lane_group_size(1000, 15);
      seen[t] = Pbkdf2BatchTesting::lane_costs();
    });
  }
  for (auto& thread : threads) thread.join();
  const std::vector<double> costs = seen[0];
  ASSERT_GE(costs.size(), 2u);
  EXPECT_EQ(costs[0], 1.0);
  for (const double c : costs) EXPECT_TRUE(c > 0 && c < 100) << c;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(seen[t], costs) << t;
    EXPECT_EQ(sizes[t], sizes[0]) << t;
  }
  EXPECT_GE(sizes[0], 1u);
  EXPECT_LE(sizes[0], kDerivationLanes);
  for (std::size_t count = 1; count <= 15; ++count) EXPECT_EQ(lane_group_size(count, 15), 1u) << count;
}

TEST(LaneGroupSizeTest, RefusesLaneCostsNoKernelHas) {
  EXPECT_THROW(Pbkdf2BatchTesting::set_lane_costs({1, 1, 1, 1, 1, 1, 1, 1, 1}), std::invalid_argument);
  EXPECT_THROW(Pbkdf2BatchTesting::set_lane_costs({1, 0}), std::invalid_argument);
  EXPECT_THROW(Pbkdf2BatchTesting::set_lane_costs({1, -0.5}), std::invalid_argument);
}

// Every index is handed out exactly once, in groups no larger than the lanes, on either path.
TEST(LaneGroupSizeTest, GroupsOnThePoolCoverEveryIndexOnce) {
  for (const bool lanes : {true, false}) {
    Pbkdf2BatchTesting::allow_sha_extensions(lanes);
    for (const std::size_t threads : {1, 3}) {
      WorkerPool pool(threads);
      for (std::size_t count = 0; count <= 40; ++count) {
        std::vector<std::atomic<int>> seen(count);
        std::atomic<std::size_t> largest{0};
        for_each_lane_group(pool, count, [&](std::size_t begin, std::size_t end) {
          ASSERT_LT(begin, end);
          std::size_t size = end - begin, was = largest.load();
          while (size > was && !largest.compare_exchange_weak(was, size)) {
          }
          for (std::size_t i = begin; i < end; ++i) seen[i]++;
        });
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << count << " values, index " << i;
        EXPECT_LE(largest.load(), kDerivationLanes);
      }
    }
  }
  Pbkdf2BatchTesting::allow_sha_extensions(true);
}

}  // namespace
}  // namespace quorvane::utils
