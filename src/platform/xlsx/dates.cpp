// Workbook date formats and serial numbers.
#include "platform/xlsx/dates.h"

#include <cmath>
#include <cstdint>

namespace quorvane::platform::xlsx {

namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

constexpr std::int64_t kMsPerDay = 86'400'000;

}  // namespace

bool is_builtin_date_format(int format_id) {
  return (format_id >= 14 && format_id <= 22) || (format_id >= 45 && format_id <= 47);
}

bool is_date_format_code(std::string_view code) {
  bool in_quotes = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (in_quotes) {
      if (c == '"') in_quotes = false;
      continue;
    }
    switch (c) {
      case '"':
        in_quotes = true;
        break;
      case ';':
        return false;  // only the first section counts
      case '[': {
        const std::size_t close = code.find(']', i);
        if (close == std::string_view::npos) return false;
        i = close;
        break;
      }
      case '\\':
      case '_':
      case '*':
        ++i;  // the next character is literal, padding or fill
        break;
      case 'd': case 'D': case 'm': case 'M': case 'y': case 'Y':
      case 'h': case 'H': case 's': case 'S':
        return true;
      default:
        break;
    }
  }
  return false;
}

std::optional<DateTime> from_excel_serial(double serial, bool date1904) {
  // Year 9999 ends near serial 2958466; anything far outside is no date.
  if (!std::isfinite(serial) || serial > 3.0e6 || serial < -7.0e5) return std::nullopt;
  double day = std::floor(serial);
  const double fraction = serial - day;
  // Nearest millisecond, ties to even, from the day fraction in seconds then milliseconds
  // (the order matters for the last bit of a double).
  const auto ms = static_cast<std::int64_t>(std::nearbyint(fraction * 86400.0 * 1000.0));
  if (!date1904 && serial >= 0 && serial < 60) day += 1;

  const std::int64_t epoch = date1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, 30);
  std::int64_t total_ms = (epoch + static_cast<std::int64_t>(day)) * kMsPerDay + ms;
  std::int64_t days = total_ms >= 0 ? total_ms / kMsPerDay : -((-total_ms + kMsPerDay - 1) / kMsPerDay);
  std::int64_t in_day = total_ms - days * kMsPerDay;

  DateTime dt;
  std::int64_t year = 0;
  civil_from_days(days, year, dt.month, dt.day);
  if (year < 1 || year > 9999) return std::nullopt;
  dt.year = static_cast<int>(year);
  dt.hour = static_cast<int>(in_day / 3'600'000);
  in_day %= 3'600'000;
  dt.minute = static_cast<int>(in_day / 60'000);
  in_day %= 60'000;
  dt.second = static_cast<int>(in_day / 1000);
  dt.microsecond = static_cast<int>(in_day % 1000) * 1000;
  return dt;
}

}  // namespace quorvane::platform::xlsx
