// The password-key derivation gives the same bytes as OpenSSL's PKCS5_PBKDF2_HMAC, Python's
// hashlib and the published vectors.
#include "utils/pbkdf2.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "support/hex_bytes.h"
#include "support/python_oracle.h"
#include "utils/crypto.h"

namespace quorvane::utils {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

using quorvane::testing::to_hex;

// The output length is set by the size of the buffer, so it must have its full size before the
// call.
Bytes ours(const Bytes& password, const Bytes& salt, unsigned iterations, std::size_t size) {
  Bytes out(size);
  pbkdf2_hmac_sha256(password, salt, iterations, out);
  return out;
}

// The reference result. PKCS5_PBKDF2_HMAC returns 1 on success. EXPECT is used because ASSERT
// needs a function that returns void, so a failure is recorded and the buffer is still returned.
Bytes openssl(const Bytes& password, const Bytes& salt, unsigned iterations, std::size_t size) {
  Bytes out(size);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                              salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                              static_cast<int>(size), out.data()),
            1);
  return out;
}

// Password bytes of a given length, not all the same so a truncated key block shows.
Bytes counting(std::size_t n, std::uint8_t start) {
  Bytes out(n);
  // The sum wraps at 256: from 0x21, byte 32 is 33 + 224 = 257, stored as 1. As 7 is odd, values
  // repeat only after 256 bytes, so no two bytes of a 200-byte password are equal.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + 7 * i);
  return out;
}

TEST(Pbkdf2Test, PublishedVectors) {
  // RFC 7914, section 11.
  EXPECT_EQ(to_hex(ours(bytes_of("passwd"), bytes_of("salt"), 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  // 64 bytes are two SHA-256 output blocks, so the block number that goes into the second one is
  // checked too, here with a high count.
  EXPECT_EQ(to_hex(ours(bytes_of("Password"), bytes_of("NaCl"), 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

// Every key-block length that takes another path (empty, short, one block less one, one block,
// hashed first), every salt length class, and UTF-8 text, at the password keys' own count.
TEST(Pbkdf2Test, MatchesOpenSslAndPythonAtPasswordKeyStrength) {
  // The Python script below spells out the same 100000 and 32, so a change here has to be made
  // there as well.
  constexpr unsigned kIterations = 100000;
  std::vector<Bytes> passwords;
  // HMAC-SHA-256 has a 64-byte key block: 63 bytes are padded with zeros, 64 fill it, and 65 or
  // 200 are first hashed down to 32.
  for (std::size_t n : {0, 1, 63, 64, 65, 200}) passwords.push_back(counting(n, 0x21));
  passwords.push_back(bytes_of("Mot de passe \xC3\xA9t\xC3\xA9 \xE2\x82\xAC 3d1219c7c4c5404aaa1f6d2a48adfda4"));
  passwords.push_back(bytes_of("\xE5\xAF\x86\xE7\xA0\x81\xF0\x9F\x94\x91"));
  const std::vector<Bytes> salts = {Bytes{}, counting(16, 0x80), counting(100, 0x03)};

  std::vector<std::string> requests;
  std::vector<std::string> derived;
  for (const Bytes& password : passwords) {
    for (const Bytes& salt : salts) {
      const Bytes key = ours(password, salt, kIterations, 32);
      EXPECT_EQ(key, openssl(password, salt, kIterations, 32)) << password.size() << " / " << salt.size();
      derived.push_back(to_hex(key));
      // An empty password or salt becomes empty hex text. The single space still splits the
      // request into two fields, because Python's split(' ') keeps empty ones.
      requests.push_back(to_hex(password) + " " + to_hex(salt));
    }
  }
  // The 8 passwords and 3 salts make 24 requests, and the answers are matched to them by index.
  const std::vector<std::string> python = quorvane::testing::python_map(
      "import hashlib\n"
      "def f(s):\n"
      "    password, salt = s.split(' ')\n"
      "    return hashlib.pbkdf2_hmac('sha256', bytes.fromhex(password), bytes.fromhex(salt), 100000, 32).hex()\n",
      requests);
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(derived[i], python[i]) << requests[i];
}

// Random lengths of password, salt and output (several blocks, a partial last one) and counts.
TEST(Pbkdf2Test, MatchesOpenSslOnRandomInputs) {
  std::mt19937 random(20261226);
  auto pick = [&](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(random); };
  // The bytes are drawn as size_t and then narrowed, because uniform_int_distribution does not
  // accept 8-bit types.
  auto noise = [&](std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(pick(0, 255));
    return out;
  };
  for (int i = 0; i < 300; ++i) {
    const Bytes password = noise(pick(0, 200));
    const Bytes salt = noise(pick(0, 130));
    const auto iterations = static_cast<unsigned>(pick(1, 40));
    // A block is 32 bytes, so 100 bytes take three full blocks and 4 bytes of a fourth.
    const std::size_t size = pick(1, 100);
    ASSERT_EQ(ours(password, salt, iterations, size), openssl(password, salt, iterations, size))
        << "case " << i << ": password " << password.size() << ", salt " << salt.size() << ", iterations "
        << iterations << ", size " << size;
  }
}

// Each call has just one bad argument, so the exception can be traced to the zero count or to the
// empty buffer.
TEST(Pbkdf2Test, RejectsNoIterationsAndNoOutput) {
  Bytes out(32);
  EXPECT_THROW(pbkdf2_hmac_sha256(bytes_of("pw"), bytes_of("salt"), 0, out), CryptoFailure);
  Bytes none;
  EXPECT_THROW(pbkdf2_hmac_sha256(bytes_of("pw"), bytes_of("salt"), 1, none), CryptoFailure);
}

}  // namespace
}  // namespace quorvane::utils
