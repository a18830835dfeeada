// Worksheet cells: a streaming handler that types each <c> element as it closes and
// places it in the table, checking the table's size as it grows.
#include "platform/xlsx/sheet_reader.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "platform/xlsx/cell_reference.h"
#include "platform/xlsx/dates.h"
#include "platform/xlsx/fast_xml.h"
#include "platform/xlsx/workbook_parts.h"
#include "platform/xlsx/xml_stream.h"

namespace quorvane::platform::xlsx {

namespace {

enum class CellType { Number, SharedString, InlineString, FormulaString, Boolean, Error, IsoDate };

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Runs for every value of a sheet: plain loops beat the set searches of string_view.
std::string_view trim_xml_space(std::string_view s) {
  std::size_t first = 0, last = s.size();
  while (first < last && xml_space(s[first])) ++first;
  while (last > first && xml_space(s[last - 1])) --last;
  return s.substr(first, last - first);
}

bool has_float_form(std::string_view s) {
  for (const char c : s) {
    if (c == '.' || c == 'e' || c == 'E') return true;
  }
  return false;
}

std::string with_thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// "YYYY-MM-DD" with an optional "THH:MM:SS[.fff]", as a "d" cell stores its date.
std::optional<DateTime> parse_iso_date(std::string_view s) {
  auto number = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    const auto res = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return res.ec == std::errc() && res.ptr == s.data() + pos + len;
  };
  DateTime dt;
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!number(0, 4, dt.year) || !number(5, 2, dt.month) || !number(8, 2, dt.day)) return std::nullopt;
  if (s.size() > 10) {
    if (s.size() < 19 || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
    if (!number(11, 2, dt.hour) || !number(14, 2, dt.minute) || !number(17, 2, dt.second)) return std::nullopt;
    if (s.size() > 19) {
      if (s[19] != '.' || s.size() > 26 || s.size() == 20) return std::nullopt;
      int frac = 0;
      if (!number(20, s.size() - 20, frac)) return std::nullopt;
      for (std::size_t k = s.size(); k < 26; ++k) frac *= 10;
      dt.microsecond = frac;
    }
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (dt.year % 4 == 0 && dt.year % 100 != 0) || dt.year % 400 == 0;
  if (dt.year < 1 || dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > kDays[dt.month - 1] ||
      (dt.month == 2 && dt.day == 29 && !leap) || dt.hour > 23 || dt.minute > 59 || dt.second > 59) {
    return std::nullopt;
  }
  return dt;
}

// Element names are a byte or a few: a loop beats a call of memcmp, and this runs for
// every element of a sheet.
bool named(std::string_view name, std::string_view expected) {
  if (name.size() != expected.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != expected[i]) return false;
  }
  return true;
}

// Cells come element by element (any XML) or whole (a plain cell, from the quick scanner);
// both go through the same steps, so either way a cell reads alike.
class WorksheetHandler final : public XmlHandler, public PlainSink {
 public:
  WorksheetHandler(const SheetContext& context, Sheet& sheet) : ctx_(context), sheet_(sheet) {}

  void start_element(std::string_view name, XmlAttributes attrs) override {
    if (named(name, "sheetData")) {
      cells_open = true;
    } else if (!cells_open) {
      return;
    } else if (named(name, "row")) {
      start_row(attribute(attrs, "r"));
    } else if (named(name, "c")) {
      static constexpr std::string_view kNames[3] = {"r", "t", "s"};
      std::optional<std::string_view> found[3];
      attributes(attrs, kNames, found);
      start_cell(found[0], found[1], found[2]);
    } else if (!in_cell_) {
      return;
    } else if (named(name, "v")) {
      in_value_ = true;
      has_value_ = true;
    } else if (named(name, "is")) {
      in_inline_ = true;
    } else if (named(name, "rPh")) {
      ++in_phonetic_;
    } else if (named(name, "t") && in_inline_ && in_phonetic_ == 0) {
      in_text_ = true;
    }
  }

  void end_element(std::string_view name) override {
    if (named(name, "sheetData")) {
      cells_open = false;
    } else if (!cells_open) {
      return;
    } else if (named(name, "c")) {
      if (in_cell_) finish_cell(buffer_);
      in_cell_ = false;
    } else if (named(name, "v")) {
      in_value_ = false;
    } else if (named(name, "is")) {
      in_inline_ = false;
    } else if (named(name, "rPh")) {
      if (in_phonetic_ > 0) --in_phonetic_;
    } else if (named(name, "t")) {
      in_text_ = false;
    }
  }

  void characters(std::string_view text) override {
    if (in_value_ || in_text_) buffer_.append(text);
  }

  void row(std::optional<std::string_view> r) override { start_row(r); }

  void cell(const PlainCell& cell) override {
    start_cell(cell.r, cell.t, cell.s);
    has_value_ = cell.content == PlainCell::Content::Value;
    finish_cell(cell.text);
    in_cell_ = false;
  }

