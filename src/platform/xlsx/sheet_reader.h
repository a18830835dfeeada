// The worksheet part: its cells, typed and placed by reference into a dense table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xlsx/read_types.h"
#include "platform/xlsx/zip_archive.h"

namespace quorvane::platform::xlsx {

// What the workbook-level parts tell the sheet's cells.
struct SheetContext {
  const std::vector<std::string>* shared_strings = nullptr;  // the shared string table
  const std::vector<bool>* date_styles = nullptr;            // per cell style: shows a date
  bool date1904 = false;                                     // the workbook's date system
  std::uint64_t max_cells = 0;                               // the table may not exceed this
  HeldBudget* held = nullptr;                                // charged with the table and its text
};

// Reads the worksheet part into `sheet` (rows and width; the name is the caller's).
// Throws XlsxError for damaged content and for a table past the context's limits.
void read_worksheet(const ZipArchive& archive, std::string_view part, InflateBudget& budget,
                    const SheetContext& context, Sheet& sheet);

}  // namespace quorvane::platform::xlsx
