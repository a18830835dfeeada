// The spreadsheet reader: the first worksheet of an .xlsx workbook as a table of typed
// cells, read as a stream with bounds on memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/cell.h"

namespace quorvane::platform::xlsx {

// The cell value type is shared with the layers that build on the reader's rows.
using utils::Cell;
using utils::DateTime;
using utils::is_missing;
using utils::text_form;

// Any file the reader cannot read: not an .xlsx (an .xls, an encrypted workbook, another
// kind of file), damaged or truncated, or past the limits. The message says which, in
// words for the user.
class XlsxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ReadLimits {
  std::uint64_t max_inflated_bytes = 512ull * 1024 * 1024;  // all parts read, once inflated
  std::uint64_t max_cells = 5'000'000;                      // rows x width of the sheet
  std::uint64_t max_held_bytes = 200ull * 1024 * 1024;      // what the reader holds: each cell
                                                            // at its real size, each use of a
                                                            // shared string, the string table
  std::uint64_t max_shared_strings = 5'000'000;             // entries of the string table
};

// One worksheet as a dense table.
struct Sheet {
  std::string name;                     // the sheet's name in the workbook
  std::size_t width = 0;                // columns up to the last non-empty cell of any row
  std::vector<std::vector<Cell>> rows;  // rows[0] is the sheet's row 1; each holds `width`
                                        // cells placed by reference; ends at the last row
                                        // with a non-empty cell
};

// The first worksheet in workbook order (through the workbook's relationships), with
// shared, inline, rich and formula-result strings, flags, numbers as integers or floats
// by their stored form, and date-formatted numbers as dates (1900 and 1904 systems).
// Empty text, error values and formulas without a stored result are empty cells. The
// format is recognised by content, never by the file name. Throws XlsxError.
[[nodiscard]] Sheet read_first_sheet(const std::filesystem::path& path, const ReadLimits& limits = {});
// The same from the workbook's bytes in memory; no file is written.
[[nodiscard]] Sheet read_first_sheet(std::span<const std::uint8_t> bytes, const ReadLimits& limits = {});

}  // namespace quorvane::platform::xlsx
