// A batch of derivations under one password gives, lane by lane, the bytes of OpenSSL's
// PKCS5_PBKDF2_HMAC and Python's hashlib, on the SHA-extension lanes and on the single stream.
#include "utils/pbkdf2_batch.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "support/python_oracle.h"
#include "utils/crypto.h"
#include "utils/pbkdf2.h"
#include "utils/worker_pool.h"

namespace quorvane::utils {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Bytes openssl(const Bytes& password, const Bytes& salt, unsigned iterations, std::size_t size) {
  Bytes out(size);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                              salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                              static_cast<int>(size), out.data()),
            1);
  return out;
}

// The batch's keys, one per salt.
std::vector<Bytes> batch(const Bytes& password, const std::vector<Bytes>& salts, unsigned iterations,
                         std::size_t size) {
  std::vector<std::span<const std::uint8_t>> views(salts.begin(), salts.end());
  Bytes out(salts.size() * size);
  pbkdf2_hmac_sha256_batch(password, views, iterations, size, out);
  std::vector<Bytes> keys;
  for (std::size_t i = 0; i < salts.size(); ++i)
    keys.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(i * size),
                      out.begin() + static_cast<std::ptrdiff_t>((i + 1) * size));
  return keys;
}

// Runs each test once on the lanes (where the CPU has them) and once on the single stream.
class Pbkdf2BatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !cpu_has_sha_extensions()) GTEST_SKIP() << "this CPU has no SHA extensions";
    allow_sha_extensions(GetParam());
    ASSERT_EQ(batch_uses_sha_extensions(), GetParam());
  }
  void TearDown() override { allow_sha_extensions(true); }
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
// blocks), key sizes of part of a block to several blocks, and small iteration counts.
TEST_P(Pbkdf2BatchTest, MatchesOpenSslOnRandomBatches) {
  std::mt19937 random(GetParam() ? 7914 : 8018);
  auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(random); };
  auto noise = [&](std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(pick(0, 255));
    return out;
  };
  for (int round = 0; round < 3; ++round) {
    for (std::size_t count = 1; count <= 20; ++count) {
      const Bytes password = noise(pick(0, 200));
      std::vector<Bytes> salts;
      for (std::size_t i = 0; i < count; ++i) salts.push_back(i > 0 && pick(0, 9) == 0 ? salts[0] : noise(pick(0, 100)));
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

// Small batches spread one value per thread; large ones fill the lanes; never more than the lanes.
TEST(LaneGroupSizeTest, FitsTheBatchToTheThreads) {
  if (!cpu_has_sha_extensions()) GTEST_SKIP() << "this CPU has no SHA extensions";
  struct Case {
    std::size_t count, threads, expected;
  } const cases[] = {{0, 8, 1}, {1, 8, 1}, {8, 8, 1}, {16, 8, 2}, {1000, 15, 8}, {5000, 1, 8}};
  for (const auto& c : cases)
    EXPECT_EQ(lane_group_size(c.count, c.threads), c.expected) << c.count << " values on " << c.threads;
  allow_sha_extensions(false);
  // The single stream gains nothing from groups: the values are spread evenly.
  EXPECT_EQ(lane_group_size(20, 10), 2u);
  EXPECT_EQ(lane_group_size(100, 10), kDerivationLanes);
  allow_sha_extensions(true);
}

// Every index is handed out exactly once, in groups no larger than the lanes, on either path.
TEST(LaneGroupSizeTest, GroupsOnThePoolCoverEveryIndexOnce) {
  for (const bool lanes : {true, false}) {
    allow_sha_extensions(lanes);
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
  allow_sha_extensions(true);
}

}  // namespace
}  // namespace quorvane::utils
