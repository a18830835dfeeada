// The program's clock held at one reading of the time, so that a test's expected dates and
// the dates the code writes come from the same instant (a run across midnight agrees).
#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "utils/clock.h"

namespace quorvane::testing {

class FrozenClock {
 public:
  FrozenClock() : at_(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())),
                  fixed_(std::chrono::system_clock::from_time_t(at_)) {}

  [[nodiscard]] std::time_t seconds() const { return at_; }

  // The held time in local time, in a strftime form.
  [[nodiscard]] std::string local(const char* format) const {
    std::tm tm{};
    localtime_r(&at_, &tm);
    return text(tm, format);
  }

  // The held day shifted by whole days (at noon, away from any daylight-saving edge).
  [[nodiscard]] std::string local_day(const char* format, int offset_days) const {
    std::tm tm{};
    localtime_r(&at_, &tm);
    tm.tm_mday += offset_days;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    std::mktime(&tm);
    return text(tm, format);
  }

 private:
  static std::string text(const std::tm& tm, const char* format) {
    char buf[64];
    return std::string(buf, std::strftime(buf, sizeof buf, format, &tm));
  }

  std::time_t at_;                  // the one reading, in whole seconds
  utils::clock::Fixed fixed_;       // holds the program's clock there while the test runs
};

}  // namespace quorvane::testing
