// The spreadsheet reader: the first worksheet of an .xlsx workbook as a table of typed
// cells, read as a stream with bounds on memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "platform/xlsx/read_types.h"

namespace quorvane::platform::xlsx {

// The first worksheet in workbook order (through the workbook's relationships), with
// shared, inline, rich and formula-result strings, flags, numbers as integers or floats
// by their stored form, and date-formatted numbers as dates (1900 and 1904 systems).
// Empty text, error values and formulas without a stored result are empty cells. Rows and
// cells may come in any order, but a row number or a cell given twice is damage. The
// format is recognised by content, never by the file name. Throws XlsxError.
[[nodiscard]] Sheet read_first_sheet(const std::filesystem::path& path, const ReadLimits& limits = {});
// The same from the workbook's bytes in memory; no file is written.
[[nodiscard]] Sheet read_first_sheet(std::span<const std::uint8_t> bytes, const ReadLimits& limits = {});

}  // namespace quorvane::platform::xlsx
