// The PBKDF2-HMAC-SHA256 derivation behind every password key.
#pragma once

#include <cstdint>
#include <span>

#include "utils/crypto_failure.h"

namespace quorvane::utils {

// Writes PBKDF2-HMAC-SHA256(password, salt, iterations) into `out` (any length, one or more
// 32-byte blocks), the same bytes as OpenSSL's PKCS5_PBKDF2_HMAC. Password keys use 100,000
// iterations; the count is a parameter so tests can check many inputs quickly.
// Throws CryptoFailure for iterations below 1 or an empty `out`. Safe from many threads.
void pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        unsigned iterations, std::span<std::uint8_t> out);

}  // namespace quorvane::utils
