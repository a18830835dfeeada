// Hexadecimal digits: the one place that reads and writes them (digests, escapes, URI parts).
#pragma once

#include <string>
#include <string_view>

namespace quorvane::utils::hex {

// The value of one hex digit (either case), or -1 when `c` is none.
[[nodiscard]] int digit_value(char c);
// The digit of the low four bits of `nibble`, lower-case unless `upper`.
[[nodiscard]] char digit(unsigned nibble, bool upper = false);
// Two digits per byte, lower-case unless `upper`.
[[nodiscard]] std::string encode(std::string_view bytes, bool upper = false);
[[nodiscard]] std::string encode(const unsigned char* bytes, std::size_t size, bool upper = false);
// "%XX" escapes replaced by their byte; a '%' not followed by two hex digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace quorvane::utils::hex
