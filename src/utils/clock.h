// The program's wall clock: the one "now" that dates of conversions and notices come from,
// replaceable so that a test and the code under test read the same time.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>

namespace quorvane::utils::clock {

using TimePoint = std::chrono::system_clock::time_point;

// The current time of the clock (the system clock unless replaced).
[[nodiscard]] TimePoint now();
// The same, in whole seconds.
[[nodiscard]] std::time_t now_seconds();
// Replaces the clock (tests); an empty function restores the system clock.
void set(std::function<TimePoint()> clock);

// Holds the clock at one time while it lives, then restores the system clock.
class Fixed {
 public:
  explicit Fixed(TimePoint at) { set([at] { return at; }); }
  ~Fixed() { set({}); }
  Fixed(const Fixed&) = delete;
  Fixed& operator=(const Fixed&) = delete;
};

}  // namespace quorvane::utils::clock
