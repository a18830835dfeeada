// The vendor CSV file's syntax: its columns, the writing of one record and the reading of
// a whole file's text into rows keyed by column.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::ui::vendors::csv {

// The seven columns in file order; the header row holds exactly these names.
inline constexpr std::array<const char*, 7> kColumns{
    "name", "email", "contact_name", "institution_number", "transit_number", "account_number", "notes"};

// One record as Python's csv writer writes it (minimal quoting): fields joined by ",", a
// field quoted only when it holds a comma, a double quote, CR or LF, quotes inside doubled,
// no value as an empty field, CR LF at the end. Cells are written as they are (no formula
// guard), so other readers get the stored text.
[[nodiscard]] std::string format_record(const std::vector<std::optional<std::string>>& fields);

// One data record of an import: the cell of each of the seven columns, nullopt where the
// header lacks the column or the record is too short for it.
struct VendorRow {
  std::array<std::optional<std::string>, kColumns.size()> cells;
  std::size_t number = 0;  // 1 for the first data record; blank lines are not counted

  [[nodiscard]] const std::optional<std::string>& operator[](std::size_t column) const { return cells[column]; }
};

// The text of a vendor CSV file as records, read as Python's csv module reads a file opened
// without newline translation: records end at CR LF, LF or CR outside quotes; quoted fields
// keep commas, doubled quotes and line breaks; a blank line is no record, except that the
// first line is always the header. Header names match column names exactly; a name given
// twice takes its later cell; cells beyond the header are ignored. A leading UTF-8
// byte-order mark is skipped. Throws core::CsvReadError for a record the reader refuses and
// std::runtime_error for text that is not UTF-8.
[[nodiscard]] std::vector<VendorRow> read_vendor_rows(std::string_view text);

}  // namespace quorvane::ui::vendors::csv
