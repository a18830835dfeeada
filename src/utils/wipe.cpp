// Wiping secret text in place.
#include "utils/wipe.h"

#include <openssl/crypto.h>

namespace quorvane::utils {

void wipe_text(std::string& text) noexcept {
  // Growing within the capacity never reallocates, so the bytes past the end are written
  // through the string itself; shrinking back leaves them zero.
  const std::size_t length = text.size();
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.resize(length);
}

}  // namespace quorvane::utils