  // Pads every row to the width and fills rows that held no cell.
  void finish() {
    sheet_.width = width_;
    sheet_.rows.resize(height_);
    for (auto& row : sheet_.rows) row.resize(width_);
  }

 private:
  [[noreturn]] void damaged(const std::string& what) const {
    throw XlsxError("The workbook file is damaged: " + what + " in sheet '" + sheet_.name + "'");
  }

  void start_row(std::optional<std::string_view> r) {
    if (r) {
      std::uint32_t row = 0;
      const auto res = std::from_chars(r->data(), r->data() + r->size(), row);
      if (res.ec != std::errc() || res.ptr != r->data() + r->size() || row < 1 || row > kMaxRows) {
        damaged("row number '" + std::string(*r) + "' is invalid");
      }
      row_ = row;
    } else {
      ++row_;
      if (row_ > kMaxRows) damaged("more rows than a worksheet can hold");
    }
    // Two rows of one number would be merged cell by cell, and which payment stands would
    // depend on the reader: such a sheet is damaged. Rows in any other order are placed.
    if (row_ >= rows_seen_.size()) rows_seen_.resize(row_ + 1);
    else if (rows_seen_[row_]) damaged("row " + std::to_string(row_) + " is given twice");
    rows_seen_[row_] = true;
    next_column_ = 0;
  }

  // A cell's r, t and s attributes.
  void start_cell(std::optional<std::string_view> ref, std::optional<std::string_view> type,
                  std::optional<std::string_view> style) {
    in_cell_ = true;
    in_value_ = in_inline_ = in_text_ = has_value_ = false;
    in_phonetic_ = 0;
    buffer_.clear();
    if (row_ == 0) row_ = 1;  // a cell outside any <row>

    if (ref) {
      if (!parse_cell_reference(*ref, column_, cell_row_)) damaged("cell reference '" + std::string(*ref) + "' is invalid");
    } else {
      if (next_column_ >= kMaxColumns) damaged("more columns than a worksheet can hold");
      column_ = next_column_;
      cell_row_ = row_;
    }
    next_column_ = column_ + 1;

    const std::string_view t = type.value_or("n");
    if (named(t, "n")) type_ = CellType::Number;
    else if (named(t, "s")) type_ = CellType::SharedString;
    else if (named(t, "inlineStr")) type_ = CellType::InlineString;
    else if (named(t, "str")) type_ = CellType::FormulaString;
    else if (named(t, "b")) type_ = CellType::Boolean;
    else if (named(t, "e")) type_ = CellType::Error;
    else if (named(t, "d")) type_ = CellType::IsoDate;
    else damaged("cell " + std::string(ref.value_or("")) + " has an unknown type '" + std::string(t) + "'");

    style_ = 0;
    if (style) {
      const auto res = std::from_chars(style->data(), style->data() + style->size(), style_);
      if (res.ec != std::errc() || res.ptr != style->data() + style->size()) style_ = 0;
    }
  }

  std::string where() const { return "cell " + column_letters(column_) + std::to_string(cell_row_); }

  bool is_date_style() const {
    return ctx_.date_styles != nullptr && style_ < ctx_.date_styles->size() && (*ctx_.date_styles)[style_];
  }

  Cell number_cell(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    const bool float_form = has_float_form(s);
    double value = 0;
    bool is_integer = false;
    std::int64_t integer = 0;
    if (!float_form) {
      const auto res = std::from_chars(s.data(), s.data() + s.size(), integer);
      if (res.ec == std::errc() && res.ptr == s.data() + s.size()) {
        is_integer = true;
      } else if (res.ec != std::errc::result_out_of_range) {
        damaged(where() + " holds an invalid number '" + std::string(s) + "'");
      }
    }
    if (!is_integer) {
      const auto res = std::from_chars(s.data(), s.data() + s.size(), value);
      if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(value)) {
        damaged(where() + " holds an invalid number '" + std::string(s) + "'");
      }
    }
    if (is_date_style()) {
      // A serial that names no day of the calendar reads as no value, as an error would.
      const auto dt = from_excel_serial(is_integer ? static_cast<double>(integer) : value, ctx_.date1904);
      return dt ? Cell::date(*dt) : Cell();
    }
    return is_integer ? Cell::integer(integer) : Cell::floating(value);
  }

  static Cell text_cell(std::string text) { return text.empty() ? Cell() : Cell::text(std::move(text)); }

