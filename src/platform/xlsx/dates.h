// Workbook dates: which number formats show a date or time, and the calendar value of a
// date serial number.
#pragma once

#include <optional>
#include <string_view>

#include "utils/cell.h"

namespace quorvane::platform::xlsx {

// The cell value type is shared with the layers that build on the reader's rows.
using utils::Cell;
using utils::DateTime;

// Built-in formats 14-22 and 45-47 are the date and time formats every workbook knows.
bool is_builtin_date_format(int format_id);
// A format code shows a date or time when its first section uses d, m, y, h or s outside
// quoted text, [brackets], escaped and padding characters ("yyyy-mm-dd", "h:mm AM/PM").
bool is_date_format_code(std::string_view code);

// The serial's date and time, to the nearest millisecond. In the 1900 system serial 1 is
// 1 January 1900 (serials below 60 are shifted past the calendar's missing 29 February);
// in the 1904 system serial 0 is 1 January 1904. nullopt outside the years 1 to 9999.
std::optional<DateTime> from_excel_serial(double serial, bool date1904);

}  // namespace quorvane::platform::xlsx
