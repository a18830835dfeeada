// Lenient Base64 decoding.
#include "api/base64.h"

#include <stdexcept>

namespace quorvane::api {

namespace {

// Turns Base64 text into bytes in a single pass after a scan that refuses non-ASCII text. Each
// character becomes its six-bit value here, with -1 for one the decoder skips, and a position
// within the group of four says how many bits are carried over to the next character.
int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::vector<unsigned char> decode_base64_lenient(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) throw std::invalid_argument("string argument should contain only ASCII characters");
  }
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0, pads = 0;
  std::size_t data_chars = 0;
  unsigned left = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      // Padding that completes the group ends the data; stray "=" elsewhere is skipped.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    int value = sextet(c);
    if (value < 0) continue;
    ++data_chars;
    // Data after a "=" cancels the pads counted so far. In "QQ=Q=" the first "=" gives 2 + 1 and
    // is skipped, the third Q moves to position 3, and the last "=" gives 3 + 1 and ends the data.
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = static_cast<unsigned>(value);
        quad_pos = 1;
        break;
      case 1:
        // Worked on "TWFu" (19, 22, 5, 46): 19 << 2 | 22 >> 4 is 77, with 6 carried; 6 << 4 | 5 >>
        // 2 is 97, with 1 carried; 1 << 6 | 46 is 110, so the bytes spell "Man".
        out.push_back(static_cast<unsigned char>((left << 2) | (static_cast<unsigned>(value) >> 4)));
        left = static_cast<unsigned>(value) & 0x0f;
        quad_pos = 2;
        break;
      case 2:
        out.push_back(static_cast<unsigned char>((left << 4) | (static_cast<unsigned>(value) >> 2)));
        left = static_cast<unsigned>(value) & 0x03;
        quad_pos = 3;
        break;
      default:
        out.push_back(static_cast<unsigned char>((left << 6) | static_cast<unsigned>(value)));
        quad_pos = 0;
        break;
    }
  }
  if (quad_pos == 1) {
    throw std::invalid_argument("Invalid base64-encoded string: number of data characters (" +
                                std::to_string(data_chars) + ") cannot be 1 more than a multiple of 4");
  }
  if (quad_pos != 0) throw std::invalid_argument("Incorrect padding");
  return out;
}

}  // namespace quorvane::api
