// The error of the key and token functions, on its own so that each part of them can raise it
// without including the others.
#pragma once

#include <stdexcept>

namespace quorvane::utils {

// Any failure of the crypto module other than a token that does not open (bad key, bad
// arguments, non-UTF-8 payload, ...). Its text never holds a password, a key or a plaintext.
class CryptoFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quorvane::utils
