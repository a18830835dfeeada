// Debian's Python as an independent oracle: a test hands it many inputs at once and
// compares its answers with ours.
#pragma once

#include <string>
#include <vector>

namespace quorvane::testing {

// Runs `script`, which must define `f(s: str) -> str`, over every input (UTF-8 text,
// any characters) and answers f's results in order. Throws when Python fails.
std::vector<std::string> python_map(const std::string& script, const std::vector<std::string>& inputs);

// A double as an input for the oracle: its 64 bits as 16 hex digits, most significant
// first, which `struct.unpack('>d', bytes.fromhex(s))[0]` reads back exactly.
std::string double_bits(double value);

}  // namespace quorvane::testing
