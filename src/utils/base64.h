// Base64 of RFC 4648 in its two alphabets: the strict, padded URL-safe form of tokens and
// keys, and the lenient standard form in which the page sends file content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::utils {

enum class Base64Alphabet {
  Standard,  // "+" and "/" (section 4)
  UrlSafe,   // "-" and "_" (section 5)
};

// Padded Base64 of the bytes.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet);

// Only whole padded groups of the alphabet (at most two "=" and only at the end);
// nullopt for anything else.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text,
                                                                          Base64Alphabet alphabet);

// The most bytes the lenient decoding of `text` can give: its characters of the standard
// alphabet, three bytes for every four. Reads the text once and allocates nothing, so a
// payload can be refused before it is decoded.
[[nodiscard]] std::uint64_t base64_lenient_size_bound(std::string_view text);

// Decodes standard-alphabet Base64, skipping every character outside the alphabet (line
// breaks, blanks). The "=" signs that complete a group end the data. Throws
// std::invalid_argument for text that is not plain ASCII and for an incomplete last group.
// No "data:" prefix is removed. The result is allocated once, at three quarters of the
// text's length, and cut to what was decoded.
[[nodiscard]] std::vector<std::uint8_t> decode_base64_lenient(std::string_view text);

}  // namespace quorvane::utils
