// What the reader's parts share with its public header: the error they throw, the limits
// they read under and the sheet they fill.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace quorvane::platform::xlsx
