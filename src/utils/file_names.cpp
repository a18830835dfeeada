// File-name parts.
#include "utils/file_names.h"

namespace quorvane::utils {

// When the cut falls on the last character, as in "a/b/", substr starts at the end of the string
// and gives "".
std::string after_separator(const std::string& path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string extension_of(const std::string& file_name) {
  const auto dot = file_name.rfind('.');
  // For a name of dots alone find_first_not_of gives npos, which is above any position, so "..."
  // has no extension, while "a.tar.gz" gives ".gz".
  if (dot == std::string::npos || file_name.find_first_not_of('.') > dot) return "";
  return file_name.substr(dot);
}

}  // namespace quorvane::utils
