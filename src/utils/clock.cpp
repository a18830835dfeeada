// The replaceable wall clock.
#include "utils/clock.h"

#include <mutex>

namespace quorvane::utils::clock {

namespace {

// Allocated once and never deleted, so the clock still works while static objects are being
// destroyed at exit.
std::mutex& clock_mutex() {
  static auto* mutex = new std::mutex();
  return *mutex;
}

// Empty means the system clock; read or replace it only under clock_mutex.
std::function<TimePoint()>& clock_function() {
  static auto* function = new std::function<TimePoint()>();
  return *function;
}

}  // namespace

TimePoint now() {
  std::function<TimePoint()> clock;
  {
    // Only the copy is made under the lock, so a replacement clock may itself call now() or set()
    // without deadlock.
    std::lock_guard guard(clock_mutex());
    clock = clock_function();
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

std::time_t now_seconds() { return std::chrono::system_clock::to_time_t(now()); }

void set(std::function<TimePoint()> clock) {
  std::lock_guard guard(clock_mutex());
  clock_function() = std::move(clock);
}

}  // namespace quorvane::utils::clock
