// The program's clock held at one reading of the time, so that a test's expected dates and
// the dates the code writes come from the same instant (a run across midnight agrees); and a
// clock that moves on at each reading, to show what reads it more than once.
#pragma once

#include <atomic>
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

// The program's clock at `start` for its first reading and one second later at each
// reading after it, from any thread: started just before midnight, work that reads it more
// than once sees the date change under it.
class TickingClock {
 public:
  explicit TickingClock(std::time_t start) : start_(start) {
    utils::clock::set([this] { return std::chrono::system_clock::from_time_t(start_ + readings_.fetch_add(1)); });
  }
  ~TickingClock() { utils::clock::set({}); }
  TickingClock(const TickingClock&) = delete;
  TickingClock& operator=(const TickingClock&) = delete;

  [[nodiscard]] int readings() const { return readings_.load(); }

  // A local time as the clock counts it.
  static std::time_t local(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  }

 private:
  std::time_t start_;               // the first reading
  std::atomic<int> readings_{0};    // how many readings were taken
};

}  // namespace quorvane::testing
