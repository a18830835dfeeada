// One spreadsheet cell as the reader hands it over: empty, a whole number, a
// floating-point number, text, a flag, or a date and time.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <variant>

namespace quorvane::utils {

// A calendar date and time of day without a time zone, as the workbook stores it.
struct DateTime {
  int year = 1900;       // 1..9999
  int month = 1;         // 1..12
  int day = 1;           // 1..length of the month
  int hour = 0;          // 0..23
  int minute = 0;        // 0..59
  int second = 0;        // 0..59
  int microsecond = 0;   // 0..999999 (whole milliseconds when read from a workbook)
  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// A cell. Empty is the reader's missing-value marker (blank, error or absent cells).
// Whole numbers and floating-point numbers stay apart as the workbook wrote them: "12"
// is an integer, "12.5" and "1E+20" are floats. A date-formatted number is a DateTime.
class Cell {
 public:
  using Value = std::variant<std::monostate, std::int64_t, double, std::string, bool, DateTime>;

  Cell() = default;
  static Cell integer(std::int64_t v) { return Cell(Value(v)); }
  static Cell floating(double v) { return Cell(Value(v)); }
  static Cell text(std::string v) { return Cell(Value(std::move(v))); }
  static Cell boolean(bool v) { return Cell(Value(v)); }
  static Cell date(DateTime v) { return Cell(Value(v)); }

  [[nodiscard]] bool is_empty() const { return v_.index() == 0; }
  [[nodiscard]] bool is_int() const { return v_.index() == 1; }
  [[nodiscard]] bool is_float() const { return v_.index() == 2; }
  // An integer or a float; a flag is not a number here.
  [[nodiscard]] bool is_number() const { return is_int() || is_float(); }
  [[nodiscard]] bool is_text() const { return v_.index() == 3; }
  [[nodiscard]] bool is_bool() const { return v_.index() == 4; }
  [[nodiscard]] bool is_date() const { return v_.index() == 5; }

  // Strict readers: the wrong kind throws std::bad_variant_access.
  [[nodiscard]] std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  [[nodiscard]] double as_float() const { return std::get<double>(v_); }
  [[nodiscard]] const std::string& as_text() const { return std::get<std::string>(v_); }
  [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
  [[nodiscard]] const DateTime& as_date() const { return std::get<DateTime>(v_); }

  [[nodiscard]] const Value& value() const { return v_; }
  friend bool operator==(const Cell&, const Cell&) = default;

 private:
  explicit Cell(Value v) : v_(std::move(v)) {}
  Value v_;  // the cell's content; index order matches the is_* tests
};

// The reader's missing-value test: true for an empty cell.
inline bool is_missing(const Cell& cell) { return cell.is_empty(); }

// The cell's text form, as Python's str() writes these values: "nan" for an empty cell, the
// digits of an integer, the shortest float text ("6789.0", "1e-05"), the text itself,
// "True"/"False", and "YYYY-MM-DD HH:MM:SS" with ".ffffff" only when there is a fraction.
std::string text_form(const Cell& cell);

}  // namespace quorvane::utils
