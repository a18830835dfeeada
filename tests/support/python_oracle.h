// Debian's Python as an independent oracle: a test hands it many inputs at once and
// compares its answers with ours.
#pragma once

#include <string>
#include <vector>

namespace quorvane::testing {

// Runs `script`, which must define `f(s: str) -> str`, over every input (UTF-8 text,
// any characters) and answers f's results in order. Throws when Python fails.
std::vector<std::string> python_map(const std::string& script, const std::vector<std::string>& inputs);

}  // namespace quorvane::testing