  // The cell from its <v> or inline text.
  Cell typed_cell(std::string_view value) {
    switch (type_) {
      case CellType::Number: {
        const std::string_view s = trim_xml_space(value);
        return s.empty() ? Cell() : number_cell(s);
      }
      case CellType::SharedString: {
        if (!has_value_) return Cell();
        const std::string_view s = trim_xml_space(value);
        std::size_t index = 0;
        const auto res = std::from_chars(s.data(), s.data() + s.size(), index);
        if (res.ec != std::errc() || res.ptr != s.data() + s.size() || s.empty()) {
          damaged(where() + " names no shared string ('" + std::string(s) + "')");
        }
        const std::size_t count = ctx_.shared_strings ? ctx_.shared_strings->size() : 0;
        if (index >= count) {
          damaged(where() + " refers to shared string " + std::to_string(index) + " of only " + std::to_string(count));
        }
        return text_cell((*ctx_.shared_strings)[index]);
      }
      case CellType::InlineString:
      case CellType::FormulaString:
        return text_cell(decode_escapes(value));
      case CellType::Boolean: {
        const std::string_view s = trim_xml_space(value);
        if (!has_value_ || s.empty()) return Cell();
        if (s == "1" || s == "true") return Cell::boolean(true);
        if (s == "0" || s == "false") return Cell::boolean(false);
        damaged(where() + " holds an invalid flag '" + std::string(s) + "'");
      }
      case CellType::Error:
        return Cell();
      case CellType::IsoDate: {
        const std::string_view s = trim_xml_space(value);
        if (s.empty()) return Cell();
        if (const auto dt = parse_iso_date(s)) return Cell::date(*dt);
        return Cell::text(std::string(s));
      }
    }
    return Cell();
  }

  void finish_cell(std::string_view value) {
    Cell cell = typed_cell(value);
    buffer_.clear();
    if (cell.is_empty()) return;
    place(cell_row_, column_, std::move(cell));
  }

  void place(std::uint32_t row, std::uint32_t column, Cell&& cell) {
    // The padded table costs every slot, and a shared string is copied into each cell that
    // uses it: both go against the one budget of what the reader holds.
    std::uint64_t more = cell.is_text() ? HeldBudget::text_cost(cell.as_text()) : 0;
    if (row > height_ || column >= width_) {
      const std::uint64_t height = std::max<std::uint64_t>(height_, row);
      const std::uint64_t width = std::max<std::uint64_t>(width_, column + 1ull);
      if (height * width > ctx_.max_cells) {
        throw XlsxError("The sheet '" + sheet_.name + "' is too large to read: " + with_thousands(height) + " rows by " +
                        with_thousands(width) + " columns is more than " + with_thousands(ctx_.max_cells) + " cells");
      }
      const std::uint64_t table = height * width * sizeof(Cell) + height * sizeof(std::vector<Cell>);
      more += table - table_bytes_;
      if (ctx_.held != nullptr) ctx_.held->consume(more);
      table_bytes_ = table;
      height_ = static_cast<std::size_t>(height);
      width_ = static_cast<std::size_t>(width);
    } else if (more > 0 && ctx_.held != nullptr) {
      ctx_.held->consume(more);
    }
    if (sheet_.rows.size() < row) sheet_.rows.resize(row);
    auto& cells = sheet_.rows[row - 1];
    if (cells.capacity() == 0) cells.reserve(width_);  // rows are padded to the width in the end
    if (cells.size() == column) {
      cells.push_back(std::move(cell));
    } else {
      if (cells.size() < column) cells.resize(column + 1);
      else if (!cells[column].is_empty()) damaged("cell " + column_letters(column) + std::to_string(row) + " is given twice");
      cells[column] = std::move(cell);
    }
  }

  const SheetContext& ctx_;
  Sheet& sheet_;                     // receives the rows; rows grow only for non-empty cells
  std::size_t height_ = 0;           // rows up to the last non-empty cell
  std::size_t width_ = 0;            // columns up to the last non-empty cell; height_ x width_ <= max_cells
  std::uint64_t table_bytes_ = 0;    // the padded table's slots, charged to the budget so far
  std::uint32_t row_ = 0;            // the current <row>, from 1 (0 before the first)
  std::vector<bool> rows_seen_;      // [n]: a <row> numbered n has come; each number comes once
  std::uint32_t next_column_ = 0;    // column of a following cell that names no reference
  bool in_cell_ = false;             // inside <c>
  std::uint32_t column_ = 0;         // the current cell's column, from 0
  std::uint32_t cell_row_ = 0;       // the current cell's row, from 1
  CellType type_ = CellType::Number; // the current cell's t attribute
  std::size_t style_ = 0;            // the current cell's s attribute (cellXfs index)
  bool has_value_ = false;           // the current cell has a <v>
  bool in_value_ = false;            // inside <v>
  bool in_inline_ = false;           // inside <is>
  int in_phonetic_ = 0;              // depth of <rPh> runs inside <is>
  bool in_text_ = false;             // inside a <t> of the inline string
  std::string buffer_;               // the current cell's value or inline text
};

}  // namespace

void read_worksheet(const ZipArchive& archive, std::string_view part, InflateBudget& budget,
                    const SheetContext& context, Sheet& sheet) {
  WorksheetHandler handler(context, sheet);
  parse_part(archive, part, budget, handler, &handler);
  handler.finish();
}

}  // namespace quorvane::platform::xlsx
