// The parts of a file name as the program reads them, whichever system wrote the path.
#pragma once

#include <string>

namespace quorvane::utils {

// The text after the last "/" or "\" (all of it when there is none).
[[nodiscard]] std::string after_separator(const std::string& path);
// From the last dot of a file name on; empty without a dot, or when only dots stand before it
// (".profile" and "..x" have none).
[[nodiscard]] std::string extension_of(const std::string& file_name);

}  // namespace quorvane::utils
