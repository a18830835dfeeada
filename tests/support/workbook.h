// Test workbooks: real .xlsx files written with libxlsxwriter, and raw zip archives for
// damaged or hand-made packages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::testing {

// A date-formatted number cell.
struct WbDate {
  int year = 2025;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  double second = 0;
  std::string format = "yyyy-mm-dd";  // any Excel number format code
};

// A number shown through a number format (e.g. "0.00", "#,##0", "dd/mm/yy").
struct WbNumber {
  double value = 0;
  std::string format;
};

// A formula with its stored result: text, or a number when `number` is set.
struct WbFormula {
  std::string formula;
  std::string text_result = {};
  std::optional<double> number = std::nullopt;
};

// Text in several runs, every other one bold.
struct WbRich {
  std::vector<std::string> runs;
};

// One cell to write. Whole numbers are written as numbers (the file stores "12").
class WbValue {
 public:
  using Variant = std::variant<std::monostate, double, std::string, bool, WbDate, WbNumber, WbFormula, WbRich>;

  WbValue() = default;
  WbValue(std::nullopt_t) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  WbValue(T v) : v_(static_cast<double>(v)) {}
  WbValue(double v) : v_(v) {}
  WbValue(bool v) : v_(v) {}
  WbValue(const char* v) : v_(std::string(v)) {}
  WbValue(std::string v) : v_(std::move(v)) {}
  WbValue(WbDate v) : v_(std::move(v)) {}
  WbValue(WbNumber v) : v_(std::move(v)) {}
  WbValue(WbFormula v) : v_(std::move(v)) {}
  WbValue(WbRich v) : v_(std::move(v)) {}

  [[nodiscard]] const Variant& variant() const { return v_; }

 private:
  Variant v_;  // empty: the cell is not written at all
};

using WbRow = std::vector<WbValue>;

struct WbSheet {
  std::string name;
  std::vector<WbRow> rows;  // rows[0] is the sheet's row 1
};

struct WbOptions {
  bool inline_strings = false;  // the writer's constant-memory mode: strings inline, not shared
};

// Writes a workbook with these sheets in this order. Fails the test (throws) on a writer error.
void write_workbook(const std::filesystem::path& path, const std::vector<WbSheet>& sheets, const WbOptions& options = {});
// One sheet named "Report".
void write_workbook(const std::filesystem::path& path, const std::vector<WbRow>& rows);

// Writes a zip archive holding exactly these entries (deflated), through Debian's Python.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries);
// The entries of a zip archive, in order (through Debian's Python).
std::vector<std::pair<std::string, std::string>> read_zip(const std::filesystem::path& path);

}  // namespace quorvane::testing
