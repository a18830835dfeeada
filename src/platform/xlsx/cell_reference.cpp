// Cell references. Column letters are a base-26 numeral without a zero: "Z" is 26, "AA" 27.
#include "platform/xlsx/cell_reference.h"

namespace quorvane::platform::xlsx {

std::string column_letters(std::uint64_t column) {
  std::string letters;
  for (std::uint64_t n = column + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return letters;
}

bool parse_cell_reference(std::string_view ref, std::uint32_t& column, std::uint32_t& row) {
  std::size_t i = 0;
  std::uint32_t col = 0;
  while (i < ref.size() && i < 4) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
    ++i;
  }
  if (i == 0 || col > kMaxColumns || i == ref.size()) return false;
  // Every cell has a reference: a loop over the digits beats from_chars here.
  std::uint32_t r = 0;
  for (; i < ref.size(); ++i) {
    const char c = ref[i];
    if (c < '0' || c > '9') return false;
    r = r * 10 + static_cast<std::uint32_t>(c - '0');
    if (r > kMaxRows) return false;
  }
  if (r < 1) return false;
  column = col - 1;
  row = r;
  return true;
}

}  // namespace quorvane::platform::xlsx
