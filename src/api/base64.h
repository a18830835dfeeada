// The lenient Base64 reading of file content the page sends (a dropped file).
#pragma once

#include <string>
#include <vector>

namespace quorvane::api {

// Decodes standard-alphabet Base64 (RFC 4648, "+" and "/"), skipping every character
// outside the alphabet (line breaks, blanks). The "=" signs that complete a group end the
// data. Throws std::invalid_argument for text that is not plain ASCII and for an
// incomplete last group. No "data:" prefix is removed.
std::vector<unsigned char> decode_base64_lenient(const std::string& text);

}  // namespace quorvane::api
