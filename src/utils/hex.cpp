// Hexadecimal digits in and out.
#include "utils/hex.h"

namespace quorvane::utils::hex {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char digit(unsigned nibble, bool upper) {
  // The mask keeps the index within the sixteen digits, so callers may pass a whole byte.
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[nibble & 0xf];
}

std::string encode(const unsigned char* bytes, std::size_t size, bool upper) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digit(bytes[i] >> 4, upper);
    // The low half needs no masking here, since digit drops the upper bits: 0x3f gives "3" and
    // then "f".
    out += digit(bytes[i], upper);
  }
  return out;
}

std::string encode(std::string_view bytes, bool upper) {
  return encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), upper);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = digit_value(text[i + 1]);
      const int lo = digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Steps over the two digits, and the loop's own step passes the '%'. Decoded bytes are not
        // read again, so "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace quorvane::utils::hex
