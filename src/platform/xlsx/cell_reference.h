// Spreadsheet cell references: column letters ("A".."XFD") and row numbers, both ways.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::platform::xlsx {

inline constexpr std::uint32_t kMaxColumns = 16384;   // A..XFD
inline constexpr std::uint32_t kMaxRows = 1048576;

// The letters of a column counted from 0: 0 -> "A", 25 -> "Z", 26 -> "AA", 16383 -> "XFD";
// columns past a sheet's last go on the same way.
[[nodiscard]] std::string column_letters(std::uint64_t column);

// "B12" -> column 1, row 12 (columns from 0, rows from 1), letters in either case; false
// when it is no cell reference of a workbook (columns A..XFD, rows 1..1048576).
[[nodiscard]] bool parse_cell_reference(std::string_view ref, std::uint32_t& column, std::uint32_t& row);

}  // namespace quorvane::platform::xlsx
