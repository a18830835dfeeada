// The vendor CSV file's syntax: its columns, the writing of one record and the reading of
// a whole file's text into rows keyed by column.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/csv_records.h"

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

// The data records of a vendor CSV file's text, one at a time, read as Python's csv module
// reads a file opened without newline translation: records end at CR LF, LF or CR outside
// quotes; quoted fields keep commas, doubled quotes and line breaks; a blank line is no
// record, except that the first line is always the header. Header names match column
// names exactly; a name given twice takes its later cell; cells beyond the header are
// dropped as they are read. A leading UTF-8 byte-order mark is skipped. Holds one record
// at a time; the text must outlive the reader.
class VendorRowReader {
 public:
  // Reads the header. Throws core::CsvReadError for a header the reader refuses.
  explicit VendorRowReader(std::string_view text);

  // The next data record, nullopt at the end. Throws core::CsvReadError for a record the
  // reader refuses.
  [[nodiscard]] std::optional<VendorRow> next();

 private:
  core::CsvRecordStream records_;
  std::array<std::optional<std::size_t>, kColumns.size()> position_;  // each column's field in a record
  std::size_t rows_ = 0;                                              // data records handed out
};

// Reads the whole text as an import does, keeping nothing: throws std::runtime_error for
// text that is not UTF-8 and core::CsvReadError for the first record the reader refuses.
void check_vendor_text(std::string_view text);

}  // namespace quorvane::ui::vendors::csv
