// Test fixture: runs one test of the current test program again in a child process,
// which tells the parent through a pipe when it has reached a step of its work.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quorvane::testing {

namespace fs = std::filesystem;

// The parent's side. The child runs `test_name` of this program with the given extra
// variables (names should not start with QUORVANE_, which the base fixture clears) and
// its output in `log`; it inherits TMPDIR, so its own temp folders land in the parent's.
class ChildTest {
 public:
  ChildTest(const std::string& test_name, const std::map<std::string, std::string>& env, const fs::path& log);
  ~ChildTest();  // a child that still runs is killed and reaped
  ChildTest(const ChildTest&) = delete;
  ChildTest& operator=(const ChildTest&) = delete;

  // Waits until the child has called signal_ready() (false when it ended first or the
  // deadline passed).
  [[nodiscard]] bool wait_ready(std::chrono::milliseconds deadline);
  // SIGKILL, then reaps it.
  void kill();
  // Waits for the end; true when the child ran its one test and it passed.
  [[nodiscard]] bool passed();
  [[nodiscard]] std::string output() const;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;     // the child; -1 once reaped
  int ready_fd_ = -1;  // our end of the readiness pipe
  int status_ = -1;    // wait status once reaped
  fs::path log_;
};

// The child's side: the value of a variable its parent gave (nullopt in a normal run,
// so a test can tell which side it is on).
std::optional<std::string> child_variable(const std::string& name);
// Tells the parent the child has reached its step.
void signal_ready();

}  // namespace quorvane::testing
